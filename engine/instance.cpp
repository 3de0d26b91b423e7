/*
 * Ties one processing instance to its state file. Create sizes the audio buffers, loads the saved
 * state or the default factory preset, and starts the chain with it. Control threads change the
 * model under mu_ and call Commit, which marks it dirty under update_mu_ and wakes RunUpdate. That
 * loop runs on a host thread, saves once changes have been quiet for kSaveDelay, and reports bad
 * input. The destructor stops the loop, waits for it and writes anything unsaved unless in file
 * mode.
 */
#include "instance.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "description.h"
#include "file_io.h"
#include "json_text.h"
#include "log.h"
#include "presets/factory.h"
#include "protocol/settings_schema.h"

namespace haldrin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSaveDelay = 500ms;
constexpr auto kUpdatePeriod = 100ms;
constexpr auto kBadInputReportPeriod = 10s;

// The state file name stays inside the storage folder whatever the host
// passes: path separators and a leading dot are encoded.
std::string StatePath(const std::string& folder, const std::string& state_name) {
  // An empty folder and name give "./default.state.json"; a name "a/b" cannot leave the folder
  // because EncodeFileName escapes the slash.
  std::string name = state_name.empty() ? "default" : state_name;
  std::string base = folder.empty() ? "." : folder;
  return base + "/" + EncodeFileName(name) + ".state.json";
}

}  // namespace

std::unique_ptr<Instance> Instance::Create(const std::string& storage_folder,
                                           const ParameterValues& params, uint32_t frames) {
  const Description& d = GetDescription();
  if (!d.ChunkSupported(frames)) {
    Log(TREL_LOG_ERROR, "unsupported frames per chunk: {}", frames);
    return nullptr;
  }
  std::unique_ptr<Instance> inst(new Instance());
  inst->channels_ = d.channels;
  inst->sample_rate_ = d.sample_rate;
  inst->frames_ = frames;
  inst->folder_ = storage_folder;
  inst->state_path_ = StatePath(storage_folder, params.Get("STATE_FILENAME"));
  inst->file_mode_ = !params.Get("FILE_MODE").empty();
  if (!storage_folder.empty() && !MakeFolders(storage_folder)) {
    Log(TREL_LOG_ERROR, "cannot create storage folder {}", storage_folder);
    return nullptr;
  }
  std::unique_ptr<presets::PresetStore> store =
      params.preset_manager
          ? presets::MakeHostStore(*params.preset_manager)
          : presets::MakeFileStore((storage_folder.empty() ? std::string(".") : storage_folder) +
                                   "/presets");
  inst->presets_ = std::make_unique<presets::Library>(std::move(store));

  // One chunk for all channels: 2 channels at 128 frames give 256 floats, and channel 1's planar
  // pointer starts at offset 128. The pointers never change afterwards.
  size_t samples = static_cast<size_t>(frames) * d.channels;
  inst->buffer_in_.assign(samples, 0.0f);
  inst->buffer_out_.assign(samples, 0.0f);
  inst->planar_in_.assign(samples, 0.0f);
  inst->planar_out_.assign(samples, 0.0f);
  for (uint32_t c = 0; c < d.channels; ++c) {
    inst->in_ptrs_.push_back(inst->planar_in_.data() + static_cast<size_t>(c) * frames);
    inst->out_ptrs_.push_back(inst->planar_out_.data() + static_cast<size_t>(c) * frames);
  }

  // Loaded before Init so the chain starts with the saved settings.
  inst->LoadState();
  inst->chain_.Init(d.channels, d.sample_rate, frames, inst->model_.settings);
  if (params.bus) {
    inst->bus_ = params.bus;
    inst->bus_slot_ = inst->bus_->Join();
    if (inst->bus_slot_ < 0)
      Log(TREL_LOG_WARN, "bus is full: instance runs without automatic mixing");
    inst->chain_.AttachBus(inst->bus_.get(), inst->bus_slot_);
  }
  Log(TREL_LOG_INFO, "instance started: {} ({} channels, {} frames per chunk, state {})",
      inst->model_.processor_name, d.channels, frames, inst->state_path_);
  return inst;
}

Instance::~Instance() {
  // The wait blocks only while a RunUpdate is still in its loop, and returns at once if none ever
  // started.
  StopUpdate();
  {
    std::unique_lock lock(update_mu_);
    update_cv_.wait(lock, [&] { return !running_; });
  }
  bool dirty;
  {
    std::lock_guard lock(update_mu_);
    dirty = dirty_;
  }
  // Catches changes committed after RunUpdate ended, or when it never ran.
  if (dirty && !file_mode_) SaveState();
  if (bus_) bus_->Leave(bus_slot_);
}

void Instance::LoadState() {
  auto text = ReadFile(state_path_);
  bool loaded_preset = false;
  if (text) {
    json j;
    ParseJsonText(*text, j);  // on a fault j stays null: defaults
    // A missing file, a parse fault or a non-object keeps the defaults; each key is read only when
    // present.
    if (!j.is_object()) {
      Log(TREL_LOG_ERROR, "state file {} is not valid JSON: defaults used", state_path_);
    } else {
      if (j.contains("processorname") && j["processorname"].is_string())
        model_.processor_name = j["processorname"].get<std::string>();
      if (j.contains("settings"))
        protocol::ApplySettingsJson(j["settings"], model_.settings, protocol::Scope::kAll, true);
      if (j.contains("preset")) {
        presets::Preset preset;
        // A null error text means the preset was read.
        if (!presets::PresetFromJson(j["preset"], preset)) {
          model_.preset = preset;
          loaded_preset = true;
        }
      }
      if (j.contains("accounts")) model_.accounts = protocol::Accounts::FromJson(j["accounts"]);
      Log(TREL_LOG_VERB, "state loaded from {}", state_path_);
    }
  }
  if (!loaded_preset) {
    if (const auto* factory = presets::FindFactory(presets::kDefaultPreset))
      ApplyPreset(presets::ToPreset(*factory));
  }
}

