// One log record as the writers see it. The texts are views valid for the
// duration of the write call only.
#pragma once

#include <cstdint>
#include <string_view>

namespace trel::log {

struct Record {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  int32_t microseconds = 0;  // within the second
  int severity = 0;
  uint64_t thread_id = 0;
  int line = 0;
  std::string_view function;
  std::string_view text;
};

// A record stamped now, on the calling thread.
Record MakeRecord(int severity, std::string_view text) noexcept;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(const Record& record) = 0;
};

}  // namespace trel::log
