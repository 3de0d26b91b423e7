// One possible instance of a device: its stored record (the instance key
// "INSTANCE#nnnn" below the device key), its open keys and its routing
// choices, and the copy shown to the user interface.
// Thread contract: owned by the device manager, used under its lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/winregistry/winregistry.h"
#include "platform/registry/registry.h"

namespace trel::devices {

using Json = nlohmann::ordered_json;

struct DeviceInstance {
  std::string UUID;  // new at each creation or read of the records
  uint32_t HttpPort = 0;
  registry::Key reg_key;
  registry::Key key_routing_input;
  registry::Key key_routing_output;
  int InputIdx = -1;
  std::vector<int> OutputsIdx;

  TREL_REGISTRY_RECORD(DeviceInstance, TREL_REG_FIELD(UUID).Tag("-"), TREL_REG_FIELD(HttpPort),
                       TREL_REG_FIELD(InputIdx).Tag("-"), TREL_REG_FIELD(OutputsIdx).Tag("-"))

  // The record to its key.
  winregistry::MapStatus Save() const;
  // The record from its key.
  winregistry::MapStatus Load();
  // Closes the instance key (the routing keys belong to the manager).
  void Close();
};

struct WebDeviceInstance {
  std::string UUID;
  uint32_t HttpPort = 0;
  int InputIdx = -1;
  std::vector<int> OutputsIdx;
};

WebDeviceInstance ToWeb(const DeviceInstance& d);
void to_json(Json& j, const WebDeviceInstance& v);

// "INSTANCE#%4.4d": records count from 1.
std::string InstanceKeyName(int number);

// A new random UUID in its text form.
std::string NewUUID();

}  // namespace trel::devices
