/*
 * Turns a driver file into a name, class id and real path by loading it and calling its
 * trel_driver_describe export, then checks both texts before anything is stored. RegisterDriver
 * writes the name key under HKEY_LOCAL_MACHINE and the class key under HKEY_CLASSES_ROOT from that
 * description. UnregisterDriver goes the other way: it reads "clsid" from the name key to find the
 * class key, deletes that tree, then deletes the name key. The name check guards both directions,
 * and the class id check guards both writing a description and building the class path at removal.
 */
#include "tools/trel-reg/driver_registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/registry/registry.h"
#include "trel/abi/driver.h"

namespace trel::regtool {

namespace {

constexpr std::string_view kDriversKey = "software\\asio";
constexpr std::string_view kClassesKey = "clsid";

Error NotADriver(std::string_view file, std::string_view why) {
  return Error(kNotADriver, std::string(file) + ": " + std::string(kNotADriver.text) + " (" +
                                std::string(why) + ")");
}

// A display name becomes a key name: no separator, no control characters.
bool IsDriverName(std::string_view name) {
  // Names of 1 to 255 bytes pass. A backslash would split the name into several key levels, so "My
  // Card" is accepted but "A\B" is refused, as are control bytes and DEL.
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool IsClassIdText(std::string_view text) {
  // Positions marked 'x' need a hex digit of either case; every other position must equal kShape
  // exactly, so the text is always 38 characters with braces and four dashes in place.
  static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(text[i]))
                         : text[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

Result<DriverDescription> DescribeDriver(std::string_view file) {
  std::string path(file);
  char real[PATH_MAX];
  // realpath both makes the path absolute and fails on a file that does not exist, with errno's
  // message.
  if (!::realpath(path.c_str(), real)) {
    return Fail(Error(std::string(file) + ": " + std::generic_category().message(errno)));
  }
  // The object stays loaded until the tool exits, as drivers always do.
  void* handle = ::dlopen(real, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(NotADriver(file, ::dlerror()));
  auto describe =
      reinterpret_cast<trel_driver_describe_fn>(::dlsym(handle, "trel_driver_describe"));
  if (!describe) return Fail(NotADriver(file, "no trel_driver_describe"));
  // The buffers start zeroed, and their last bytes are forced to NUL after the call, so a driver
  // that fills them without a terminator still yields bounded strings.
  char name[256] = {};
  char clsid[64] = {};
  int rc = describe(name, sizeof name, clsid, sizeof clsid);
  name[sizeof name - 1] = '\0';
  clsid[sizeof clsid - 1] = '\0';
  if (rc != 0) return Fail(NotADriver(file, "trel_driver_describe returned " + std::to_string(rc)));
  // The stored path is the resolved real path, not the text the user gave.
  DriverDescription d{name, clsid, real};
  if (!IsDriverName(d.name)) {
    return Fail(Error(kBadDriverName, std::string(file) + ": " + std::string(kBadDriverName.text) +
                                          " \"" + d.name + "\""));
  }
  if (!IsClassIdText(d.clsid)) {
    return Fail(NotADriver(file, "bad class id \"" + d.clsid + "\""));
  }
  return d;
}

Status RegisterDriver(const DriverDescription& driver) {
  auto key =
      registry::Key::Create(registry::Hive::kLocalMachine,
                            std::string(kDriversKey) + "\\" + driver.name, registry::kReadWrite);
  if (!key) return Fail(key.error());
  if (auto st = key->SetString("clsid", driver.clsid); !st) return st;
  if (auto st = key->SetString("description", driver.name); !st) return st;
  auto server = registry::Key::Create(
      registry::Hive::kClassesRoot,
      std::string(kClassesKey) + "\\" + driver.clsid + "\\InprocServer32", registry::kReadWrite);
  if (!server) return Fail(server.error());
  // The empty name sets InprocServer32's default value.
  return server->SetString("", driver.path);
}

Status UnregisterDriver(std::string_view name) {
  if (!IsDriverName(name)) return Fail(kBadDriverName);
  std::string path = std::string(kDriversKey) + "\\" + std::string(name);
  auto key = registry::Key::Open(registry::Hive::kLocalMachine, path, registry::kRead);
  if (!key) return Fail(key.error());
  auto clsid = key->GetString("clsid");
  // The key is closed before the tree that holds it is deleted.
  key->Close();
  // Only a stored value shaped like a class id is joined into a path, so no other text can choose
  // which key under clsid is deleted. A missing or malformed one skips this step.
  if (clsid && IsClassIdText(*clsid)) {
    auto st = registry::DeleteKeyTree(registry::Hive::kClassesRoot,
                                      std::string(kClassesKey) + "\\" + *clsid);
    // A class key that is already gone is tolerated, so the name key is still removed.
    if (!st && !st.error().Is(registry::kNotFound)) return st;
  }
  return registry::DeleteKeyTree(registry::Hive::kLocalMachine, path);
}

}  // namespace trel::regtool
