// One engine instance: the real-time chain with its buffers, the control
// model (processor name, settings, current preset, accounts, metadata), the
// state file and the update activity that saves it.
// Thread contract:
//  - ProcessPlanar/ProcessInterleaved: one real-time thread at a time;
//    noexcept, no allocation, no lock.
//  - everything else: control threads. The model is guarded by Lock(); the
//    update activity runs on the host's thread inside RunUpdate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dsp/chain.h"
#include "parameters.h"
#include "presets/library.h"
#include "protocol/accounts.h"

namespace haldrin {

struct Model {
  std::string processor_name = "My Processor Name";
  dsp::Settings settings;
  presets::Preset preset;  // the preset loaded last, as loaded or saved
  protocol::Accounts accounts;
};

class Instance {
 public:
  // Null when the chunk size is not supported or the instance cannot start.
  static std::unique_ptr<Instance> Create(const std::string& storage_folder,
                                          const ParameterValues& params, uint32_t frames);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // real-time
  void ProcessPlanar(const float* const* inputs, float* const* outputs) noexcept;
  void ProcessInterleaved(const float* input, float* output) noexcept;
  float* BufferIn() { return buffer_in_.data(); }
  float* BufferOut() { return buffer_out_.data(); }
  uint32_t ChunkFrames() const { return frames_; }
  uint32_t Latency() const { return chain_.Latency(); }

  // update activity
  void RunUpdate(uint32_t argument);
  int WaitReady(uint32_t timeout_ms);
  void StopUpdate();
  bool UpdateRunning();

  int SaveState();  // 0, or -1 when the file cannot be written

  void SetMetadata(const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> Metadata();
  void PresetStoreChanged(const std::string& name, uint32_t kind);

  // The control model, for the command protocol: hold Lock() around every
  // use of model(), presets(), Meters() and Commit().
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  Model& model() { return model_; }
  presets::Library& presets() { return *presets_; }
  const dsp::MeterSnapshot& Meters();
  // Held across a whole change of the accounts (read, hash, write), so that
  // set-ups do not overwrite each other; taken before Lock(), never inside
  // it, as hashing takes long.
  std::unique_lock<std::mutex> AccountsSetupLock() { return std::unique_lock(accounts_setup_mu_); }
  // After a change of the model: the chain gets the settings and the state
  // file is written a moment later.
  void Commit();

  // Loads a preset's settings into the model (keeps mute and operate).
  void ApplyPreset(const presets::Preset& preset);

 private:
  Instance() = default;
  void LoadState();
  std::string StateJson();
  void ReportBadInput();  // update activity

  uint32_t channels_ = 2, frames_ = 128, sample_rate_ = 48000;
  std::string folder_, state_path_;
  bool file_mode_ = false;

  dsp::Chain chain_;
  std::vector<float> buffer_in_, buffer_out_, planar_in_, planar_out_;
  std::vector<const float*> in_ptrs_;
  std::vector<float*> out_ptrs_;

  std::shared_ptr<Bus> bus_;
  int bus_slot_ = -1;

  std::mutex accounts_setup_mu_;
  std::mutex mu_;  // the model, presets, metadata, meters and the chain's control side
  Model model_;
  std::unique_ptr<presets::Library> presets_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  dsp::MeterSnapshot meters_{};

  std::mutex update_mu_;  // the fields below
  std::condition_variable update_cv_;
  bool ready_ = false, stop_ = false, running_ = false, dirty_ = false;
  uint64_t changes_ = 0;        // Commit calls so far
  uint64_t window_passed_ = 0;  // file mode: changes_ when the last save delay ran out
  std::chrono::steady_clock::time_point changed_at_{};
  uint64_t bad_input_reported_ = 0;  // update activity only
  std::chrono::steady_clock::time_point bad_input_reported_at_{};
};

}  // namespace haldrin
