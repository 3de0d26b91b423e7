// Port naming rules of the JACK driver's settings.
#include "jack_settings.h"

#include <algorithm>
#include <string>

namespace trel::jack {
namespace {

bool Usable(const std::string& name, const std::vector<std::string>& taken) {
  return !name.empty() && name.size() <= kMaxPortName && name.find(':') == std::string::npos &&
         std::find(taken.begin(), taken.end(), name) == taken.end();
}

}  // namespace

std::vector<std::string> PortNames(const std::vector<std::string>& configured, int32_t count,
                                   const char* prefix) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i);
    if (at < configured.size() && Usable(configured[at], names)) {
      names.push_back(configured[at]);
      continue;
    }
    std::string fallback = std::string(prefix) + "_" + std::to_string(i + 1);
    // A configured name may already hold the default of a later port.
    while (!Usable(fallback, names)) fallback += "_";
    names.push_back(fallback);
  }
  return names;
}

}  // namespace trel::jack
