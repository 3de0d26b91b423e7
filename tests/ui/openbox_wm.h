// A window manager for window tests that need one (maximise, frame
// positions): openbox on the current DISPLAY, started in the constructor,
// which returns once openbox has run its start-up command.
#pragma once

#include <sys/types.h>

namespace trel::testing {

class OpenboxWm {
 public:
  OpenboxWm();
  ~OpenboxWm();
  OpenboxWm(const OpenboxWm&) = delete;
  OpenboxWm& operator=(const OpenboxWm&) = delete;
  bool Ok() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace trel::testing
