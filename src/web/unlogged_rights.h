// What a user who is not logged in may send on the web-socket channel: the
// page shows such a user only the product buttons that the device's
// settings display, and the preset choice only when the device allows it;
// the channel holds the same line, so a script that skips the page gets no
// further.
//
// Allowed: "GetAllParameters", "GetCurrentDevice", "GetDeviceParameters",
// "GetSession", "LoadSession", "NewClient", "CloseClient", and
// "SendCommand" with an engine command that is a "get", "change" or
// "_info"; a "set" whose every value lies on a variable of a shown button
// (or is "presetinfo.name" while preset changes are allowed); a "load"
// while preset changes are allowed. Everything else is refused.
// Thread contract: pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trel::web {

inline constexpr Sentinel kNotAllowed{"not allowed for a user who is not logged in"};
inline constexpr Sentinel kCommandNotFound{"command not found"};

struct UnloggedRights {
  std::vector<std::string> settable_variables;  // dotted paths, "settings.general.mute"
  bool allow_preset_change = false;
};

// A product button and whether the device shows it.
struct ShownButton {
  std::string id;
  std::string variable;
  bool display = false;
};
UnloggedRights RightsOf(const std::vector<ShownButton>& buttons, bool allow_preset_change);

// The command's data as it may go on, or the refusal. For "SendCommand" the
// data and the engine command are written again from what was checked, so
// the handlers see exactly that and nothing a second reader might parse
// differently. Data that does not decode: "SendCommand: invalid data"; a
// command the channel does not offer: kCommandNotFound.
Result<std::string> CheckUnlogged(const std::string& command, const std::string& data,
                                  const UnloggedRights& rights);

}  // namespace trel::web
