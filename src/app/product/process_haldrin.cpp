/*
 * Implements the descriptive and device side of Process_Haldrin. Names come from the main
 * process's name in upper case, and the panel layout comes from fixed tables. A nested JSON
 * template is built from dotted variable paths. The start-at-login entry is named after the title
 * and the current device. Device fields sit under `mutex`: InitDevice records the device, tells
 * the listener and rebuilds the session list through initSession, while Start and Stop flip
 * device_loaded, which the session operations check before doing anything.
 */
#include "app/product/process_haldrin.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "process/procloader/process.h"

namespace trel::app {

std::string getAutorunName(std::string_view name, std::string_view device) {
  // Compiled once, on first use; every run of other characters becomes one "_", so name "A (B)"
  // with device "C" gives "A (B) C" and then "A_B_C".
  static const std::regex kOther("[^a-zA-Z0-9_]+");
  std::string text = std::string(name) + " " + std::string(device);
  return std::regex_replace(text, kOther, "_");
}

Process_Haldrin::Process_Haldrin(devices::MainProcess& main, config::Autorun run)
    : MainProcess(main), autorun(std::move(run)) {}

std::string Process_Haldrin::GetShortName() const {
  std::string name = MainProcess.Process().GetName();
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string Process_Haldrin::GetTitle() const {
  return "VELDOR " + GetShortName() + " (Asio Mode)";
}

std::string Process_Haldrin::GetLongName() const {
  return "VELDOR " + GetShortName() + " Quennet (Asio Mode)";
}

std::vector<devices::Top> Process_Haldrin::GetTop() const {
  // The "mute" and "operate" entries read the same variables as the buttons in GetButton.
  return {
      {"mute", "Mute", "boolean", false, "settings.general.mute", ""},
      {"operate", "By-Pass", "boolean", true, "settings.general.operate", ""},
      {"domnateit", "Dominate-it", "dominate", false, "vu.in.dominate", "vu.in.dominate_bus"},
  };
}

std::vector<devices::Vu> Process_Haldrin::GetVu() const {
  // Type, Variable, VariablePeak, VariableVu, VariableGate, VariableShow,
  // InValueWarnth, BypassVar, Min, Max, Precision, StepMinor, StepMajor,
  // Dims, Title.
  return {
      {"", "vu.in.vu.pk", "vu.in.vu.hold", "vu.in.vu.vu", "", "", -12, "", -60, 0, 1, 15, 30, "",
       "Input"},
      {"att", "vu.deesser.gain.pk", "vu.deesser.gain.hold", "", "", "", 0, "vu.deesser.vu_on", -24,
       0, 1, 6, 12, "", "De-Esser"},
      {"att", "vu.bandgate.gain.pk", "vu.bandgate.gain.hold", "", "vu.bandgate.gated", "", 0,
       "vu.bandgate.vu_on", -60, 0, 1, 10, 20, "L|M|H", "3B Noise Gate"},
      {"att", "vu.bandprocess.gain.pk", "vu.bandprocess.gain.hold", "", "", "", 0,
       "vu.bandprocess.vu_on", -15, 0, 1, 2.5f, 5, "L|M|H", "3B Process"},
      {"att", "vu.limiter.gain.pk", "vu.limiter.gain.hold", "", "", "", 0, "", -15, 0, 1, 2.5f, 5,
       "", "Limiter"},
      {"", "vu.out.vu.pk", "vu.out.vu.hold", "vu.out.vu.vu", "", "", 0, "", -60, 0, 1, 15, 30, "",
       "Output"},
  };
}

std::vector<devices::Button> Process_Haldrin::GetButton() const {
  return {
      {"mute", "Mute", "", "Mute", "Mute", false, "settings.general.mute", ""},
      {"operate", "Operate", "", "Operate", "BYPASS", true, "settings.general.operate", ""},
  };
}

std::vector<devices::ButtonsDisplay> Process_Haldrin::GetButtonsDisplay() const {
  // Each button id that GetButton returns is listed here with true.
  return {{"mute", true}, {"operate", true}};
}

std::string Process_Haldrin::GetJSONVars() const {
  Json vars = Json::object();
  for (const char* path : {
           "processorname",
           "settings.general.mute",
           "settings.general.operate",
           "presetlist",
           "presetinfo.name",
           "status.preset_changed",
           "vu.in.dominate",
           "vu.in.dominate_bus",
           "vu.in.vu.pk",
           "vu.in.vu.hold",
           "vu.in.vu.vu",
           "vu.deesser.vu_on",
           "vu.deesser.gain.pk",
           "vu.deesser.gain.hold",
           "vu.bandgate.vu_on",
           "vu.bandgate.gain.pk",
           "vu.bandgate.gain.hold",
           "vu.bandprocess.vu_on",
           "vu.bandprocess.gain.pk",
           "vu.bandprocess.gain.hold",
           "vu.limiter.gain.pk",
           "vu.limiter.gain.hold",
           "vu.out.vu.pk",
           "vu.out.vu.hold",
           "vu.out.vu.vu",
       }) {
    // Each dotted path becomes a JSON pointer, "vu.in.vu.pk" giving "/vu/in/vu/pk"; assigning
    // through it creates the nested objects, so the result is a tree with null leaves such as
    // {"vu":{"in":{"vu":{"pk":null,...}}}}.
    vars[Json::json_pointer("/" + std::regex_replace(std::string(path), std::regex("\\."), "/"))] =
        nullptr;
  }
  // Pretty-printed with an indent of four spaces.
  return vars.dump(4);
}

bool Process_Haldrin::HasAutoRun() const {
  // The entry name includes the current device, so each device has an entry of its own.
  return autorun.HasAutoRun(getAutorunName(GetName(), DeviceName()));
}

Status Process_Haldrin::CreateAutorun() const {
  // The device is read once so that the entry name and the device argument agree even if
  // InitDevice changes the device between the two uses.
  const std::string device = DeviceName();
  return autorun.CreateAutorun(getAutorunName(GetName(), device), device);
}

Status Process_Haldrin::DeleteAutorun() const {
  return autorun.DeleteAutorun(getAutorunName(GetName(), DeviceName()));
}

void Process_Haldrin::InitDevice(const std::string& device_name, int used_instances,
                                 const registry::Key& device_key) {
  {
    // The three device fields change together under the lock; device_loaded falls to false, so the
    // session operations do nothing until Start.
    std::lock_guard lock(mutex);
    devicename = device_name;
    usedinst = used_instances;
    key_device = device_key;
    device_loaded = false;
  }
  // The listener runs outside the lock, on InitDevice's thread.
  if (device_listener) device_listener(device_name);
  // Called after the lock is released because initSession takes session_mutex before `mutex`;
  // calling it inside this block would reverse that order.
  initSession();
}

void Process_Haldrin::SetDeviceListener(std::function<void(const std::string&)> listener) {
  device_listener = std::move(listener);
}

void Process_Haldrin::Start() {
  std::lock_guard lock(mutex);
  device_loaded = true;
}

void Process_Haldrin::Stop() {
  std::lock_guard lock(mutex);
  device_loaded = false;
}

bool Process_Haldrin::isDeviceLoaded() const {
  std::lock_guard lock(mutex);
  return device_loaded;
}

std::shared_ptr<Process_HaldrinConnection> Process_Haldrin::CreateProcessConnection() const {
  // Each call gives a new connection whose last-received record starts empty; AnalyzeJSON accepts
  // only connections of this type.
  return std::make_shared<Process_HaldrinConnection>();
}

void Process_Haldrin::InitWebView(devices::WebView* w) {
  std::lock_guard lock(mutex);
  webview = w;
}

std::string Process_Haldrin::DeviceName() const {
  std::lock_guard lock(mutex);
  return devicename;
}

int Process_Haldrin::UsedInstances() const {
  std::lock_guard lock(mutex);
  return usedinst;
}

}  // namespace trel::app
