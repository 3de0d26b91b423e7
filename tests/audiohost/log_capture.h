// Captures what the log writes to standard error during a scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace trel::audiohost::testing {

class LogCapture {
 public:
  LogCapture() {
    static bool initialised = [] {
      log::Init(log::kVerb5);
      return true;
    }();
    (void)initialised;
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() { Text(); }
  // Ends the capture (once) and returns what was written.
  const std::string& Text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }
  int Count(const std::string& s) {
    int n = 0;
    for (size_t at = Text().find(s); at != std::string::npos; at = Text().find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::string text_;
  bool done_ = false;
};

}  // namespace trel::audiohost::testing
