// Small helpers shared by tests: temporary folders, captured log lines,
// running a program and collecting what it wrote.
#pragma once

#include <string>
#include <vector>

namespace trel::testing {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The build folders the tests were given through the environment.
std::string BinDir();      // build/bin
std::string TestBinDir();  // build/tests

struct RunResult {
  int exit_code = -1;  // -1: killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program with arguments in `cwd` (empty: the current folder),
// waiting at most `timeout_ms` (then SIGKILL).
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "",
              int timeout_ms = 30000);

// Sends what this process writes to a file descriptor (1 or 2) into a
// temporary file for its lifetime; Finish restores the descriptor and
// returns what was written. C streams are flushed at both ends.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture() { Finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Ends the capture (once) and returns the text.
  const std::string& Finish();

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);

}  // namespace trel::testing
