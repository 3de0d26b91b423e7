/*
 * Maps the eight rights to their letters through one table, used in both directions for the text
 * form, and applies the implication rules after every parse.
 */
#include "config/perm/access.h"

#include <array>

namespace trel::perm {
namespace {

struct Right {
  bool Access::*field;
  char letter;
};

// The table order fixes the letter order of MarshalText, e.g. Setup with Admin gives "SA".
constexpr std::array<Right, 8> kRights{{
    {&Access::Setup, 'S'},
    {&Access::Admin, 'A'},
    {&Access::LoadPreset, 'x'},
    {&Access::ViewPreset, 'v'},
    {&Access::WritePreset, 'w'},
    {&Access::SavePreset, 's'},
    {&Access::SelfPassword, 'p'},
    {&Access::Inactive, '-'},
}};

}  // namespace

std::string Access::MarshalText() const {
  std::string text;
  for (const Right& right : kRights)
    if (this->*right.field) text += right.letter;
  return text;
}

void Access::UnmarshalText(std::string_view text) {
  // Letters may come in any order or repeat, and other characters are ignored; for example, "-S"
  // yields only Inactive once the rules run.
  for (const Right& right : kRights) this->*right.field = text.find(right.letter) != text.npos;
  CheckConsistency();
}

Access Access::Sanitize() const {
  Access copy = *this;
  copy.CheckConsistency();
  return copy;
}

void Access::CheckConsistency() {
  if (Inactive) {
    *this = Access{};
    Inactive = true;
    return;
  }
  // The rules run top-down so each implication feeds the next: "s" sets WritePreset, then
  // LoadPreset and ViewPreset, which marshals as "xvws".
  if (Setup) Admin = true;
  if (Admin) LoadPreset = ViewPreset = WritePreset = SavePreset = SelfPassword = true;
  if (SavePreset) WritePreset = true;
  if (WritePreset) LoadPreset = ViewPreset = true;
}

void to_json(nlohmann::json& j, const Access& access) { j = access.MarshalText(); }
void to_json(nlohmann::ordered_json& j, const Access& access) { j = access.MarshalText(); }

void from_json(const nlohmann::json& j, Access& access) {
  // A JSON value that is not a string makes get throw nlohmann's type_error.
  access.UnmarshalText(j.get<std::string>());
}
void from_json(const nlohmann::ordered_json& j, Access& access) {
  access.UnmarshalText(j.get<std::string>());
}

}  // namespace trel::perm
