/*
 * Builds the driver's settings by starting from the Settings defaults and overlaying any values
 * found in the registry key when registry support is compiled in. It then forces the result into
 * consistent ranges. The clamping and list filling run whether or not the registry was read, so
 * callers can index the name and source lists by any channel below the counts. The sample type is
 * passed through unchecked; Init rejects types SampleBytes does not know.
 */
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#ifdef TREL_VIRTUAL_HAVE_REGISTRY
#include "platform/registry/registry.h"
#endif

namespace trel::virtual_driver {
namespace {

constexpr int32_t kMaxChannels = 64;

#ifdef TREL_VIRTUAL_HAVE_REGISTRY
// Splits the text on commas and keeps only positive numbers. atof gives 0 for text it cannot read,
// so "48000,x,-1" yields just 48000.
std::vector<double> ParseRates(const std::string& text) {
  std::vector<double> rates;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    double r = std::atof(item.c_str());
    if (r > 0) rates.push_back(r);
  }
  return rates;
}

// A missing key leaves every default in place. Each value overrides its field only when present,
// and an empty or wholly invalid rate list keeps the default rates, so rates is never emptied
// here.
void ReadRegistry(Settings& s) {
  auto key = registry::Key::Open(registry::Hive::kLocalMachine, kSettingsKey, registry::kRead);
  if (!key) return;
  auto dword = [&](const char* name, int32_t& field) {
    if (auto v = key->GetInteger(name)) field = static_cast<int32_t>(*v);
  };
  dword("Inputs", s.inputs);
  dword("Outputs", s.outputs);
  dword("MinSize", s.min_size);
  dword("MaxSize", s.max_size);
  dword("PreferredSize", s.preferred_size);
  dword("Granularity", s.granularity);
  dword("SampleType", s.sample_type);
  if (auto v = key->GetInteger("Freewheel")) s.freewheel = *v != 0;
  if (auto v = key->GetString("SampleRates")) {
    auto rates = ParseRates(*v);
    if (!rates.empty()) s.rates = rates;
  }
  if (auto v = key->GetStrings("InputNames")) s.input_names = *v;
  if (auto v = key->GetStrings("OutputNames")) s.output_names = *v;
  if (auto v = key->GetStrings("InputSources")) s.input_sources = *v;
  if (auto v = key->GetString("OutputFile")) s.output_file = *v;
}
#endif

// Resizes the list to count, dropping extra names or adding empty ones. Each empty entry gets
// prefix plus its 1-based index, for example "Virtual In 3" for index 2.
void FillNames(std::vector<std::string>& names, int32_t count, const char* prefix) {
  names.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (names[static_cast<size_t>(i)].empty()) {
      names[static_cast<size_t>(i)] = std::string(prefix) + std::to_string(i + 1);
    }
  }
}

}  // namespace

Settings LoadSettings() {
  Settings s;
#ifdef TREL_VIRTUAL_HAVE_REGISTRY
  ReadRegistry(s);
#endif
  // The order matters: min_size is raised to 1 first, then max_size to at least min_size, and
  // preferred_size is clamped last. MinSize 0, MaxSize 16 and PreferredSize 256 end as 1, 16 and
  // 16.
  s.inputs = std::clamp(s.inputs, 0, kMaxChannels);
  s.outputs = std::clamp(s.outputs, 0, kMaxChannels);
  s.min_size = std::max(s.min_size, 1);
  s.max_size = std::max(s.max_size, s.min_size);
  s.preferred_size = std::clamp(s.preferred_size, s.min_size, s.max_size);
  FillNames(s.input_names, s.inputs, "Virtual In ");
  FillNames(s.output_names, s.outputs, "Virtual Out ");
  // Sources follow the input count like the names do, with empty entries meaning voice.
  s.input_sources.resize(static_cast<size_t>(s.inputs));
  for (auto& src : s.input_sources)
    if (src.empty()) src = "voice";
  return s;
}

}  // namespace trel::virtual_driver
