// The driver handle, its handle table and asioDriverMessage.
#include "audiohost/driver.h"

#include <fmt/format.h>

#include <cstdlib>
#include <unordered_map>

#include "audiohost/core.h"
#include "log/log.h"

namespace trel::audiohost {
namespace {

// Maps the 64-bit handle given to the core as owner to its Driver. A Driver
// leaves the table in Close, after FreeDriver, so no message for it can
// still arrive.
struct HandleTable {
  // Guards next and drivers; EnterHandle, RemoveHandle and asioDriverMessage each hold it, so a
  // lookup never races a removal.
  std::mutex mu;
  // Starts at 1 and only grows, so 0 stays free to mean no handle (IsOpen, Close), and a message
  // naming a removed handle finds nothing instead of a later Driver.
  uint64_t next = 1;
  std::unordered_map<uint64_t, Driver*> drivers;
};

// A function-local static: built on the first call, with initialisation made thread-safe by the
// language.
HandleTable& Table() {
  static HandleTable table;
  return table;
}

uint64_t EnterHandle(Driver* d) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mu);
  uint64_t h = t.next++;
  t.drivers[h] = d;
  return h;
}

void RemoveHandle(uint64_t h) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mu);
  t.drivers.erase(h);
}

// Asks name_of for indices 0 to count-1; a null text is skipped, so the result can be shorter than
// count and a name's position no longer matches its channel. Each text is copied and then released
// with std::free.
std::vector<std::string> Names(CDriver* c, int count, char* (*name_of)(CDriver*, int32_t)) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    if (char* text = name_of(c, i)) {
      names.emplace_back(text);
      std::free(text);
    }
  }
  return names;
}

// Driver messages come on the driver's thread, which must never wait for
// the console: the record goes through the queue (loading a driver turns
// queued mode on), and a full queue drops it and counts it.
void LogFromDriverThread(int severity, std::string_view text) {
  (void)log::WriteQueued(severity, text);
}

}  // namespace

Error MakeAsioError(AsioError code) {
  return Error(kAsioError, fmt::format("ASIO error {} (0x{:x})", code, code), code);
}

Status CheckAsio(int32_t code) {
  if (code == kAseOk || code == kAseSuccess) return Ok();
  return Fail(MakeAsioError(code));
}

// Same pattern as Names, over the installed drivers.
std::vector<std::string> DeviceList() {
  std::vector<std::string> names;
  int32_t count = GetDeviceCount();
  for (int32_t i = 0; i < count; ++i) {
    if (char* text = GetDeviceName(i)) {
      names.emplace_back(text);
      std::free(text);
    }
  }
  return names;
}

Status Driver::Load(std::string_view name, void* window, trel_pl_ProcessAudio_Planar_fn process,
                    trel_pl_AudioConvertFrom_fn from, trel_pl_AudioConvertTo_fn to) {
  Close();  // a second Load replaces the first driver instead of leaking it
  // The handle is entered before LoadDriver, which receives it as owner, so a message the driver
  // sends while loading already finds this Driver.
  handle_ = EnterHandle(this);
  std::string text(name);
  c_ = LoadDriver(text.c_str(), window, handle_, process, from, to);
  if (c_ == nullptr) {
    // Close here also removes the handle entered above; the signals from any earlier Load are left
    // untouched.
    Close();
    return Fail(Error(kLoadDriverFailed, fmt::format("LoadDriver '{}' failed", text)));
  }
  {
    // Held because RequestReset, Reset and DoUpdateRouting touch these members from other threads,
    // including the driver's thread.
    std::lock_guard lock(reset_mu_);
    reset_ = std::make_shared<Latch>();
    reset_closed_ = false;
    do_update_routing_ = std::make_shared<Rendezvous<std::string>>();
  }
  // Checked after the signals are renewed, so a failure here leaves fresh, unclosed signals
  // behind.
  if (auto status = CheckAsio(GetError(c_)); !status) {
    Close();
    return status;
  }
  return Ok();
}

// The driver is freed before its handle leaves the table, so messages sent while FreeDriver runs
// still reach this Driver.
void Driver::Close() {
  if (c_ != nullptr) {
    FreeDriver(c_);
    c_ = nullptr;
  }
  if (handle_ != 0) {
    RemoveHandle(handle_);
    handle_ = 0;
  }
}

