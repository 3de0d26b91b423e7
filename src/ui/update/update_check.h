// The update check: asks the update server, in the background, whether a
// newer version of the product exists, and hands the answer, the failure or
// the cancellation to a sink (the window's page and the tray). The server's
// address comes only from VELDOR_UPDATE_INFO_SERVER, read once at start.
// The answer's addresses are only handed on to be shown; nothing here opens
// or runs them.
//
//   UpdateChecker checker(UpdateChecker::ServerFromEnvironment(), "HALDRIN TREL", "2.0.0", sink);
//   auto id = checker.Check(/*silent=*/false);  // 0, 1, 2, ...
//   checker.Cancel(*id);                         // the transfer is aborted
//   checker.Clean(*id);                          // the identifier is forgotten
//   checker.Close();                             // cancels all, waits for the tasks
//
// Thread contract: every member from any thread; the sink is called on the
// checks' own threads, never after Close has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::update {

inline constexpr Sentinel kMissingServer{
    "Unable to check for update.<br>Missing VELDOR_UPDATE_INFO_SERVER"};
inline constexpr Sentinel kEmptyAnswer{"The update server sent an empty answer"};
inline constexpr Sentinel kAnswerTooLarge{"The update server's answer is larger than 1 MiB"};
inline constexpr Sentinel kInvalidAnswer{"The update server's answer is not valid"};
inline constexpr Sentinel kClosed{"The update check is closed"};

inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kCheckTimeLimit{10000};
inline constexpr std::string_view kServerVariable = "VELDOR_UPDATE_INFO_SERVER";

struct UpdateData {
  std::string version;  // empty: nothing newer
  std::string description;
  int64_t level = 0;
  std::string wiki;      // release notes' address, to show
  std::string download;  // the package's address, to show
  bool silent_mode = false;
};

// The answer decoded over `data` (member names in any case, others
// ignored). Errors: kEmptyAnswer, kInvalidAnswer.
Status DecodeAnswer(std::string_view body, UpdateData& data);
// {"version", "description", "level", "wiki", "download", "silentmode"}.
std::string UpdateDataJson(const UpdateData& data);

// The machine's architecture in the update server's naming: "amd64",
// "arm64", "386", "arm", else the kernel's own name.
std::string MachineArch();
// {"product", "version", "os": "linux", "arch"}.
std::string RequestBody(std::string_view product, std::string_view version);

class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  virtual void OnUpdateSuccess(const UpdateData& data) = 0;
  virtual void OnUpdateError(bool silent, const std::string& text) = 0;
  virtual void OnUpdateCancel(bool silent) = 0;
};

class UpdateChecker {
 public:
  // `server`: the full address (empty: every check fails with
  // kMissingServer). The sink outlives the checker's Close.
  UpdateChecker(std::string server, std::string product, std::string version, UpdateSink& sink,
                std::chrono::milliseconds time_limit = kCheckTimeLimit);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // $VELDOR_UPDATE_INFO_SERVER, empty when unset.
  static std::string ServerFromEnvironment();

  // Starts a check and answers its identifier. Errors: kMissingServer,
  // kClosed.
  Result<uint64_t> Check(bool silent);
  // Aborts the check's transfer: true when a cancel function was registered
  // for `id` (and has been called), false when none. Errors: kMissingServer.
  Result<bool> Cancel(uint64_t id);
  // Forgets the identifier's cancel function; the entry stays.
  bool Clean(uint64_t id);
  // Cancels every running check and waits for their tasks. Idempotent.
  void Close();

  const std::string& Server() const { return server_; }

 private:
  struct State;
  std::string server_;
  std::unique_ptr<State> state_;
};

}  // namespace trel::update
