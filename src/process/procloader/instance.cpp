#include "process/procloader/instance.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"
#include "log/log.h"
#include "process/dynlib/errors.h"
#include "process/procloader/client.h"
#include "process/procloader/errors.h"
#include "process/procloader/webserver.h"

namespace trel::procloader {
namespace {

constexpr std::chrono::milliseconds kServerStopTimeout{2000};
constexpr size_t kMaxChunkBytes = 0x10000000;

// Reads until `buffer` is full or the input ends; the bytes read.
Result<size_t> ReadChunk(const AudioReader& reader, std::span<std::byte> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader(buffer.subspan(filled));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

Instance::Instance(std::shared_ptr<Process> process, trel_instance* handle)
    : process_(std::move(process)), handle_(handle) {}

Instance::~Instance() { Close(); }

void Instance::Close() {
  std::lock_guard close_lock(close_mutex_);
  if (handle_ == nullptr) return;
  std::vector<std::shared_ptr<WebServer>> servers;
  {
    std::lock_guard lock(servers_mutex_);
    servers.swap(servers_);
  }
  for (const auto& server : servers) {
    if (auto stopped = server->Stop(kServerStopTimeout); !stopped) {
      log::Level(log::kWarn, "Web server {} of instance not stopped: {}", server->Id(),
                 stopped.error());
    }
  }
  StopUpdateThread();
  if (update_thread_.joinable()) update_thread_.join();
  process_->instance.ExitProcess(handle_);
  handle_ = nullptr;
}

bool Instance::Terminate() {
  if (handle_ == nullptr || process_->instance.TerminateProcess == nullptr) return true;
  return process_->instance.TerminateProcess(handle_) == 0;
}

Status Instance::SaveState() {
  if (process_->instance.SaveState == nullptr) return Fail(dynlib::kMissingFunction);
  if (handle_ == nullptr || process_->instance.SaveState(handle_) < 0) return Fail(kFailed);
  return Ok();
}

Result<std::unique_ptr<Client>> Instance::NewClient() {
  trel_client* client = handle_ == nullptr ? nullptr : process_->client.NewClient(handle_);
  if (client == nullptr) return Fail(kFailed);
  return std::make_unique<Client>(process_, client);
}

Result<std::shared_ptr<WebServer>> Instance::Webserver(uint32_t port, uint32_t option) {
  if (process_->webserver.Webserver == nullptr) return Fail(dynlib::kMissingFunction);
  if (handle_ == nullptr) return Fail(kFailed);
  int64_t id = process_->webserver.Webserver(port, option, handle_);
  if (id == -1) return Fail(kFailed);
  auto server = std::make_shared<WebServer>(process_, id, weak_from_this());
  std::lock_guard lock(servers_mutex_);
  servers_.push_back(server);
  return server;
}

void Instance::ForgetServer(const WebServer* server) {
  std::lock_guard lock(servers_mutex_);
  std::erase_if(servers_, [&](const auto& s) { return s.get() == server; });
}

uint32_t Instance::GetChunkFrames() const {
  if (process_->instance.GetProcessChunkFrames != nullptr && handle_ != nullptr) {
    return process_->instance.GetProcessChunkFrames(handle_);
  }
  return process_->GetChunkSizeInFrames();
}

uint32_t Instance::GetEstimatedDelay() const {
  return process_->instance.GetEstimatedDelay(handle_);
}
float* Instance::GetBufferIn() const { return process_->instance.GetBufferIn(handle_); }
float* Instance::GetBufferOut() const { return process_->instance.GetBufferOut(handle_); }

std::span<float> Instance::BufferInFloats() const {
  float* buffer = GetBufferIn();
  if (buffer == nullptr) return {};
  return {buffer, size_t{GetChunkFrames()} * process_->GetChannelCount()};
}

std::span<float> Instance::BufferOutFloats() const {
  float* buffer = GetBufferOut();
  if (buffer == nullptr) return {};
  return {buffer, size_t{GetChunkFrames()} * process_->GetChannelCount()};
}

void Instance::ProcessAudioInPlace() { process_->instance.ProcessAudio(handle_, nullptr, nullptr); }

Status Instance::ProcessAudio(const AudioReader& reader, const AudioWriter& writer) {
  // The chunk of this instance (InitProcess3 may have chosen another than the
  // default), so the library's buffers are never overrun.
  size_t chunk_bytes = size_t{GetChunkFrames()} * process_->GetChannelCount() * sizeof(float);
  if (chunk_bytes == 0 || chunk_bytes > kMaxChunkBytes) return Fail(kChunkTooLarge);
  std::span<float> in = BufferInFloats();
  std::span<float> out = BufferOutFloats();
  if (in.size_bytes() < chunk_bytes || out.size_bytes() < chunk_bytes) return Fail(kFailed);
  auto in_bytes = std::as_writable_bytes(in).first(chunk_bytes);
  auto out_bytes = std::as_bytes(out).first(chunk_bytes);
  while (true) {
    auto read = ReadChunk(reader, in_bytes);
    if (!read) return Fail(read.error());
    if (*read == 0) return Ok();
    std::fill(in_bytes.begin() + static_cast<ptrdiff_t>(*read), in_bytes.end(), std::byte{0});
    ProcessAudioInPlace();
    if (auto written = writer(out_bytes); !written) return written;
    if (*read < chunk_bytes) return Ok();
  }
}

Status Instance::SetMetadata(const std::string& key, const std::string& value) {
  if (process_->instance.SetMetadata == nullptr) return Fail(dynlib::kMissingFunction);
  process_->instance.SetMetadata(handle_, key.c_str(), value.c_str());
  return Ok();
}

std::map<std::string, std::string> Instance::GetMetadataInfos() {
  std::map<std::string, std::string> infos;
  if (process_->instance.GetMetadataInfos == nullptr || handle_ == nullptr) return infos;
  char** list = process_->instance.GetMetadataInfos(handle_);
  if (list == nullptr) return infos;
  for (char** entry = list; *entry != nullptr; entry += 2) {
    if (entry[1] == nullptr) log::Fatal("GetMetadataInfos returned key without value");
    infos[entry[0]] = entry[1];
  }
  if (process_->instance.FreeMetadataInfos != nullptr) process_->instance.FreeMetadataInfos(list);
  return infos;
}

Status Instance::PresetManager_InformChange(const std::string& name, uint32_t kind) {
  if (process_->instance.PresetManager_InformChange == nullptr) {
    return Fail(dynlib::kMissingFunction);
  }
  std::u16string wide = Utf8ToUtf16(name);
  process_->instance.PresetManager_InformChange(handle_, wide.c_str(), kind);
  return Ok();
}

void Instance::StartUpdateThread(uint32_t update_argument) {
  if (update_thread_.joinable()) return;
  // StartUpdateThread returns only when the update activity ends; the joined
  // thread is the activity's completion.
  update_thread_ = std::thread([process = process_, handle = handle_, update_argument] {
    process->instance.StartUpdateThread(handle, update_argument);
  });
}

bool Instance::WaitUpdateThreadReady(std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return false;
  return process_->instance.WaitUpdateThreadReady(handle_,
                                                  static_cast<uint32_t>(timeout.count())) == 0;
}

void Instance::StopUpdateThread() {
  if (handle_ != nullptr) process_->instance.StopUpdateThread(handle_);
}

}  // namespace trel::procloader
