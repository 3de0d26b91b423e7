/*
 * Turns channel names into named groups and back. DefaultGroups builds groups from the driver's
 * names, EncodeNamingFile writes them as JSON, and DecodeNamingFile reads them back, checking each
 * group against an instance's channel width. Stored groups carry only names, so after decoding,
 * ResolveDriverIndexes must map each channel name to a driver position before driverIndex is used.
 * The remaining helpers derive the folder and base names for these files.
 */
#include "devices/io_naming.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "devices/json_members.h"
#include "platform/paths/paths.h"

namespace trel::devices {
namespace {

std::vector<std::string> Names(const std::vector<ioNaming>& groups) {
  std::vector<std::string> names;
  names.reserve(groups.size());
  for (const ioNaming& g : groups) names.push_back(g.Name);
  return names;
}

// Keeps empty parts: "a  b" gives "a", "", "b", and an empty text gives one empty part. When find
// returns npos, substr takes the rest of the text and the loop ends.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The longest proper word prefix of the first name ("Mic In " of
// "Mic In L") with which every other name begins; empty when none.
std::string CommonPrefix(const std::vector<std::string>& names) {
  // Needs a non-empty list. The loop tries the longest prefix first, with w counting the words
  // kept. A one-word first name skips the loop and returns "".
  std::vector<std::string> words = Split(names.front(), ' ');
  for (size_t w = words.size() - 1; w >= 1; --w) {
    std::string prefix;
    for (size_t i = 0; i < w; ++i) prefix += words[i] + " ";
    bool all = true;
    for (size_t i = 1; i < names.size() && all; ++i) all = names[i].starts_with(prefix);
    if (all) return prefix;
  }
  return "";
}

Json EncodeGroups(const std::vector<ioNaming>& groups) {
  Json list = Json::array();
  for (const ioNaming& g : groups) list.push_back(Json{{"Name", g.Name}, {"List", g.List}});
  return list;
}

Status DecodeGroups(const Json& file, std::string_view member, int width,
                    std::vector<ioNaming>& out) {
  // A missing or null member adds no groups and is no error.
  const Json* list = Member(file, member);
  if (list == nullptr || list->is_null()) return Ok();
  if (!list->is_array())
    return Fail(Error(kNamingUnreadable, fmt::format("{}: not a list", member)));
  for (const Json& item : *list) {
    // A null group becomes an empty group, which keeps later groups at their positions in the
    // file.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return Fail(Error(kNamingUnreadable, fmt::format("{}: a group is not an object", member)));
    }
    ioNaming group;
    // A missing or null Name stays empty; only a non-text Name fails.
    if (!ReadText(item, "Name", group.Name)) {
      return Fail(Error(kNamingUnreadable, fmt::format("{}: a Name is not a text", member)));
    }
    if (const Json* names = Member(item, "List"); names != nullptr && !names->is_null()) {
      if (!names->is_array()) {
        return Fail(Error(kNamingUnreadable, fmt::format("{}: a List is not a list", member)));
      }
      for (const Json& n : *names) {
        if (!n.is_string() && !n.is_null()) {
          return Fail(Error(kNamingUnreadable, fmt::format("{}: a channel is not a text", member)));
        }
        // A null channel becomes an empty name, which ResolveDriverIndexes maps to -1 unless a
        // driver channel has an empty name.
        group.List.push_back(n.is_string() ? n.get<std::string>() : "");
      }
    }
    // Example: with width 2, a List of three channels fails. Groups already decoded stay in `out`.
    if (static_cast<int>(group.List.size()) > width) {
      return Fail(Error(kNamingUnreadable,
                        fmt::format("{} group \"{}\" has {} channels, an instance has {}", member,
                                    group.Name, group.List.size(), width)));
    }
    out.push_back(std::move(group));
  }
  return Ok();
}

}  // namespace

std::vector<std::string> driverIONaming::getIOInputsName() const { return Names(Inputs); }
std::vector<std::string> driverIONaming::getIOOutputsName() const { return Names(Outputs); }

