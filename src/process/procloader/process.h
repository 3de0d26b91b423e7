// A loaded processing library: its file, its prefix and its seven bound
// function tables. One process object exists per loaded library from a
// successful Load to program end; the host's object model (instances,
// parameter sets, buses, clients, web servers) keeps a reference to it to
// reach the entry points.
// Thread contract: loaded on a control thread; the tables are read-only
// afterwards, so any thread may call through them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/dynlib/library.h"
#include "process/procloader/config.h"
#include "process/procloader/tables.h"

namespace trel::procloader {

class Logger;  // host_logger.h
class Parameters;
class Bus;
class Instance;
class WebServer;
class AudioConverter;
using SampleFormat = int;  // sample_format.h

class Process : public std::enable_shared_from_this<Process> {
 public:
  const std::string& GetName() const { return name_; }
  const std::string& GetLibraryPath() const { return lib_.GetPath(); }
  const std::string& GetPrefix() const { return funcheader_; }
  bool Incomplete() const { return incomplete_; }
  const std::optional<Error>& Missing() const { return missing_; }

  // Forgets the library handle; the module stays mapped. Idempotent.
  void Close() { lib_.Close(); }

  // Makes `logger` the one host logger for library messages and installs the
  // host callback (go_log) with SetLoggerCallback.
  void RegisterLogger(std::shared_ptr<Logger> logger);
  // Remembers the threshold and passes it to the library.
  void SetLogSeverity(int severity);
  int GetLogSeverity() const { return log_severity_; }

  // The library's description (the library answers each call).
  std::string GetVersion() const;
  uint32_t GetChunkSizeInFrames() const;
  uint32_t GetChannelCount() const;
  uint32_t GetAudioInputCount() const;
  uint32_t GetAudioOutputCount() const;
  uint32_t GetSampleRate() const;
  // The library's 0-ended list when it has one, else {GetChunkSizeInFrames()}.
  std::vector<uint32_t> GetPossibleChunkSizeInFrames() const;

  // Objects of the library (object_model.cpp). Errors: "failed" when the
  // library returns null; the bare dynlib::kMissingFunction when an optional
  // entry the operation needs is absent.
  Result<std::unique_ptr<Parameters>> NewParameters();
  Result<std::unique_ptr<Bus>> NewBus();
  // CreateInstance2 with the library's default frames per chunk.
  Result<std::shared_ptr<Instance>> CreateInstance(Parameters& params,
                                                   const std::string& storage_folder,
                                                   uint32_t update_argument);
  // Creates an instance, applies the parameter set's initial metadata,
  // starts the update activity on its own thread and waits until it is
  // ready (3 s, 20 s when "FILE_MODE" is set). Errors: "unsupported frames
  // per chunk" (no InitProcess3 and not the default chunk), "failed",
  // "timeout" (the instance was terminated and closed). Device loop thread.
  Result<std::shared_ptr<Instance>> CreateInstance2(Parameters& params,
                                                    const std::string& storage_folder,
                                                    uint32_t update_argument,
                                                    uint32_t frames_per_chunk);
  bool HasWebServer() const { return webserver.Webserver != nullptr; }
  // A process-level server (Webserver_tcp2); not used by this host.
  Result<std::shared_ptr<WebServer>> Webserver(uint32_t port, uint32_t option,
                                               const std::string& address, uint32_t flags,
                                               Parameters& params);
  // Errors: kMissingFunction unless all four converter entries are bound;
  // "procloader: audio converter not available for these parameters".
  Result<std::unique_ptr<AudioConverter>> NewAudioConverter(SampleFormat format, int64_t a,
                                                            int64_t b, int64_t c, int target);

  // Raw entry addresses for native code (null when absent). Only the planar
  // processing entry and the two conversions are called from the audio
  // threads; these getters are allocation-free and lock-free.
  trel_pl_ProcessAudio_fn GetProcessAudio_Native() const noexcept { return instance.ProcessAudio; }
  trel_pl_ProcessAudio_Planar_fn GetProcessAudio_Planar_Native() const noexcept {
    return instance.ProcessAudio_Planar;
  }
  trel_pl_AudioConvertFrom_fn GetAudioConvertFrom_Native() const noexcept {
    return convert.AudioConvertFrom;
  }
  trel_pl_AudioConvertTo_fn GetAudioConvertTo_Native() const noexcept {
    return convert.AudioConvertTo;
  }
  trel_pl_StereoToMono_fn GetStereoToMono_Native() const noexcept { return convert.StereoToMono; }
  trel_pl_MonoToStereo_fn GetMonoToStereo_Native() const noexcept { return convert.MonoToStereo; }
  trel_pl_StereoToMono_Planar_fn GetStereoToMono_Planar_Native() const noexcept {
    return convert.StereoToMono_Planar;
  }
  trel_pl_MonoToStereo_Planar_fn GetMonoToStereo_Planar_Native() const noexcept {
    return convert.MonoToStereo_Planar;
  }
  trel_pl_AudioMonoFromLiveStereo_fn GetAudioMonoFromLiveStereo_Native() const noexcept {
    return convert.AudioMonoFromLiveStereo;
  }
  trel_pl_AudioMonoToLiveStereo_fn GetAudioMonoToLiveStereo_Native() const noexcept {
    return convert.AudioMonoToLiveStereo;
  }

  BasicTable basic;
  ParametersTable parameters;
  InstanceTable instance;
  ClientTable client;
  WebserverTable webserver;
  ConvertTable convert;
  ConverterTable converter;

 private:
  friend Result<std::shared_ptr<Process>> load(const std::string& name, const std::string& path,
                                               const std::string& prefix);
  std::string name_;
  dynlib::Library lib_;
  std::string funcheader_;
  bool incomplete_ = false;
  std::optional<Error> missing_;
  std::shared_ptr<Logger> used_logger_;
  int log_severity_ = 0;
};

// Loads the record's library (GetLibraryFile) and binds it.
Result<std::shared_ptr<Process>> Load(const Config& config);
// Loads the file at `path` (see dynlib::LoadLib for the candidates) and binds
// every table in the order basic, parameters, instance, client, webserver,
// convert, converter. A missing required entry fails with
// dynlib::kMissingFunction: "missing function in dynamic library: <first
// failure>"; any binding error forgets the library handle.
Result<std::shared_ptr<Process>> load(const std::string& name, const std::string& path,
                                      const std::string& prefix);

}  // namespace trel::procloader
