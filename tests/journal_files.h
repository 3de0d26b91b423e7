// Journal files for tests: entries in the journal's export format, turned
// into a journal file by systemd-journal-remote (no journald needed).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace trel::testing {

struct JournalEntry {
  std::chrono::system_clock::time_point stamp;
  std::string identifier;
  std::optional<int> priority;
  std::string message;
};

// One field in the export format; values with a line break use the binary
// form (name, line feed, 64-bit little-endian length, bytes, line feed).
inline void AppendExportField(std::string& out, const std::string& name, const std::string& value) {
  if (value.find('\n') == std::string::npos) {
    out += name + "=" + value + "\n";
    return;
  }
  out += name + "\n";
  uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += value + "\n";
}

// Writes `entries` into the journal file `path` (which must end in
// ".journal" and not exist yet). False when the writer failed.
inline bool WriteJournalFile(const std::string& path, const std::vector<JournalEntry>& entries) {
  std::string data;
  for (const JournalEntry& e : entries) {
    const auto usec =
        std::chrono::duration_cast<std::chrono::microseconds>(e.stamp.time_since_epoch()).count();
    AppendExportField(data, "__REALTIME_TIMESTAMP", std::to_string(usec));
    AppendExportField(data, "SYSLOG_IDENTIFIER", e.identifier);
    if (e.priority) AppendExportField(data, "PRIORITY", std::to_string(*e.priority));
    AppendExportField(data, "MESSAGE", e.message);
    data += "\n";
  }
  const std::string command =
      "/lib/systemd/systemd-journal-remote --output='" + path + "' - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = fwrite(data.data(), 1, data.size(), pipe) == data.size();
  return pclose(pipe) == 0 && written;
}

}  // namespace trel::testing
