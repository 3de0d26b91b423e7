/*
 * Converts session records to and from JSON and turns a display name into a file-name stem.
 * Decoding parses leniently, reads each member through ReadText, ReadBool and ReadInstance into a
 * copy, and commits the copy only when every member fits. SafeSessionName first splits the name
 * into UTF-8 characters with CharLength, then runs its passes over that character list, so no pass
 * ever cuts a multi-byte character.
 */
#include "app/product/session_records.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "devices/json_members.h"

namespace trel::app {
namespace {

using devices::Member;

// Every read failure goes through here, so all carry kSessionFileUnreadable with a text naming
// what did not fit.
Status Unreadable(std::string text) { return Fail(Error(kSessionFileUnreadable, std::move(text))); }

// A text member: absent or null keeps `out`.
Status ReadText(const Json& object, std::string_view name, std::string& out) {
  const Json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Unreadable(fmt::format("{} is not a text", name));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view name, bool& out) {
  const Json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Unreadable(fmt::format("{} is not a boolean", name));
  out = v->get<bool>();
  return Ok();
}

Status ReadInstance(const Json& item, SessionInstance& out) {
  // A null entry in the list is accepted and becomes a default instance (empty texts, both flags
  // false) in DecodeSessionFile.
  if (item.is_null()) return Ok();
  if (!item.is_object()) return Unreadable("an instance is not an object");
  if (auto s = ReadText(item, "Processor", out.Processor); !s) return s;
  if (auto s = ReadText(item, "Preset", out.Preset); !s) return s;
  if (auto s = ReadBool(item, "Mute", out.Mute); !s) return s;
  return ReadBool(item, "Operate", out.Operate);
}

// One character of a UTF-8 text: its bytes. A byte that does not begin a
// well-formed sequence is a character of its own.
size_t CharLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t n = 1;
  // UTF-8 lead bytes: F0-F4 start four bytes, E0-EF three, C2-DF two; ASCII, C0, C1 and
  // continuation bytes 80-BF stay single.
  if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  }
  // F5 and above, or a sequence cut off by the end of the text, count as one byte; e.g. a lone E2
  // at the end gives 1.
  if (lead >= 0xF5 || at + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    // Each following byte must be a continuation byte (10xxxxxx); otherwise only the lead is taken
    // and the next bytes are examined as characters of their own.
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool Forbidden(std::string_view ch) {
  if (ch.size() == 1) {
    const auto c = static_cast<unsigned char>(ch[0]);
    return c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch[0]) != std::string_view::npos;
  }
  // U+0080 to U+009F: C2 80 to C2 9F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 &&
         static_cast<unsigned char>(ch[1]) <= 0x9F;
}

bool Reserved(const std::vector<std::string>& chars) {
  std::string lower;
  for (const std::string& ch : chars) {
    // Any multi-byte character rules out a reserved name.
    if (ch.size() != 1) return false;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch[0])));
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         std::isdigit(static_cast<unsigned char>(lower[3])) != 0;
}

}  // namespace

void to_json(Json& j, const SessionEntry& v) {
  j = Json{{"Name", v.Name}, {"Filename", v.Filename}};
}

void to_json(Json& j, const SessionCurrent& v) {
  j = Json{{"Current", v.Current}, {"State", v.State}, {"Entry", nullptr}};
  if (v.Entry) j["Entry"] = *v.Entry;
}

std::string EncodeSessionFile(const Session& session) {
  Json instances = Json::array();
  for (const SessionInstance& i : session.Instances) {
    instances.push_back(Json{{"Processor", i.Processor},
                             {"Preset", i.Preset},
                             {"Mute", i.Mute},
                             {"Operate", i.Operate}});
  }
  Json file = Json{{"Name", session.Name}, {"Instances", std::move(instances)}};
  // With ensure_ascii off, non-ASCII text is written as UTF-8; invalid UTF-8 in a name is replaced
  // by U+FFFD instead of throwing.
  std::string text = file.dump(2, ' ', false, Json::error_handler_t::replace);
  return EscapeJsonForHtml(std::move(text));
}

Status DecodeSessionFile(std::string_view text, Session& session) {
  // Parsing without exceptions marks bad input as discarded; a text of just null is accepted and
  // leaves the session untouched.
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return Unreadable("invalid JSON");
  if (file.is_null()) return Ok();
  if (!file.is_object()) return Unreadable("not a JSON object");
  // Reading into a copy is what keeps `session` unchanged when a later member fails.
  Session read = session;
  if (auto s = ReadText(file, "Name", read.Name); !s) return s;
  if (const Json* list = Member(file, "Instances"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Unreadable("Instances is not a list");
    read.Instances.clear();
    for (const Json& item : *list) {
      SessionInstance instance;
      if (auto s = ReadInstance(item, instance); !s) return s;
      read.Instances.push_back(std::move(instance));
    }
  }
  session = std::move(read);
  return Ok();
}

std::string SafeSessionName(std::string_view name) {
  std::vector<std::string> chars;
  for (size_t at = 0; at < name.size();) {
    const size_t n = CharLength(name, at);
    std::string ch(name.substr(at, n));
    chars.push_back(Forbidden(ch) ? "_" : std::move(ch));
    at += n;
  }
  // E.g. "..a/b" is _ a _ b after this step (the slash was already replaced), and the later passes
  // give "a_b".
  size_t dots = 0;
  while (dots < chars.size() && chars[dots] == ".") ++dots;
  if (dots > 0) {
    chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(dots));
    chars.insert(chars.begin(), "_");
  }
  std::vector<std::string> single;
  for (std::string& ch : chars) {
    if (ch == "_" && !single.empty() && single.back() == "_") continue;
    single.push_back(std::move(ch));
  }
  // The size check keeps a lone "_" (from "?" or "..."), so the result is empty only for an empty
  // input.
  if (single.size() >= 2) {
    if (single.front() == "_") single.erase(single.begin());
    if (single.back() == "_") single.pop_back();
  }
  // This runs after the trims, so the appended "_" survives: "CON" gives "CON_".
  if (Reserved(single)) single.emplace_back("_");
  constexpr size_t kMaxChars = 100;
  constexpr size_t kMaxBytes = 200;
  std::string out;
  for (size_t i = 0; i < single.size() && i < kMaxChars; ++i) {
    // Stops before a character that would pass 200 bytes, so no character is split; 100 three-byte
    // characters keep only the first 66 (198 bytes).
    if (out.size() + single[i].size() > kMaxBytes) break;
    out += single[i];
  }
  return out;
}

}  // namespace trel::app
