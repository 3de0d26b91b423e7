// The settings of one audio device, stored in its device key: the buttons
// shown to a user who is not logged in, whether such a user may change
// presets, the external web server's interface, port and switch, and the
// start at login (which mirrors the product's autostart entry).
// Thread contract: value type; Load and Save on the thread that holds the
// device manager's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "devices/json_members.h"
#include "devices/product_roles.h"
#include "platform/registry/registry.h"

namespace trel::devices {

inline constexpr Sentinel kSaveParametersFailed{"Failed to save parameters"};

struct DeviceParameters {
  std::vector<ButtonsDisplay> DisplayButtons;
  uint32_t WebHTTPPort = 0;
  std::string WebHTTPInterface;
  bool WebHTTPEnable = false;
  bool AllowPresetChange = false;
  bool AutoRun = false;

  // Reads the stored values into a record filled with the defaults (its
  // DisplayButtons decide which "Display" values are read); stops at the
  // first value that cannot be read and returns that error.
  Status Load(const registry::Key& key, const ProcessInfo& info);
  // Writes the record (logging and returning the first failure), then
  // creates or deletes the start-at-login entry.
  Status Save(const registry::Key& key, const ProcessInfo& info) const;

  bool operator==(const DeviceParameters&) const = default;
};

// The product's buttons all shown, its external port, the rest zero.
DeviceParameters DefaultDeviceParameters(const ProcessInfo& info);

void to_json(Json& j, const DeviceParameters& v);
// Lenient about member case, strict about types. False when a member has
// the wrong type.
bool DecodeDeviceParameters(const Json& j, DeviceParameters& out);

}  // namespace trel::devices
