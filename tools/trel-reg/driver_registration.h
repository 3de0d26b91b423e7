// Installing an audio driver (a shared object) in the registry, as the
// driver list expects to find it:
//   HKEY_LOCAL_MACHINE software\asio\<name>: "clsid" and "description"
//   HKEY_CLASSES_ROOT clsid\{class id}\InprocServer32: default value = the
//   absolute real path of the shared object.
// The name and class id come from the driver itself: its exported
// trel_driver_describe (trel/abi/driver.h) writes its display name and its
// class id text "{8-4-4-4-12}".
// Thread contract: any thread; loads the shared object into the process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::regtool {

inline constexpr Sentinel kNotADriver{"not a driver"};
inline constexpr Sentinel kBadDriverName{"invalid driver name"};

struct DriverDescription {
  std::string name;
  std::string clsid;
  std::string path;  // absolute real path
};

// Loads the shared object and asks it to describe itself.
Result<DriverDescription> DescribeDriver(std::string_view file);
// Writes both keys of the driver.
Status RegisterDriver(const DriverDescription& driver);
// Removes the driver's HKEY_LOCAL_MACHINE key and its class registration;
// kNotFound when no driver has that name.
Status UnregisterDriver(std::string_view name);

bool IsClassIdText(std::string_view text);

}  // namespace trel::regtool
