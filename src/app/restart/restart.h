// The restarts of the program: the new program's arguments, and the start
// as root through pkexec, which must tell whether the user agreed. The new
// program runs in its own session, so it outlives this one.
// Thread contract: any thread; LaunchElevated blocks until the outcome is
// known (it may wait for the user's answer), so it runs on its own thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trel::app {

// The new program's argument list: `executable`, then `arguments` split at
// white space, then "-t" when the tray is switched off.
std::vector<std::string> RestartArgv(const std::string& executable, std::string_view arguments,
                                     bool disabletray);

// pkexec clears the environment; what the root program needs to reach the
// same display and the same settings as this user's (the settings folder
// resolved now, since root's home differs).
std::vector<std::string> ElevatedEnvironment();

// Starts `elevator` (pkexec and its arguments) running `argv` and waits for
// the outcome: the process id once the elevator's process runs argv[0]
// (pkexec replaces itself by the program after the user agreed), none when
// it ended first (refused, dismissed, or not allowed).
std::optional<int> LaunchElevated(const std::vector<std::string>& elevator,
                                  const std::vector<std::string>& argv,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace trel::app
