// Start at login: one XDG autostart entry per name,
// $XDG_CONFIG_HOME/autostart/<name>.desktop, whose Exec line runs the
// program minimised on a device ("<exe>" -m -e "<device>"). An entry exists
// exactly when its file does. Failures are logged at ERROR and returned.
// Thread contract: no state; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace trel::config {

inline constexpr Sentinel kRunKeyFailed{"Failed to open registry Run key"};
inline constexpr Sentinel kSaveValueFailed{"Failed to save registry value"};
inline constexpr Sentinel kDeleteValueFailed{"Failed to delete registry value"};

// The folder of the autostart entries.
Result<std::string> AutostartDir();

class Autorun {
 public:
  // The entries start the running executable.
  Autorun() = default;
  // The entries start `executable` instead.
  explicit Autorun(std::string executable) : executable_(std::move(executable)) {}

  bool HasAutoRun(const std::string& name) const;
  // Writes (or replaces) the entry. Errors: kRunKeyFailed when the folder
  // cannot be made, kSaveValueFailed when the file cannot be written or the
  // name is not a plain file name.
  Status CreateAutorun(const std::string& name, const std::string& device) const;
  // No entry is success. Errors: kRunKeyFailed, kDeleteValueFailed.
  Status DeleteAutorun(const std::string& name) const;

 private:
  std::string executable_;
};

}  // namespace trel::config
