// An engine instance: the library's instance handle, its update activity on
// a dedicated thread, and the web servers it runs. Process::CreateInstance2
// makes it; Close ends it (idempotent, also on destruction).
// Thread contract: created and closed on the device loop's thread. The
// control operations come from any control thread and run under the close
// lock, so Close waits for a call in progress and a closed instance answers
// its error without reaching the library. The audio-path operations (Native,
// GetChunkFrames, GetBufferIn/Out, BufferIn/OutFloats, ProcessAudioInPlace,
// ProcessAudio) never wait: they read the handle atomically and answer a
// closed instance the same way, and their caller ends them before Close (the
// device stops its audio before it closes its instances).
#pragma once

#include <atomic>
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

namespace trel::callbacks {
class PresetStoreLink;
}  // namespace trel::callbacks

namespace trel::procloader {

class Client;
class WebServer;

// Fills the buffer with up to its size; 0 means end of input.
using AudioReader = std::function<Result<size_t>(std::span<std::byte>)>;
// Writes the whole buffer.
using AudioWriter = std::function<Status(std::span<const std::byte>)>;

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // `store_link`: the preset store the library copied into this instance
  // from its parameter set; it stays registered until the instance is closed.
  Instance(std::shared_ptr<Process> process, trel_instance* handle,
           std::shared_ptr<callbacks::PresetStoreLink> store_link = nullptr);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Null once closed.
  trel_instance* Native() const { return handle_.load(std::memory_order_acquire); }

  // No effect when closed; otherwise stops each running web server (2 s),
  // StopUpdateThread, waits for the update activity to end, ExitProcess,
  // and releases the instance's preset store.
  void Close();
  // True when closed or without the TerminateProcess entry, else whether
  // TerminateProcess succeeded.
  bool Terminate();
  // Errors: bare kMissingFunction without SaveState; "failed" when negative
  // or closed.
  Status SaveState();
  // Error: "failed" when the library returns no client or closed.
  Result<std::unique_ptr<Client>> NewClient();
  // The instance's own page server on `port`. Errors: bare kMissingFunction
  // without Webserver; "failed" when the library returns -1 or closed.
  Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option);

  // Audio path. GetProcessChunkFrames when bound and open, else the
  // library's default chunk.
  uint32_t GetChunkFrames() const;
  // Null when closed.
  float* GetBufferIn() const;
  float* GetBufferOut() const;
  // The library's buffers as GetChunkFrames() x GetChannelCount() floats;
  // empty when closed.
  std::span<float> BufferInFloats() const;
  std::span<float> BufferOutFloats() const;
  // One chunk on the library's own buffers; nothing when closed.
  void ProcessAudioInPlace();
  // Streams whole chunks: reads a chunk into the input buffer, processes it
  // and writes the output chunk; a last partial chunk (before the end of
  // input or a read failure) is padded with silence, processed and written
  // whole. Ends at the end of input (no error), at a read or write failure
  // (that error). Error: "failed" when closed.
  Status ProcessAudio(const AudioReader& reader, const AudioWriter& writer);

  // 0 when closed.
  uint32_t GetEstimatedDelay() const;
  // Errors: bare kMissingFunction without SetMetadata; "failed" when closed.
  Status SetMetadata(const std::string& key, const std::string& value);
  // Empty without the entry or when closed. A key without value ends the
  // program (FATAL).
  std::map<std::string, std::string> GetMetadataInfos();
  // Tells the library that a preset of the host-side store changed.
  // Errors: bare kMissingFunction without the entry; "failed" when closed.
  Status PresetManager_InformChange(const std::string& name, uint32_t kind);

  // The update activity (CreateInstance2 drives these); nothing when closed.
  void StartUpdateThread(uint32_t update_argument);
  bool WaitUpdateThreadReady(std::chrono::milliseconds timeout);
  void StopUpdateThread();

 private:
  friend class WebServer;
  void ForgetServer(const WebServer* server);

  std::shared_ptr<Process> process_;
  std::atomic<trel_instance*> handle_;  // written under close_mutex_
  mutable std::mutex close_mutex_;      // held by Close and every control call
  std::shared_ptr<callbacks::PresetStoreLink> store_link_;
  std::thread update_thread_;  // joinable while the update activity may run
  std::mutex servers_mutex_;
  std::vector<std::shared_ptr<WebServer>> servers_;
};

}  // namespace trel::procloader
