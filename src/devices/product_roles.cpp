/*
 * Converts the instance-panel records declared in product_roles.h to JSON, and ButtonsDisplay back
 * from it. Each to_json writes every field under a key spelled like the field. Because Json is an
 * ordered_json, the keys keep the order listed. Top, Vu and Button can only be written.
 */
#include "devices/product_roles.h"

namespace trel::devices {

void to_json(Json& j, const Top& v) {
  j = Json{{"ID", v.ID},         {"Title", v.Title},       {"Type", v.Type},
           {"Invert", v.Invert}, {"Variable", v.Variable}, {"VariableShow", v.VariableShow}};
}

void to_json(Json& j, const Vu& v) {
  j = Json{{"Type", v.Type},
           {"Variable", v.Variable},
           {"VariablePeak", v.VariablePeak},
           {"VariableVu", v.VariableVu},
           {"VariableGate", v.VariableGate},
           {"VariableShow", v.VariableShow},
           {"InValueWarnth", v.InValueWarnth},
           {"BypassVar", v.BypassVar},
           {"Min", v.Min},
           {"Max", v.Max},
           {"Precision", v.Precision},
           {"StepMinor", v.StepMinor},
           {"StepMajor", v.StepMajor},
           {"Dims", v.Dims},
           {"Title", v.Title}};
}

void to_json(Json& j, const Button& v) {
  j = Json{{"ID", v.ID},
           {"Title", v.Title},
           {"Type", v.Type},
           {"LabelOn", v.LabelOn},
           {"LabelOff", v.LabelOff},
           {"Invert", v.Invert},
           {"Variable", v.Variable},
           {"VariableShow", v.VariableShow}};
}

void to_json(Json& j, const ButtonsDisplay& v) { j = Json{{"ID", v.ID}, {"Display", v.Display}}; }

// Each key is optional: a missing ID or Display leaves that field as it was. A present key of the
// wrong JSON type makes get_to throw.
void from_json(const Json& j, ButtonsDisplay& v) {
  if (auto it = j.find("ID"); it != j.end()) it->get_to(v.ID);
  if (auto it = j.find("Display"); it != j.end()) it->get_to(v.Display);
}

}  // namespace trel::devices