std::string channel_names_join(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // A single name is its own group name. From two names on, each name after the first loses the
  // shared word prefix: "Analog 1" and "Analog 2" share "Analog ", giving "Analog 1/2".
  if (names.size() == 1) return names.front();
  std::string prefix = CommonPrefix(names);
  std::string joined = names.front();
  for (size_t i = 1; i < names.size(); ++i) {
    joined += "/";
    joined += prefix.empty() ? names[i] : names[i].substr(prefix.size());
  }
  return joined;
}

std::vector<ioNaming> DefaultGroups(const std::vector<std::string>& names, int count, int width) {
  std::vector<ioNaming> groups;
  // Guards the division below; a non-positive width gives no groups.
  if (width <= 0) return groups;
  // Integer division drops a partial group: count 7 and width 2 give 3 groups, channels 0-1, 2-3
  // and 4-5. If `names` is shorter than that, the last groups are short or empty, and an empty
  // group is named "".
  for (int i = 0; i < count / width; ++i) {
    ioNaming g;
    for (int k = i * width; k < i * width + width && k < static_cast<int>(names.size()); ++k) {
      g.List.push_back(names[static_cast<size_t>(k)]);
      g.driverIndex.push_back(k);
    }
    g.Name = channel_names_join(g.List);
    groups.push_back(std::move(g));
  }
  return groups;
}

std::string EncodeNamingFile(const driverIONaming& naming) {
  Json file = Json{{"Warning", kNamingWarning},
                   {"Inputs", EncodeGroups(naming.Inputs)},
                   {"Outputs", EncodeGroups(naming.Outputs)}};
  // Indents by two spaces, keeps non-ASCII text as is, and replaces invalid UTF-8 with U+FFFD
  // instead of throwing. driverIndex is not written.
  std::string text = file.dump(2, ' ', false, Json::error_handler_t::replace);
  return EscapeJsonForHtml(std::move(text));
}

Result<driverIONaming> DecodeNamingFile(std::string_view text, int input_width, int output_width) {
  // Parsing without exceptions yields a discarded value on bad JSON. Inputs are decoded before
  // Outputs, and the first error is returned.
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return Fail(Error(kNamingUnreadable, "invalid JSON"));
  if (!file.is_object()) return Fail(Error(kNamingUnreadable, "not a JSON object"));
  driverIONaming naming;
  if (auto s = DecodeGroups(file, "Inputs", input_width, naming.Inputs); !s) return Fail(s.error());
  if (auto s = DecodeGroups(file, "Outputs", output_width, naming.Outputs); !s) {
    return Fail(s.error());
  }
  return naming;
}

void ResolveDriverIndexes(std::vector<ioNaming>& groups, const std::vector<std::string>& names) {
  for (ioNaming& g : groups) {
    // Cleared first so that repeated calls do not append to old positions. A name the driver lists
    // twice resolves to its first position.
    g.driverIndex.clear();
    for (const std::string& channel : g.List) {
      int found = -1;
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == channel) {
          found = static_cast<int>(i);
          break;
        }
      }
      g.driverIndex.push_back(found);
    }
  }
}

std::string SafeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // The unsigned comparison keeps bytes of 128 and up, as in UTF-8 text.
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return out;
}

Result<std::string> NamingFolder(const std::string& productname, const std::string& device,
                                 int inputs, int outputs) {
  auto config = paths::UserConfigDir();
  if (!config) return Fail(config.error());
  // Example: 8 inputs and 2 outputs end the path in "In8Out2".
  return fmt::format("{}/VELDOR/{}/Devices/{}/In{}Out{}", *config, SafeFileName(productname),
                     device, inputs, outputs);
}

std::string NamingBaseName(std::string_view file) {
  size_t dot = file.rfind('.');
  size_t slash = file.rfind('/');
  // Only "/" counts as a separator: "dir.v2/file" stays whole, "a/b.json" gives "a/b", and
  // "x.tar.gz" gives "x.tar".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(file);
  }
  return std::string(file.substr(0, dot));
}

}  // namespace trel::devices
