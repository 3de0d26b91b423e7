/*
 * Builds a CLI11 parser that writes straight into an Options value, then parses argv into it. The
 * result becomes a ParseOutcome: options set on success, or none with exit 0 after help and exit 1
 * after a parse error.
 */
#include "app/options.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace trel::app {

ParseOutcome ParseOptions(int argc, const char* const* argv) {
  // Any option not given keeps the default from Options.
  Options options;
  CLI::App app{"HALDRIN TREL: live voice processing host", "haldrin-trel"};
  app.set_help_flag("-h,--help", "Show help");
  app.add_option("-e,--device", options.device, "Device to use");
  app.add_flag("-m,--minimize", options.minimize, "Start application minimize");
  app.add_flag("-t,--disabletray", options.disabletray, "Disable tray icon");
  app.add_flag("-a,--admin", options.admin, "Start as admin");
  app.add_flag("--headless", options.headless, "Run without window and tray icon");
  app.add_flag("-v,--verbose", options.verbose, "Be more verbose");
  try {
    // CLI11 throws CallForHelp for -h or --help and other ParseError kinds for unknown or
    // malformed arguments.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help();
    return {std::nullopt, 1};
  }
  return {options, 0};
}

}  // namespace trel::app
