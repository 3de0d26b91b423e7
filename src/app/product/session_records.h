// The records of the per-device sessions: a session file's content, the
// list of known sessions the page shows, and the rules that turn a session's
// display name into its file name.
// Thread contract: value types and pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trel::app {

using Json = nlohmann::ordered_json;

inline constexpr Sentinel kSessionFileUnreadable{"session file unreadable"};

// A session known in the folder.
struct SessionEntry {
  std::string Name;      // display name
  std::string Filename;  // file name with ".json"
  bool operator==(const SessionEntry&) const = default;
};

// What one engine instance was doing when the session was saved.
struct SessionInstance {
  std::string Processor;
  std::string Preset;
  bool Mute = false;
  bool Operate = false;
  bool operator==(const SessionInstance&) const = default;
};

// A session file: index in Instances = engine instance number.
struct Session {
  std::string Name;
  std::vector<SessionInstance> Instances;
};

// "Saved", "NotSaved" or empty (an instance did not answer).
using SessionState = std::string;
inline constexpr const char* kStateSaved = "Saved";
inline constexpr const char* kStateNotSaved = "NotSaved";

// The session state shown to the page. A record without an Entry list at
// all differs from every current record (whose list may be empty, never
// absent): a connection starts with such a record so that its first poll
// always receives the current one.
struct SessionCurrent {
  std::string Current;  // file name of the current session, empty when none
  SessionState State;
  std::optional<std::vector<SessionEntry>> Entry;
  bool operator==(const SessionCurrent&) const = default;
};

// {"Current", "State", "Entry": [{"Name", "Filename"}...]} (Entry null when
// absent).
void to_json(Json& j, const SessionEntry& v);
void to_json(Json& j, const SessionCurrent& v);

// The file text: two-space indentation, "<", ">" and "&" written as
// \u003c, \u003e and \u0026.
std::string EncodeSessionFile(const Session& session);

// Reads a file text into `session`: members present replace its own (a
// present "Instances" replaces the whole list; each instance starts from
// defaults), others are kept; member names match without regard to case and
// unknown members are ignored. On failure `session` is unchanged. Error:
// kSessionFileUnreadable with what did not fit.
Status DecodeSessionFile(std::string_view text, Session& session);

// The display name made safe as a file name (without ".json"): every
// character a file name cannot hold (<>:"/\|?* and the control characters
// U+0000-U+001F and U+0080-U+009F) becomes "_"; a run of dots at the start
// becomes one "_"; runs of "_" become one; from a text of two characters or
// more one leading and one trailing "_" go; a reserved device name (con,
// prn, aux, nul, com0-9, lpt0-9, any case) gets a trailing "_"; the text is
// cut to 100 characters, and further (at a character boundary) to 200
// bytes, so that the file and its temporary companion fit the 255-byte
// limit of a Linux file name.
std::string SafeSessionName(std::string_view name);

}  // namespace trel::app
