/*
 * Saves and loads an instance record in its own registry key and builds the copy shown to the user
 * interface. Because of the field tags, only HttpPort is written or read. New UUIDs come from
 * libuuid's random generator.
 */
#include "devices/device_instance.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace trel::devices {

winregistry::MapStatus DeviceInstance::Save() const {
  // The empty path makes the instance's own key the target, so no subkey is created.
  return winregistry::Save(reg_key, "", *this);
}

winregistry::MapStatus DeviceInstance::Load() { return winregistry::Load(reg_key, "", *this); }

void DeviceInstance::Close() { reg_key.Close(); }

WebDeviceInstance ToWeb(const DeviceInstance& d) {
  return {d.UUID, d.HttpPort, d.InputIdx, d.OutputsIdx};
}

void to_json(Json& j, const WebDeviceInstance& v) {
  j = Json{{"UUID", v.UUID},
           {"HttpPort", v.HttpPort},
           {"InputIdx", v.InputIdx},
           {"OutputsIdx", v.OutputsIdx}};
}

std::string InstanceKeyName(int number) { return fmt::format("INSTANCE#{:04d}", number); }

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // The 36 characters of the lowercase text form plus the terminator.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace trel::devices
