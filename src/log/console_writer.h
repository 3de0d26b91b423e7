// Writes formatted lines to a file descriptor (standard error in the
// program). Whether to colour is decided once, at creation.
// Thread contract: any thread; one lock per writer so lines never interleave.
#pragma once

#include <mutex>

#include "log/record.h"

namespace trel::log {

class ConsoleWriter : public Writer {
 public:
  // colour: wrap each line in the severity's ANSI colour.
  ConsoleWriter(int fd, bool colour) : fd_(fd), colour_(colour) {}
  // Standard error, coloured when it is a terminal.
  static ConsoleWriter ForStandardError();

  void Write(const Record& record) override;

 private:
  int fd_;
  bool colour_;
  std::mutex mutex_;
};

}  // namespace trel::log
