/*
 * Wraps one engine instance handle of a loaded library. Most calls take close_mutex_, reload the
 * atomic handle and return kFailed or a default once it is null. Close clears the handle first, so
 * such a call and Close never reach the library at the same time. Close then stops the web
 * servers, the update activity and the instance, in that order. The audio-path calls read Native()
 * without the mutex. ProcessAudio streams chunk-sized blocks from a reader through the library's
 * in and out buffers to a writer.
 */
#include "process/procloader/instance.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/utf.h"
#include "log/log.h"
#include "process/callbacks/preset_store.h"
#include "process/dynlib/errors.h"
#include "process/procloader/client.h"
#include "process/procloader/errors.h"
#include "process/procloader/webserver.h"

namespace trel::procloader {
namespace {

// Each web server gets up to this long to stop in Close; a failure is logged as a warning and not
// returned.
constexpr std::chrono::milliseconds kServerStopTimeout{2000};
// Upper bound on one chunk, 0x10000000 bytes (256 MiB), checked before the library buffers are
// used.
constexpr size_t kMaxChunkBytes = 0x10000000;

struct ChunkRead {
  size_t filled = 0;             // bytes read into the buffer
  std::optional<Error> failure;  // the read failure that ended the chunk
};

// Reads until `buffer` is full, the input ends or a read fails; the bytes
// read before a failure are kept.
ChunkRead ReadChunk(const AudioReader& reader, std::span<std::byte> buffer) {
  ChunkRead read;
  while (read.filled < buffer.size()) {
    auto n = reader(buffer.subspan(read.filled));
    if (!n) {
      read.failure = n.error();
      break;
    }
    // A zero-byte read ends the input, and the partial chunk is returned without a failure.
    if (*n == 0) break;
    // min keeps filled within the buffer even if a reader reports more bytes than it was offered.
    read.filled += std::min(*n, buffer.size() - read.filled);
  }
  return read;
}

}  // namespace

Instance::Instance(std::shared_ptr<Process> process, trel_instance* handle,
                   std::shared_ptr<callbacks::PresetStoreLink> store_link)
    : process_(std::move(process)), handle_(handle), store_link_(std::move(store_link)) {}

Instance::~Instance() { Close(); }

void Instance::Close() {
  std::lock_guard close_lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return;
  // Closed from here on: no new call reaches the library with this handle.
  handle_.store(nullptr, std::memory_order_release);
  std::vector<std::shared_ptr<WebServer>> servers;
  {
    std::lock_guard lock(servers_mutex_);
    // The list is taken out under servers_mutex_ and stopped after that lock is released, so
    // ForgetServer, which takes the same lock, is not blocked during the stops.
    servers.swap(servers_);
  }
  for (const auto& server : servers) {
    if (auto stopped = server->Stop(kServerStopTimeout); !stopped) {
      log::Level(log::kWarn, "Web server {} of instance not stopped: {}", server->Id(),
                 stopped.error());
    }
  }
  // The stop request comes before the join, because the thread stays inside the library's
  // StartUpdateThread until the activity ends.
  process_->instance.StopUpdateThread(handle);
  if (update_thread_.joinable()) update_thread_.join();
  process_->instance.ExitProcess(handle);
  // The library no longer holds the store's handle.
  store_link_.reset();
}

bool Instance::Terminate() {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // A closed instance or a library without TerminateProcess counts as success; otherwise only a
  // return of 0 does.
  if (handle == nullptr || process_->instance.TerminateProcess == nullptr) return true;
  return process_->instance.TerminateProcess(handle) == 0;
}

Status Instance::SaveState() {
  // The entry is checked before the lock, so a library without SaveState gives kMissingFunction
  // even for a closed instance.
  if (process_->instance.SaveState == nullptr) return Fail(dynlib::kMissingFunction);
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // A closed handle and a negative return from the library both give kFailed.
  if (handle == nullptr || process_->instance.SaveState(handle) < 0) return Fail(kFailed);
  return Ok();
}

Result<std::unique_ptr<Client>> Instance::NewClient() {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // The new Client holds its own reference to the Process, so it can outlive this Instance.
  trel_client* client = handle == nullptr ? nullptr : process_->client.NewClient(handle);
  if (client == nullptr) return Fail(kFailed);
  return std::make_unique<Client>(process_, client);
}

Result<std::shared_ptr<WebServer>> Instance::Webserver(uint32_t port, uint32_t option) {
  if (process_->webserver.Webserver == nullptr) return Fail(dynlib::kMissingFunction);
  std::lock_guard close_lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return Fail(kFailed);
  int64_t id = process_->webserver.Webserver(port, option, handle);
  // Only -1 is treated as failure; any other value, including other negatives, is taken as a
  // server id.
  if (id == -1) return Fail(kFailed);
  // Listed before Close can run, so Close stops it.
  auto server = std::make_shared<WebServer>(process_, id, weak_from_this());
  std::lock_guard lock(servers_mutex_);
  servers_.push_back(server);
  return server;
}

void Instance::ForgetServer(const WebServer* server) {
  std::lock_guard lock(servers_mutex_);
  // Servers are matched by address. A server that is not listed, e.g. one Close has already
  // swapped out, is a no-op.
  std::erase_if(servers_, [&](const auto& s) { return s.get() == server; });
}

uint32_t Instance::GetChunkFrames() const {
  trel_instance* handle = Native();
  // The per-instance chunk size is used when the library exports it and the instance is open;
  // otherwise the Process-wide default.
  if (process_->instance.GetProcessChunkFrames != nullptr && handle != nullptr) {
    return process_->instance.GetProcessChunkFrames(handle);
  }
  return process_->GetChunkSizeInFrames();
}

float* Instance::GetBufferIn() const {
  trel_instance* handle = Native();
  return handle == nullptr ? nullptr : process_->instance.GetBufferIn(handle);
}

float* Instance::GetBufferOut() const {
  trel_instance* handle = Native();
  return handle == nullptr ? nullptr : process_->instance.GetBufferOut(handle);
}

std::span<float> Instance::BufferInFloats() const {
  float* buffer = GetBufferIn();
  if (buffer == nullptr) return {};
  // The length is in floats, frames times channels: 256 frames × 2 channels = 512 floats.
  return {buffer, size_t{GetChunkFrames()} * process_->GetChannelCount()};
}

std::span<float> Instance::BufferOutFloats() const {
  float* buffer = GetBufferOut();
  if (buffer == nullptr) return {};
  return {buffer, size_t{GetChunkFrames()} * process_->GetChannelCount()};
}

void Instance::ProcessAudioInPlace() {
  trel_instance* handle = Native();
  if (handle != nullptr) process_->instance.ProcessAudio(handle, nullptr, nullptr);
}

Status Instance::ProcessAudio(const AudioReader& reader, const AudioWriter& writer) {
  if (Native() == nullptr) return Fail(kFailed);
  // The chunk of this instance (InitProcess3 may have chosen another than the
  // default), so the library's buffers are never overrun.
  size_t chunk_bytes = size_t{GetChunkFrames()} * process_->GetChannelCount() * sizeof(float);
  // Zero frames or channels, or a size above kMaxChunkBytes, fails before any buffer is touched;
  // 512 frames × 2 channels × 4 bytes = 4096 bytes passes.
  if (chunk_bytes == 0 || chunk_bytes > kMaxChunkBytes) return Fail(kChunkTooLarge);
  std::span<float> in = BufferInFloats();
  std::span<float> out = BufferOutFloats();
  // A null library buffer yields an empty span and fails here with kFailed.
  if (in.size_bytes() < chunk_bytes || out.size_bytes() < chunk_bytes) return Fail(kFailed);
  auto in_bytes = std::as_writable_bytes(in).first(chunk_bytes);
  // The writer always gets exactly chunk_bytes, including for the last, padded chunk.
  auto out_bytes = std::as_bytes(out).first(chunk_bytes);
  while (true) {
    ChunkRead read = ReadChunk(reader, in_bytes);
    if (read.filled > 0) {
      // A short final chunk is zero-padded: with 1000 of 4096 bytes read, the last 3096 are
      // zeroed, so samples left from the previous chunk are not processed again.
      std::fill(in_bytes.begin() + static_cast<ptrdiff_t>(read.filled), in_bytes.end(),
                std::byte{0});
      ProcessAudioInPlace();
      // A writer error ends the stream at once and is returned unchanged.
      if (auto written = writer(out_bytes); !written) return written;
    }
    // Bytes read before a failure are still processed and written, and only then is the read error
    // returned.
    if (read.failure) return Fail(*read.failure);
    // A short chunk means the input ended. An input ending exactly on a chunk boundary takes one
    // more pass that reads nothing and then returns Ok.
    if (read.filled < chunk_bytes) return Ok();
  }
}

uint32_t Instance::GetEstimatedDelay() const {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // A closed instance reports a delay of 0.
  return handle == nullptr ? 0 : process_->instance.GetEstimatedDelay(handle);
}

Status Instance::SetMetadata(const std::string& key, const std::string& value) {
  if (process_->instance.SetMetadata == nullptr) return Fail(dynlib::kMissingFunction);
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return Fail(kFailed);
  process_->instance.SetMetadata(handle, key.c_str(), value.c_str());
  return Ok();
}

std::map<std::string, std::string> Instance::GetMetadataInfos() {
  std::map<std::string, std::string> infos;
  if (process_->instance.GetMetadataInfos == nullptr) return infos;
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return infos;
  char** list = process_->instance.GetMetadataInfos(handle);
  if (list == nullptr) return infos;
  // The list alternates key and value and ends at a null key. A key without a value aborts through
  // log::Fatal, and a repeated key keeps its last value.
  for (char** entry = list; *entry != nullptr; entry += 2) {
    if (entry[1] == nullptr) log::Fatal("GetMetadataInfos returned key without value");
    infos[entry[0]] = entry[1];
  }
  // The strings are already copied into infos, so the list can be freed; without FreeMetadataInfos
  // it is not freed here.
  if (process_->instance.FreeMetadataInfos != nullptr) process_->instance.FreeMetadataInfos(list);
  return infos;
}

Status Instance::PresetManager_InformChange(const std::string& name, uint32_t kind) {
  if (process_->instance.PresetManager_InformChange == nullptr) {
    return Fail(dynlib::kMissingFunction);
  }
  // The name is converted to UTF-16 before the lock is taken, as the library takes a 16-bit
  // string.
  std::u16string wide = Utf8ToUtf16(name);
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return Fail(kFailed);
  process_->instance.PresetManager_InformChange(handle, wide.c_str(), kind);
  return Ok();
}

void Instance::StartUpdateThread(uint32_t update_argument) {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // A second start does nothing while the thread is joinable, even after its activity has ended,
  // since only Close joins it.
  if (handle == nullptr || update_thread_.joinable()) return;
  // StartUpdateThread returns only when the update activity ends; the joined
  // thread is the activity's completion (Close joins it before ExitProcess).
  update_thread_ = std::thread([process = process_, handle, update_argument] {
    // The lambda copies process_ and the raw handle, so the thread keeps the Process alive and
    // never touches this Instance.
    process->instance.StartUpdateThread(handle, update_argument);
  });
}

bool Instance::WaitUpdateThreadReady(std::chrono::milliseconds timeout) {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  if (handle == nullptr) return false;
  // Only a library return of 0 counts as ready; a closed instance is never ready.
  return process_->instance.WaitUpdateThreadReady(handle, static_cast<uint32_t>(timeout.count())) ==
         0;
}

void Instance::StopUpdateThread() {
  std::lock_guard lock(close_mutex_);
  trel_instance* handle = handle_.load();
  // Unlike Close, this only asks the library to stop, and update_thread_ stays joinable until
  // Close joins it.
  if (handle != nullptr) process_->instance.StopUpdateThread(handle);
}

}  // namespace trel::procloader
