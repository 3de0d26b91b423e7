// Where the user's files live: the roaming application-data folder is
// $XDG_CONFIG_HOME (an absolute path), else ~/.config; the running
// program's own file.
// Thread contract: any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace trel::paths {

inline constexpr Sentinel kNoConfigDir{"user configuration folder unknown"};
inline constexpr Sentinel kNoExecutable{"executable path unknown"};

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config (the
// password database's home folder when $HOME is unset).
Result<std::string> UserConfigDir();

// The real path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace trel::paths
