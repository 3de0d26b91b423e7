// An engine instance: the library's instance handle, its update activity on
// a dedicated thread, and the web servers it runs. Process::CreateInstance2
// makes it; Close ends it (idempotent, also on destruction).
// Thread contract: created and closed on the device loop's thread; the other
// operations come from control threads. The audio path uses only Native()
// with the raw entries of Process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "process/procloader/process.h"

namespace trel::procloader {

class Client;
class WebServer;

// Fills the buffer with up to its size; 0 means end of input.
using AudioReader = std::function<Result<size_t>(std::span<std::byte>)>;
// Writes the whole buffer.
using AudioWriter = std::function<Status(std::span<const std::byte>)>;

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(std::shared_ptr<Process> process, trel_instance* handle);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Null once closed.
  trel_instance* Native() const { return handle_; }

  // No effect when closed; otherwise stops each running web server (2 s),
  // StopUpdateThread, waits for the update activity to end, ExitProcess.
  void Close();
  // True when there is no handle or no TerminateProcess entry, else whether
  // TerminateProcess succeeded.
  bool Terminate();
  // Errors: bare kMissingFunction without SaveState; "failed" when negative.
  Status SaveState();
  // Error: "failed" when the library returns no client.
  Result<std::unique_ptr<Client>> NewClient();
  // The instance's own page server on `port`. Errors: bare kMissingFunction
  // without Webserver; "failed" when the library returns -1.
  Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option);

  // GetProcessChunkFrames when bound, else the library's default chunk.
  uint32_t GetChunkFrames() const;
  uint32_t GetEstimatedDelay() const;
  float* GetBufferIn() const;
  float* GetBufferOut() const;
  // The library's buffers as GetChunkFrames() x GetChannelCount() floats.
  std::span<float> BufferInFloats() const;
  std::span<float> BufferOutFloats() const;

  // One chunk on the library's own buffers.
  void ProcessAudioInPlace();
  // Streams whole chunks: reads a chunk into the input buffer, processes it
  // and writes the output chunk; the last partial chunk is padded with
  // silence and written whole. Ends at the end of input (no error), at a
  // read or write failure (that error).
  Status ProcessAudio(const AudioReader& reader, const AudioWriter& writer);

  // Error: bare kMissingFunction without SetMetadata.
  Status SetMetadata(const std::string& key, const std::string& value);
  // Empty without the entry. A key without value ends the program (FATAL).
  std::map<std::string, std::string> GetMetadataInfos();
  // Tells the library that a preset of the host-side store changed.
  // Error: bare kMissingFunction without the entry.
  Status PresetManager_InformChange(const std::string& name, uint32_t kind);

  // The update activity (CreateInstance2 drives these).
  void StartUpdateThread(uint32_t update_argument);
  bool WaitUpdateThreadReady(std::chrono::milliseconds timeout);
  void StopUpdateThread();

 private:
  friend class WebServer;
  void ForgetServer(const WebServer* server);

  std::shared_ptr<Process> process_;
  trel_instance* handle_;
  std::mutex close_mutex_;
  std::thread update_thread_;  // joinable while the update activity may run
  std::mutex servers_mutex_;
  std::vector<std::shared_ptr<WebServer>> servers_;
};

}  // namespace trel::procloader
