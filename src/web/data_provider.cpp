/*
 * Turns the product's page description and library lists into mustache template data, and prepares
 * the strings and lists shown on the pages. TitleLine and TitleAboutHTML clean a title, and
 * ShownProcesses and ShownPlugins normalise and sort the library lists. ToTemplateData maps each
 * record field to the template key of the same name, converting nested lists with per-type
 * helpers.
 */
#include "web/data_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <tuple>

#include "base/format.h"

namespace trel::web {
namespace {

using List = kainjow::mustache::list;
using kainjow::mustache::object;

// fmt's default gives the shortest text that reads back as the same float, so 0.1f gives "0.1"
// rather than "0.100000".
std::string Number(float value) { return fmt::format("{}", value); }

// Kept as a template boolean, so a section on it renders or is skipped instead of printing text.
TemplateData Flag(bool value) { return TemplateData(value); }

TemplateData TopData(const Top& t) {
  return object{{"ID", t.ID},
                {"Title", t.Title},
                {"Type", t.Type},
                {"Invert", Flag(t.Invert)},
                {"Variable", t.Variable},
                {"VariableShow", t.VariableShow}};
}

TemplateData VuData(const Vu& v) {
  return object{{"Type", v.Type},
                {"Variable", v.Variable},
                {"VariablePeak", v.VariablePeak},
                {"VariableVu", v.VariableVu},
                {"VariableGate", v.VariableGate},
                {"VariableShow", v.VariableShow},
                {"InValueWarnth", std::to_string(v.InValueWarnth)},
                {"BypassVar", v.BypassVar},
                {"Min", Number(v.Min)},
                {"Max", Number(v.Max)},
                {"Precision", Number(v.Precision)},
                {"StepMinor", Number(v.StepMinor)},
                {"StepMajor", Number(v.StepMajor)},
                {"Dims", v.Dims},
                {"Title", v.Title}};
}

TemplateData ButtonData(const Button& b) {
  return object{{"ID", b.ID},
                {"Title", b.Title},
                {"Type", b.Type},
                {"LabelOn", b.LabelOn},
                {"LabelOff", b.LabelOff},
                {"Invert", Flag(b.Invert)},
                {"Variable", b.Variable},
                {"VariableShow", b.VariableShow}};
}

template <typename T, typename F>
TemplateData ListOf(const std::vector<T>& items, F convert) {
  List out;
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

TemplateData LibraryData(const DataProviderProcess& p) {
  return object{{"Name", p.Name}, {"Version", p.Version}};
}

// Equal names keep their order. Not std::stable_sort: libstdc++ 12 builds it
// on get_temporary_buffer, which clang reports as deprecated.
void SortByName(std::vector<DataProviderProcess>& items) {
  // Indices are sorted rather than records, with the original index as tie-break, so equal names
  // keep their order: names B, A, B give order 1, 0, 2.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&items](std::size_t a, std::size_t b) {
    return std::tie(items[a].Name, a) < std::tie(items[b].Name, b);
  });
  std::vector<DataProviderProcess> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

std::string TitleLine(std::string_view title) {
  // The CR LF pair is replaced first so it yields one space, not two; a lone LF is handled next,
  // and a lone CR is kept.
  std::string line = ReplaceAll(std::string(title), "\r\n", " ");
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

std::string TitleAboutHTML(std::string_view title) {
  // For example, "Name - Suite" becomes "Name<br>Suite".
  return ReplaceAll(TitleLine(title), " - ", "<br>");
}

std::vector<DataProviderProcess> ShownProcesses(std::vector<DataProviderProcess> list) {
  for (auto& p : list) {
    // Each byte is upper-cased with std::toupper before sorting, so the order does not depend on
    // the names' original letter case.
    std::transform(p.Name.begin(), p.Name.end(), p.Name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  SortByName(list);
  return list;
}

std::vector<DataProviderPlugin> ShownPlugins(std::vector<DataProviderPlugin> list) {
  // Each occurrence of the prefix is removed before sorting; the plugin type is the same struct,
  // so SortByName applies.
  for (auto& p : list) p.Name = ReplaceAll(p.Name, "VELDOR ", "");
  SortByName(list);
  return list;
}

TemplateData ToTemplateData(const DataProvider& p) {
  List addresses;
  for (const auto& a : p.IPAddr) addresses.push_back(a);
  return object{{"Product", p.Product},
                {"Title", p.Title},
                {"TitleAbout", p.TitleAbout},
                {"Version", p.Version},
                {"Top", ListOf(p.Top, TopData)},
                {"Vu", ListOf(p.Vu, VuData)},
                {"Button", ListOf(p.Button, ButtonData)},
                {"JSONVars", p.JSONVars},
                {"IsWeb", Flag(p.IsWeb)},
                {"Theme", p.Theme},
                {"IPAddr", addresses},
                {"Processes", ListOf(p.Processes, LibraryData)},
                {"Plugins", ListOf(p.Plugins, LibraryData)}};
}

}  // namespace trel::web
