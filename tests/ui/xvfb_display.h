// A private X server for window tests: Xvfb on a free display number, which
// it reports when it accepts connections; DISPLAY points at it while it lives.
#pragma once

#include <sys/types.h>

#include <string>

namespace trel::testing {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  bool Ok() const { return !display_.empty(); }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace trel::testing
