// Where the user's files live: the roaming application-data folder is
// $XDG_CONFIG_HOME (an absolute path), else ~/.config; the running
// program's own file; the JSON files of a folder tree.
// Thread contract: any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trel::paths {

inline constexpr Sentinel kNoConfigDir{"user configuration folder unknown"};
inline constexpr Sentinel kNoExecutable{"executable path unknown"};

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config (the
// password database's home folder when $HOME is unset).
Result<std::string> UserConfigDir();

// The real path of the running executable.
Result<std::string> ExecutablePath();

// Base names of the ".json" files below `folder`: each folder's entries in
// name order, a subfolder's files where its name sorts. Linked folders are
// not entered (one could lead back up and never end). A folder that cannot
// be read adds nothing.
std::vector<std::string> JsonFilesBelow(const std::string& folder);

}  // namespace trel::paths