std::string Instance::StateJson() {
  json j;
  j["processorname"] = model_.processor_name;
  j["settings"] = protocol::SettingsToJson(model_.settings);
  j["preset"] = presets::PresetToJson(model_.preset);
  j["accounts"] = model_.accounts.ToJson();
  return j.dump(2);
}

int Instance::SaveState() {
  // The JSON is built under mu_ and written outside it, so a slow disk does not block control
  // threads. dirty_ is cleared before the write, so a Commit arriving during the write sets it
  // again and gets its own save; on failure dirty_ is set back so the update loop tries again.
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = StateJson();
  }
  {
    std::lock_guard lock(update_mu_);
    dirty_ = false;
  }
  if (!WriteFileAtomic(state_path_, text)) {
    Log(TREL_LOG_ERROR, "cannot write state file {}: {}", state_path_,
        std::generic_category().message(errno));
    std::lock_guard lock(update_mu_);
    dirty_ = true;
    return -1;
  }
  return 0;
}

void Instance::RunUpdate(uint32_t) {
  {
    std::lock_guard lock(update_mu_);
    if (running_ || stop_) return;
    running_ = true;
    ready_ = true;
  }
  update_cv_.notify_all();
  std::unique_lock lock(update_mu_);
  while (!stop_) {
    // Wakes each kUpdatePeriod or on a notify. The lock is dropped around the calls below because
    // SaveState takes update_mu_ itself.
    update_cv_.wait_for(lock, kUpdatePeriod);
    lock.unlock();
    ReportBadInput();
    lock.lock();
    // Saves only after changes have been quiet for kSaveDelay: a Commit at 0 ms and another at 300
    // ms move changed_at_ to 300 ms, so the save happens on the first wake at or after 800 ms.
    if (!dirty_ || std::chrono::steady_clock::now() - changed_at_ < kSaveDelay) continue;
    if (file_mode_) {
      // One log line per batch of changes. dirty_ stays set, so nothing is written in file mode
      // until SaveState is called.
      if (window_passed_ == changes_) continue;
      window_passed_ = changes_;
      // Said once per change, so that the host (and tests) can tell the
      // moment a save would have happened.
      lock.unlock();
      Log(TREL_LOG_VERB, "file mode: change kept until SaveState ({})", state_path_);
      lock.lock();
      continue;
    }
    lock.unlock();
    if (SaveState() == 0) Log(TREL_LOG_VERB, "state saved to {}", state_path_);
    lock.lock();
  }
  if (dirty_ && !file_mode_) {
    lock.unlock();
    SaveState();
    lock.lock();
  }
  running_ = false;
  lock.unlock();
  update_cv_.notify_all();
}

int Instance::WaitReady(uint32_t timeout_ms) {
  std::unique_lock lock(update_mu_);
  return update_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ready_; })
             ? 0
             : -1;
}

// The audio entry only counts bad input samples (it may not log); they are
// reported here, at most once per kBadInputReportPeriod.
void Instance::ReportBadInput() {
  uint64_t count = chain_.BadInputSamples();
  auto now = std::chrono::steady_clock::now();
  // Reports only new bad samples, and at most once per period: if 1500 were counted and 1000
  // already reported, the line says 500.
  if (count == bad_input_reported_ || now - bad_input_reported_at_ < kBadInputReportPeriod) return;
  Log(TREL_LOG_WARN, "input: {} bad samples (not finite or beyond +120 dBFS) played as silence",
      count - bad_input_reported_);
  bad_input_reported_ = count;
  bad_input_reported_at_ = now;
}

void Instance::StopUpdate() {
  {
    std::lock_guard lock(update_mu_);
    stop_ = true;
  }
  update_cv_.notify_all();
}

bool Instance::UpdateRunning() {
  std::lock_guard lock(update_mu_);
  return running_;
}

void Instance::SetMetadata(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  for (auto& [k, v] : metadata_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  metadata_.emplace_back(key, value);
}

std::vector<std::pair<std::string, std::string>> Instance::Metadata() {
  std::lock_guard lock(mu_);
  auto list = metadata_;
  list.emplace_back("version", kVersion);
  list.emplace_back("state_file", state_path_);
  list.emplace_back("file_mode", file_mode_ ? "1" : "0");
  list.emplace_back("bad_input_samples", std::to_string(chain_.BadInputSamples()));
  return list;
}

void Instance::PresetStoreChanged(const std::string& name, uint32_t kind) {
  std::lock_guard lock(mu_);
  // Bumps the generation that every library in this process shares, so each one rereads its store
  // on its next List.
  presets_->Invalidate();
  Log(TREL_LOG_VERB, "preset store changed: \"{}\" (kind {})", name, kind);
}

const dsp::MeterSnapshot& Instance::Meters() {
  // Fills the member snapshot; the reference stays valid only until the next call.
  chain_.ReadMeters(meters_);
  return meters_;
}

void Instance::Commit() {
  // The caller holds Lock(). The chain gets the settings now, and the file after the update loop's
  // delay.
  chain_.SetSettings(model_.settings);
  {
    std::lock_guard lock(update_mu_);
    dirty_ = true;
    ++changes_;
    changed_at_ = std::chrono::steady_clock::now();
  }
  update_cv_.notify_all();
}

void Instance::ApplyPreset(const presets::Preset& preset) {
  protocol::CopyPresetFields(preset.settings, model_.settings);
  model_.preset = preset;
}

}  // namespace haldrin