Status Driver::Configure(uint32_t rate, uint32_t instance_inputs, uint32_t instance_outputs) {
  return CheckAsio(ConfigureDriver(c_, rate, static_cast<int32_t>(instance_inputs),
                                   static_cast<int32_t>(instance_outputs)));
}

Status Driver::ControlPanel() {
  if (audiohost::ControlPanel(c_) != 0) return Fail(kControlPanelFailed);
  return Ok();
}

int Driver::ChannelIn() const { return GetChannelIn(c_); }
int Driver::ChannelOut() const { return GetChannelOut(c_); }
int Driver::GetSize() const { return audiohost::GetSize(c_); }
int Driver::GetInstanceCount() const { return audiohost::GetInstanceCount(c_); }
int Driver::GetInstanceChannelIn() const { return audiohost::GetInstanceChannelIn(c_); }
int Driver::GetInstanceChannelOut() const { return audiohost::GetInstanceChannelOut(c_); }

std::vector<std::string> Driver::GetInputsName() const {
  return Names(c_, ChannelIn(), &GetInputName);
}
std::vector<std::string> Driver::GetOutputsName() const {
  return Names(c_, ChannelOut(), &GetOutputName);
}

void Driver::AddInstance(trel_instance* instance) { audiohost::AddInstance(c_, instance); }

int Driver::GetInputRouting(int instance, int channel) const {
  return audiohost::GetInputRouting(c_, instance, channel);
}

// The core returns a flat instance-output index; with 2 outputs per instance, 5 gives (2, 1). The
// check on r also keeps the division off zero.
std::pair<int, int> Driver::GetOutputRouting(int output) const {
  int v = audiohost::GetOutputRouting(c_, output);
  int r = GetInstanceChannelOut();
  if (v < 0 || r <= 0) return {-1, -1};
  return {v / r, v % r};
}

Status Driver::ChangeInput(int instance, int channel, int input) {
  return CheckAsio(audiohost::ChangeInput(c_, instance, channel, input));
}

Status Driver::ChangeOutput(int output, int instance, int channel) {
  return CheckAsio(audiohost::ChangeOutput(c_, output, instance, static_cast<uint32_t>(channel)));
}

void Driver::UpdateRouting() { audiohost::UpdateRouting(c_); }

Status Driver::Start(uint32_t chunk_frames) { return CheckAsio(StartDriver(c_, chunk_frames)); }

StatsMs Driver::GetComputeStats_ms() const { return audiohost::GetComputeStats_ms(c_); }
StatsMs Driver::GetSwitchStats_ms() const { return audiohost::GetSwitchStats_ms(c_); }
void Driver::ResetStats() { audiohost::ResetStats(c_); }

// reset_closed_ turns later calls into no-ops until the next Load; before the first Load reset_ is
// null and nothing happens.
void Driver::RequestReset() {
  std::lock_guard lock(reset_mu_);
  if (reset_ && !reset_closed_) {
    reset_->Close();
    reset_closed_ = true;
  }
}

// Returns a shared copy, so a caller can keep waiting on this latch after a later Load has
// replaced it.
std::shared_ptr<Latch> Driver::Reset() const {
  std::lock_guard lock(reset_mu_);
  return reset_;
}

std::shared_ptr<Rendezvous<std::string>> Driver::DoUpdateRouting() const {
  std::lock_guard lock(reset_mu_);
  return do_update_routing_;
}

}  // namespace trel::audiohost

// The table lock is held through the whole switch, so the Driver cannot leave the table while
// RequestReset runs on it. An unknown owner still logs; unknown types are ignored.
extern "C" __attribute__((visibility("default"))) void asioDriverMessage(uint64_t owner,
                                                                         int64_t type) {
  using namespace trel;
  auto& table = audiohost::Table();
  std::lock_guard lock(table.mu);
  auto it = table.drivers.find(owner);
  audiohost::Driver* driver = it == table.drivers.end() ? nullptr : it->second;
  switch (type) {
    // Only the reset message reaches the Driver; the other three types are logged and nothing
    // more.
    case 0:
      audiohost::LogFromDriverThread(log::kWarn, "ASIO Reset requested");
      if (driver != nullptr) driver->RequestReset();
      break;
    case 1:
      audiohost::LogFromDriverThread(log::kWarn, "ASIO Resync detected");
      break;
    case 2:
      audiohost::LogFromDriverThread(log::kWarn, "ASIO Latency changed detected");
      break;
    case 3:
      audiohost::LogFromDriverThread(log::kError, "ASIO overload detected");
      break;
    default:
      break;
  }
}
