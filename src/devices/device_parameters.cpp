/*
 * Moves device parameters between the device key, the channel's JSON and the defaults taken from
 * ProcessInfo. The registry form is one DWORD per button named "Display" plus its ID, plus four
 * named values. AutoRun is never stored in the key: it is read from and written to the
 * start-at-login entry.
 */
#include "devices/device_parameters.h"

#include <fmt/format.h>

#include "log/log.h"

namespace trel::devices {
namespace {

// The detailed line goes to the log; the caller gets a shorter message tied to
// kSaveParametersFailed.
Status Failed(std::string log_line, std::string error) {
  log::Level(log::kError, "{}", log_line);
  return Fail(Error(kSaveParametersFailed, std::move(error)));
}

bool ReadBool(const Json& j, std::string_view name, bool& out) {
  const Json* m = Member(j, name);
  // A missing or null member leaves `out` unchanged and still counts as success; only a
  // non-boolean value fails.
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

}  // namespace

Status DeviceParameters::Load(const registry::Key& key, const ProcessInfo& info) {
  // Only the buttons already in the record are read. The first value that cannot be read ends the
  // load with its error, and the fields set before it stay changed.
  for (ButtonsDisplay& b : DisplayButtons) {
    auto v = key.GetInteger("Display" + b.ID);
    if (!v) return Fail(v.error());
    b.Display = *v != 0;
  }
  auto port = key.GetInteger("WebHTTPPort");
  if (!port) return Fail(port.error());
  WebHTTPPort = static_cast<uint32_t>(*port);
  auto interface = key.GetString("WebHTTPInterface");
  if (!interface) return Fail(interface.error());
  WebHTTPInterface = *interface;
  auto allow = key.GetInteger("AllowPresetChange");
  if (!allow) return Fail(allow.error());
  AllowPresetChange = *allow != 0;
  auto enable = key.GetInteger("WebHTTPEnable");
  if (!enable) return Fail(enable.error());
  // Unlike the other flags, only exactly 1 enables the web server: a stored 2 reads as false,
  // while AllowPresetChange treats any non-zero value as true.
  WebHTTPEnable = *enable == 1;
  // The value comes from the start-at-login entry, not from the key.
  AutoRun = info.HasAutoRun();
  return Ok();
}

Status DeviceParameters::Save(const registry::Key& key, const ProcessInfo& info) const {
  for (const ButtonsDisplay& b : DisplayButtons) {
    if (auto s = key.SetDword("Display" + b.ID, b.Display ? 1 : 0); !s) {
      return Failed(
          fmt::format("Failed to Registry.SetStringValue Display{} ({})", b.ID, s.error()),
          fmt::format("Failed to save parameters Display{}", b.ID));
    }
  }
  if (auto s = key.SetDword("WebHTTPPort", WebHTTPPort); !s) {
    return Failed(
        fmt::format("Failed to Registry.SetDWordValue WebHttpPort {} ({})", WebHTTPPort, s.error()),
        "Failed to save parameters \"WebHTTPPort\"");
  }
  if (auto s = key.SetString("WebHTTPInterface", WebHTTPInterface); !s) {
    return Failed(fmt::format("Failed to Registry.SetStringValue WebHTTPInterface {} ({})",
                              WebHTTPInterface, s.error()),
                  "Failed to save parameters \"WebHTTPInterface\"");
  }
  if (auto s = key.SetDword("WebHTTPEnable", WebHTTPEnable ? 1 : 0); !s) {
    return Failed(fmt::format("Failed to Registry.SetDWordValue HTTPEnable {} ({})", WebHTTPEnable,
                              s.error()),
                  "Failed to save parameters \"WebHTTPEnable\"");
  }
  if (auto s = key.SetDword("AllowPresetChange", AllowPresetChange ? 1 : 0); !s) {
    return Failed(
        fmt::format("Failed to Registry.SetStringValue AllowPresetChange ({})", s.error()),
        "Failed to save parameters \"AllowPresetChange\"");
  }
  // The start-at-login entry changes only after every value was written. Its result is ignored, so
  // Save returns Ok even when this step fails.
  if (AutoRun) {
    (void)info.CreateAutorun();
  } else {
    (void)info.DeleteAutorun();
  }
  return Ok();
}

DeviceParameters DefaultDeviceParameters(const ProcessInfo& info) {
  DeviceParameters p;
  p.DisplayButtons = info.GetButtonsDisplay();
  p.WebHTTPPort = info.GetWebHTTPport();
  return p;
}

void to_json(Json& j, const DeviceParameters& v) {
  j = Json{{"DisplayButtons", v.DisplayButtons},       {"WebHTTPPort", v.WebHTTPPort},
           {"WebHTTPInterface", v.WebHTTPInterface},   {"WebHTTPEnable", v.WebHTTPEnable},
           {"AllowPresetChange", v.AllowPresetChange}, {"AutoRun", v.AutoRun}};
}

bool DecodeDeviceParameters(const Json& j, DeviceParameters& out) {
  if (!j.is_object()) return false;
  // The buttons are decoded into a temporary list and replace the old list only when every item is
  // an object with a text ID and a boolean or absent Display. A later failing member still leaves
  // this replacement in `out`.
  if (const Json* list = Member(j, "DisplayButtons"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    std::vector<ButtonsDisplay> buttons;
    for (const Json& item : *list) {
      ButtonsDisplay b;
      if (!item.is_object() || !ReadText(item, "ID", b.ID) || !ReadBool(item, "Display", b.Display))
        return false;
      buttons.push_back(b);
    }
    out.DisplayButtons = std::move(buttons);
  }
  if (const Json* m = Member(j, "WebHTTPPort"); m != nullptr && !m->is_null()) {
    // The port must be an unsigned JSON number that fits 32 bits, so -1 and 4294967296 are both
    // refused.
    if (!m->is_number_unsigned() || m->get<uint64_t>() > UINT32_MAX) return false;
    out.WebHTTPPort = m->get<uint32_t>();
  }
  // The `&&` chain evaluates in order, so the first failing member stops the rest and leaves the
  // members before it already written.
  return ReadText(j, "WebHTTPInterface", out.WebHTTPInterface) &&
         ReadBool(j, "WebHTTPEnable", out.WebHTTPEnable) &&
         ReadBool(j, "AllowPresetChange", out.AllowPresetChange) &&
         ReadBool(j, "AutoRun", out.AutoRun);
}

}  // namespace trel::devices
