// Reads the JACK driver's settings from its registry key.
// Control thread.
#include <algorithm>

#include "jack_settings.h"
#include "platform/registry/registry.h"

namespace trel::jack {
namespace {

// A missing value keeps the fallback. Larger counts are clamped, so 1000 becomes 256, while 0
// stays 0.
int32_t PortCount(const registry::Key& key, const char* name, int32_t fallback) {
  auto v = key.GetInteger(name);
  if (!v) return fallback;
  return static_cast<int32_t>(std::min<uint64_t>(*v, static_cast<uint64_t>(kMaxPorts)));
}

}  // namespace

JackSettings ReadJackSettings() {
  JackSettings s;
  // If the key cannot be opened, every default stands.
  auto key = registry::Key::Open(registry::Hive::kLocalMachine, kSettingsKey, registry::kRead);
  if (!key) return s;
  // An empty ClientName is ignored, but an empty ServerName is kept, and Init then uses the
  // default server.
  if (auto v = key->GetString("ClientName"); v && !v->empty()) s.client_name = *v;
  if (auto v = key->GetString("ServerName")) s.server_name = *v;
  s.inputs = PortCount(*key, "Inputs", s.inputs);
  s.outputs = PortCount(*key, "Outputs", s.outputs);
  if (auto v = key->GetStrings("InputNames")) s.input_names = *v;
  if (auto v = key->GetStrings("OutputNames")) s.output_names = *v;
  // Any nonzero value turns auto-connection on.
  if (auto v = key->GetInteger("AutoConnect")) s.auto_connect = *v != 0;
  return s;
}

}  // namespace trel::jack
