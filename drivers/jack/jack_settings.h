// The JACK driver's settings: values of its own driver key,
// HKEY_LOCAL_MACHINE "software\asio\TREL JACK":
//   "ClientName"  REG_SZ     JACK client name (default "haldrin-trel")
//   "ServerName"  REG_SZ     JACK server to join (default: $JACK_DEFAULT_SERVER,
//                            else the default server)
//   "Inputs"      REG_DWORD  input ports (default 8, at most 256)
//   "Outputs"     REG_DWORD  output ports (default 8, at most 256)
//   "InputNames"  REG_MULTI_SZ  port names of the inputs (default capture_N)
//   "OutputNames" REG_MULTI_SZ  port names of the outputs (default playback_N)
//   "AutoConnect" REG_DWORD  1: connect to the system's physical ports on
//                            start (default 1)
// A missing or unusable value keeps its default.
// Thread contract: read on the host's control thread when the driver inits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel::jack {

inline constexpr const char* kSettingsKey = "software\\asio\\TREL JACK";
inline constexpr int32_t kMaxPorts = 256;
// A channel name must fit the interface's 32-byte field.
inline constexpr size_t kMaxPortName = 31;

struct JackSettings {
  std::string client_name = "haldrin-trel";
  std::string server_name;
  int32_t inputs = 8;
  int32_t outputs = 8;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  bool auto_connect = true;
};

// The settings as stored, or the defaults where nothing is stored.
JackSettings ReadJackSettings();

// The port names for `count` channels: the configured name where it is
// usable (not empty, at most 31 bytes, no ':' and not used by an earlier
// port), else "<prefix>_<n>" counting from 1.
std::vector<std::string> PortNames(const std::vector<std::string>& configured, int32_t count,
                                   const char* prefix);

}  // namespace trel::jack
