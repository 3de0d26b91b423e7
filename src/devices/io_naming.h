// Channel groups and their naming files. A naming file groups the driver's
// channels into the units the user routes to instances and names each
// group; groups refer to channels by the driver's own channel names.
//
//   {
//     "Warning": "Only the Name fields are customizable, ...",
//     "Inputs": [{"Name": "Analog 1/2", "List": ["Analog 1", "Analog 2"]}],
//     "Outputs": [...]
//   }
//
// Thread contract: pure functions and value types, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trel::devices {

inline constexpr const char* kDefaultNaming = "default.json";
inline constexpr const char* kNamingWarning =
    "Only the Name fields are customizable, any other changes will prevent it from working!";

inline constexpr Sentinel kNamingUnreadable{"naming file unreadable"};

// One group: its display name, the driver channel names in channel order,
// and (not stored) the driver position of each name, -1 when none has it.
struct ioNaming {
  std::string Name;
  std::vector<std::string> List;
  std::vector<int> driverIndex;
};

struct driverIONaming {
  std::vector<ioNaming> Inputs;
  std::vector<ioNaming> Outputs;

  std::vector<std::string> getIOInputsName() const;
  std::vector<std::string> getIOOutputsName() const;
};

// The default name of a group: "Analog 1" and "Analog 2" give
// "Analog 1/2", "Left" and "Right" give "Left/Right".
std::string channel_names_join(const std::vector<std::string>& names);

// count / width groups of `width` names taken in order from `names`
// (stopping early at its end), each named by channel_names_join.
std::vector<ioNaming> DefaultGroups(const std::vector<std::string>& names, int count, int width);

// The file text: two-space indentation, no final line feed, <, > and &
// written as \u003c, \u003e and \u0026.
std::string EncodeNamingFile(const driverIONaming& naming);

// Reads a file text; member names match without regard to case, "Warning"
// is ignored. A group with more names than `input_width` (inputs) or
// `output_width` (outputs) makes the file unreadable: no routing could use
// it. Errors carry the decoder's text.
Result<driverIONaming> DecodeNamingFile(std::string_view text, int input_width, int output_width);

// Each group's driverIndex from the driver's channel names.
void ResolveDriverIndexes(std::vector<ioNaming>& groups, const std::vector<std::string>& names);

// Every character a file name cannot hold (<>:"/\|?* and control
// characters) replaced by "_".
std::string SafeFileName(std::string_view name);

// <config>/VELDOR/<safe product name>/Devices/<device>/In<p>Out<s>.
Result<std::string> NamingFolder(const std::string& productname, const std::string& device,
                                 int inputs, int outputs);

// The file name without its extension: the text before the last "." when
// that "." comes after any "/".
std::string NamingBaseName(std::string_view file);

}  // namespace trel::devices
