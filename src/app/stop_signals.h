// SIGINT and SIGTERM as a request to stop the program. Blocking them is not
// enough: libraries start threads of their own before main runs (the web
// engine does), and a signal that reaches such a thread would end the
// program at once. So a handler takes them, on whichever thread, and writes
// to a pipe; the program waits on the pipe.
// Thread contract: Install once, from main, before any wait; Wait and Wake
// from any thread.
#pragma once

namespace trel::app {

class StopSignals {
 public:
  // Installs the handlers (SA_RESTART); false when the pipe cannot be made.
  static bool Install();
  // Blocks until a stop signal came or Wake was called; true for a signal.
  static bool Wait();
  // Ends one Wait without a signal.
  static void Wake();
};

}  // namespace trel::app
