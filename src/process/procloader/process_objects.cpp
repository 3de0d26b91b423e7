// The process's description getters and the objects it creates.
#include <chrono>

#include "process/dynlib/errors.h"
#include "process/procloader/audio_converter.h"
#include "process/procloader/bus.h"
#include "process/procloader/errors.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"
#include "process/procloader/process.h"
#include "process/procloader/webserver.h"

namespace trel::procloader {
namespace {

// Waits for WaitUpdateThreadReady; the longer one applies when the parameter set has a non-empty
// FILE_MODE value.
constexpr std::chrono::milliseconds kReadyTimeout{3000};
constexpr std::chrono::milliseconds kReadyTimeoutFileMode{20000};

}  // namespace

std::string Process::GetVersion() const {
  const char* version = basic.GetVersion();
  // A null version from the library becomes an empty string, since constructing a std::string from
  // a null pointer is undefined.
  return version == nullptr ? std::string() : std::string(version);
}
uint32_t Process::GetChunkSizeInFrames() const { return basic.GetChunkSizeInFrames(); }
uint32_t Process::GetChannelCount() const { return basic.GetChannelCount(); }
uint32_t Process::GetAudioInputCount() const { return basic.GetAudioInputCount(); }
uint32_t Process::GetAudioOutputCount() const { return basic.GetAudioOutputCount(); }
uint32_t Process::GetSampleRate() const { return basic.GetSampleRate(); }

std::vector<uint32_t> Process::GetPossibleChunkSizeInFrames() const {
  if (basic.GetPossibleChunkSizeInFrames == nullptr) return {GetChunkSizeInFrames()};
  std::vector<uint32_t> sizes;
  const uint32_t* list = basic.GetPossibleChunkSizeInFrames();
  // Copies up to the 0 terminator; a null list from a library that has the entry yields an empty
  // vector, not the default chunk size.
  for (; list != nullptr && *list != 0; ++list) sizes.push_back(*list);
  return sizes;
}

Result<std::unique_ptr<Parameters>> Process::NewParameters() {
  trel_parameters* handle = parameters.NewParameters();
  // NewParameters is a required entry, so only a null result is checked, not a missing function.
  if (handle == nullptr) return Fail(kFailed);
  return std::make_unique<Parameters>(shared_from_this(), handle);
}

Result<std::unique_ptr<Bus>> Process::NewBus() {
  // NewBus belongs to an optional group and may be unbound, so its absence is checked before the
  // call.
  if (parameters.NewBus == nullptr) return Fail(dynlib::kMissingFunction);
  trel_bus* handle = parameters.NewBus();
  if (handle == nullptr) return Fail(kFailed);
  return std::make_unique<Bus>(shared_from_this(), handle);
}

Result<std::shared_ptr<Instance>> Process::CreateInstance(Parameters& params,
                                                          const std::string& storage_folder,
                                                          uint32_t update_argument) {
  return CreateInstance2(params, storage_folder, update_argument, GetChunkSizeInFrames());
}

Result<std::shared_ptr<Instance>> Process::CreateInstance2(Parameters& params,
                                                           const std::string& storage_folder,
                                                           uint32_t update_argument,
                                                           uint32_t frames_per_chunk) {
  trel_instance* handle = nullptr;
  // InitProcess3 receives any requested chunk size. Without it only the default chunk can be made,
  // through InitProcess2: with a default of 256 frames, a request for 512 fails with
  // kUnsupportedFramesPerChunk before the library is called.
  if (instance.InitProcess3 != nullptr) {
    handle = instance.InitProcess3(storage_folder.c_str(), params.Native(), frames_per_chunk);
  } else if (frames_per_chunk != GetChunkSizeInFrames()) {
    return Fail(kUnsupportedFramesPerChunk);
  } else {
    handle = instance.InitProcess2(storage_folder.c_str(), params.Native());
  }
  if (handle == nullptr) return Fail(kFailed);

  // The library copied the set's preset-store handle into the instance.
  auto created = std::make_shared<Instance>(shared_from_this(), handle, params.StoreLink());
  // Metadata is applied before StartUpdateThread, so it is already set when the update activity
  // begins.
  for (const auto& [key, value] : params.GetInitialMetadata()) {
    // Without the entry there is nowhere to put it; the instance still works.
    (void)created->SetMetadata(key, value);
  }
  created->StartUpdateThread(update_argument);
  // Any non-empty FILE_MODE value, even "0", selects the 20 s wait.
  auto timeout = params.Get("FILE_MODE").empty() ? kReadyTimeout : kReadyTimeoutFileMode;
  if (!created->WaitUpdateThreadReady(timeout)) {
    // Terminate runs before Close, so the library process is ended where TerminateProcess exists
    // before Close stops the update activity, waits for it and releases the instance; the caller
    // then sees only kTimeout.
    created->Terminate();
    created->Close();
    return Fail(kTimeout);
  }
  return created;
}

Result<std::shared_ptr<WebServer>> Process::Webserver(uint32_t port, uint32_t option,
                                                      const std::string& address, uint32_t flags,
                                                      Parameters& params) {
  if (webserver.Webserver_tcp2 == nullptr) return Fail(dynlib::kMissingFunction);
  int64_t id = webserver.Webserver_tcp2(port, option, address.c_str(), flags, params.Native());
  // -1 is the library's failure id. The server gets an empty owner, so its Stop removes it from no
  // instance's list.
  if (id == -1) return Fail(kFailed);
  return std::make_shared<WebServer>(shared_from_this(), id, std::weak_ptr<Instance>());
}

Result<std::unique_ptr<AudioConverter>> Process::NewAudioConverter(SampleFormat format, int64_t a,
                                                                   int64_t b, int64_t c,
                                                                   int target) {
  // The four converter entries are checked together, so a converter object never exists with an
  // unbound create, free or conversion entry.
  if (converter.GetAudioConverter == nullptr || converter.FreeAudioConverter == nullptr ||
      converter.AudioConverter_From == nullptr || converter.AudioConverter_To == nullptr) {
    return Fail(dynlib::kMissingFunction);
  }
  trel_converter* handle = converter.GetAudioConverter(format, a, b, c, target);
  // A null handle means the library offers no converter for this format and these values.
  if (handle == nullptr) return Fail(kConverterNotAvailable);
  return std::make_unique<AudioConverter>(shared_from_this(), handle);
}

}  // namespace trel::procloader
