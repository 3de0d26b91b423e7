// The roles through which the generic host sees the product record: its
// descriptive queries (ProcessInfo), the device lifecycle (ProcessDevice)
// and its own commands (ProcessJSONServer), with the record types of the
// instance panels.
// Thread contract: see each role.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace trel::process {
class ProcessCommandsClient;
}

namespace trel::devices {

using Json = nlohmann::ordered_json;

// A top indicator of an instance panel.
struct Top {
  std::string ID, Title, Type;
  bool Invert = false;
  std::string Variable, VariableShow;
};

// A vertical meter of an instance panel.
struct Vu {
  std::string Type, Variable, VariablePeak, VariableVu, VariableGate, VariableShow;
  int InValueWarnth = 0;
  std::string BypassVar;
  float Min = 0, Max = 0, Precision = 0, StepMinor = 0, StepMajor = 0;
  std::string Dims, Title;
};

// An on/off button under an instance panel.
struct Button {
  std::string ID, Title, Type, LabelOn, LabelOff;
  bool Invert = false;
  std::string Variable, VariableShow;
};

// Whether a button is shown to a user who is not logged in.
struct ButtonsDisplay {
  std::string ID;
  bool Display = false;
  bool operator==(const ButtonsDisplay&) const = default;
};

void to_json(Json& j, const Top& v);
void to_json(Json& j, const Vu& v);
void to_json(Json& j, const Button& v);
void to_json(Json& j, const ButtonsDisplay& v);
void from_json(const Json& j, ButtonsDisplay& v);

// Descriptive queries. Each call returns a fresh copy. Any thread.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual std::string GetShortName() const = 0;
  virtual std::string GetTitle() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetLongName() const = 0;
  virtual std::string GetVersion() const = 0;
  // The first instance's own port when records are first created.
  virtual uint32_t GetHTTPport() const = 0;
  // The default port of the external web server.
  virtual uint32_t GetWebHTTPport() const = 0;
  virtual std::vector<Top> GetTop() const = 0;
  virtual std::vector<Vu> GetVu() const = 0;
  virtual std::vector<Button> GetButton() const = 0;
  virtual std::vector<ButtonsDisplay> GetButtonsDisplay() const = 0;
  virtual std::string GetJSONVars() const = 0;
  // The start-at-login entry of the product and the current device.
  virtual bool HasAutoRun() const = 0;
  virtual Status CreateAutorun() const = 0;
  virtual Status DeleteAutorun() const = 0;
};

// Device lifecycle. InitDevice on the device loop's thread while a device
// is read or created; Start and Stop on the device loop's thread.
class ProcessDevice {
 public:
  virtual ~ProcessDevice() = default;
  // `key_device` stays owned by the device manager.
  virtual void InitDevice(const std::string& device_name, int used_instances,
                          const registry::Key& key_device) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The answer of a command handler: not handled (ask the next one), handled
// with a result or none, or an error.
struct AnalyzeResult {
  bool handled = false;
  std::optional<Json> value;
  std::optional<Error> error;
};

// Product commands on the web-socket channel. Connection threads.
class ProcessJSONServer {
 public:
  virtual ~ProcessJSONServer() = default;
  virtual AnalyzeResult AnalyzeJSON(process::ProcessCommandsClient& connection,
                                    const std::string& command, const std::string& data) = 0;
};

}  // namespace trel::devices
