// Captures what the log writes to standard error during a scope, the
// records queued by driver threads included: both ends flush the queue, so
// a line logged before the scope never lands in it and one logged inside is
// there when the text is read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "log/log.h"
#include "test_support.h"

namespace trel::audiohost::testing {

class LogCapture {
 public:
  LogCapture() {
    static bool initialised = [] {
      log::Init(log::kVerb5);
      return true;
    }();
    (void)initialised;
    EXPECT_TRUE(log::Flush(kFlushBound));
    capture_ = std::make_unique<trel::testing::FdCapture>(2);
  }
  ~LogCapture() { Text(); }
  // Ends the capture (once) and returns what was written.
  const std::string& Text() {
    if (!done_) {
      EXPECT_TRUE(log::Flush(kFlushBound));
      text_ = capture_->Finish();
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
  static constexpr std::chrono::seconds kFlushBound{10};
  std::unique_ptr<trel::testing::FdCapture> capture_;
  std::string text_;
  bool done_ = false;
};

}  // namespace trel::audiohost::testing
