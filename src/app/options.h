// The command line. Parsing prints the usage itself: to standard output for
// help (exit 0), to standard error after the parser's error line for a
// malformed command line (exit 1).
// Thread contract: main thread, at start.
#pragma once

#include <optional>
#include <string>

namespace trel::app {

struct Options {
  std::string device;        // -e, --device: "Device to use"
  bool minimize = false;     // -m, --minimize
  bool disabletray = false;  // -t, --disabletray
  bool admin = false;        // -a, --admin
  bool headless = false;     // --headless: no window and no tray
  int verbose = 0;           // -v, --verbose, counted
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the program goes on
  int exit_code = 0;               // otherwise: end with this code
};

ParseOutcome ParseOptions(int argc, const char* const* argv);

}  // namespace trel::app
