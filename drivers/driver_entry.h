// What every bundled driver's shared object has in common: its exported
// entry points and the describe answer that registration reads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "trel/abi/driver.h"

#define TREL_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace trel::drivers {

// The body of trel_driver_describe: the display name and the class id text.
inline int Describe(const char* display_name, const char* clsid_text, char* name, size_t name_size,
                    char* clsid, size_t clsid_size) {
  if (name == nullptr || clsid == nullptr) return -1;
  std::snprintf(name, name_size, "%s", display_name);
  std::snprintf(clsid, clsid_size, "%s", clsid_text);
  return 0;
}

}  // namespace trel::drivers
