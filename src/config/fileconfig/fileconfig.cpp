/*
 * Keeps the window layouts of the "admin" and "live" accounts plus the theme in a JSON file under
 * the user config folder, with all state guarded by mu_. Initialize resets the layouts, loads the
 * JSON file, or on first run imports the older INI file, deletes it and saves JSON.
 * HandleWindowSizePos attaches a window whose size, position and maximize reports update the
 * current account's layout. UpdateLogInOut switches accounts while lockcfg_ makes those reports
 * ignored, then applies the new layout and saves. Load decodes leniently through Decoder, and Save
 * writes a temporary file and renames it over the old one.
 */
#include "config/fileconfig/fileconfig.h"

#include <fmt/format.h>
#include <ini.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "platform/paths/paths.h"

namespace trel::config {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Error LoadError(const Sentinel& kind, int code, std::string_view cause) {
  // The message reads "status N: err cause", and the code is kept in the Error as well.
  return Error(kind, fmt::format("status {}: err {}", code, cause), code);
}

// Only ASCII letters are folded; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Callers return on null before reporting a mismatch, so the default branch covers the number
// kinds.
std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Decodes JSON into a record the lenient way: member names match without
// regard to case (a later duplicate wins), null and unknown members change
// nothing, and a value of the wrong type is skipped while the rest is still
// read. The first mismatch is kept in `first_error`.
class Decoder {
 public:
  // Stays empty while everything matches. Load fails when it is set, although the members that did
  // match have already been applied.
  std::string first_error;

  void Mismatch(const Json& v, std::string_view field, std::string_view type) {
    if (first_error.empty()) {
      first_error = fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v),
                                field, type);
    }
  }

  // Example: 3000000000 is an unsigned JSON integer above INT_MAX and is a mismatch, leaving out
  // unchanged. 1.5 and even 1.0 are not JSON integers and are reported as "number".
  void Int(const Json& v, std::string_view field, int& out) {
    if (v.is_null()) return;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
          out = static_cast<int>(u);
          return;
        }
      } else {
        auto i = v.get<int64_t>();
        if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
          out = static_cast<int>(i);
          return;
        }
      }
    }
    Mismatch(v, field, "int");
  }

  void Bool(const Json& v, std::string_view field, bool& out) {
    if (v.is_null()) return;
    if (v.is_boolean()) {
      out = v.get<bool>();
      return;
    }
    Mismatch(v, field, "bool");
  }

  void Text(const Json& v, std::string_view field, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      out = v.get<std::string>();
      return;
    }
    Mismatch(v, field, "string");
  }

  void Layout(const Json& v, std::string_view field, WndPos& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      Mismatch(v, field, "WndPos");
      return;
    }
    for (const auto& [name, item] : v.items()) {
      // The error path uses the member name as written in the file, for example "admin.Width".
      std::string path = fmt::format("{}.{}", field, name);
      // Separate ifs, not else-if, but the names differ, so at most one applies. Duplicates that
      // differ only in case are applied in file order, and the later one wins.
      if (EqualFold(name, "left")) Int(item, path, out.Left);
      if (EqualFold(name, "top")) Int(item, path, out.Top);
      if (EqualFold(name, "width")) Int(item, path, out.Width);
      if (EqualFold(name, "height")) Int(item, path, out.Height);
      if (EqualFold(name, "maximize")) Bool(item, path, out.Maximize);
    }
  }

  void Parameters(const Json& v, std::string_view field, UserParameters& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      Mismatch(v, field, "UserParameters");
      return;
    }
    for (const auto& [name, item] : v.items()) {
      if (EqualFold(name, "Theme")) Text(item, fmt::format("{}.{}", field, name), out.Theme);
    }
  }
};

// Member names are written in lower case; Load accepts any case.
Json LayoutJson(const WndPos& p) {
  return Json{{"left", p.Left},
              {"top", p.Top},
              {"width", p.Width},
              {"height", p.Height},
              {"maximize", p.Maximize}};
}

// The older INI file's values, collected before any is applied.
struct IniLayouts {
  WndPos admin;
  WndPos live;
};

// Accepts an optional leading '+' and digits only. "12px" fails the end check, and "-5" parses but
// is refused. On failure, out is unchanged.
bool ParseNonNegative(std::string_view text, int& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (value < 0) return false;
  out = value;
  return true;
}

bool ParseIniBool(std::string_view text, bool& out) {
  // Only these exact spellings are accepted; anything else, such as "yES", leaves out unchanged.
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Called by inih for every key; never fails, so a bad value only skips itself.
int IniKey(void* user, const char* section, const char* name, const char* value) {
  auto* layouts = static_cast<IniLayouts*>(user);
  std::string_view s(section);
  // Only the [admin] and [live] sections are read. Returning 1 tells inih to go on with the next
  // key.
  WndPos* target = s == "admin" ? &layouts->admin : s == "live" ? &layouts->live : nullptr;
  if (target == nullptr) return 1;
  std::string_view key(name);
  std::string_view text(value);
  if (key == "width") ParseNonNegative(text, target->Width);
  if (key == "height") ParseNonNegative(text, target->Height);
  if (key == "left") ParseNonNegative(text, target->Left);
  if (key == "top") ParseNonNegative(text, target->Top);
  if (key == "maximize") ParseIniBool(text, target->Maximize);
  return 1;
}

}  // namespace

// Example: for product "foo" the folder is "<user config dir>/VELDOR/foo".
Result<std::string> FileConfigFolder(std::string_view product) {
  auto base = paths::UserConfigDir();
  if (!base) return Fail(base.error());
  return fmt::format("{}/VELDOR/{}", *base, product);
}

Status FileConfig::Initialize(std::string_view product) {
  {
    // The layouts and the lock flag are reset before any file access, so a missing or damaged file
    // leaves the defaults.
    std::lock_guard lock(mu_);
    admin_ = WndPos{};
    live_ = WndPos{};
    lockcfg_ = false;
  }
  auto folder = FileConfigFolder(product);
  if (!folder) {
    // A failure to find the user config folder is reported as a directory creation failure that
    // carries the cause text.
    return Fail(Error(kCreateDirectoryFailed,
                      fmt::format("Failed to create directory {}", folder.error().Text())));
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return Fail(Error(kCreateDirectoryFailed, fmt::format("Failed to create directory {}", *folder),
                      ec.value()));
  }
  file_name_ = fmt::format("{}/{}.json", *folder, product);
  std::string ini = fmt::format("{}/{}.ini", *folder, product);
  // The JSON file takes precedence; the INI file is read only when no JSON file exists. An error
  // from exists counts as "does not exist".
  if (fs::exists(file_name_, ec)) {
    (void)Load();  // a damaged file leaves the defaults in force
  } else if (fs::exists(ini, ec)) {
    LoadOldINI(ini);
    fs::remove(ini, ec);
    (void)Save();  // a failure only means the next save writes it
  }
  return Ok();
}

Status FileConfig::Load() {
  if (file_name_.empty()) {
    return Fail(LoadError(kConfigFileNameEmpty, kLoadNoFileName, kConfigFileNameEmpty.text));
  }
  // The file is read whole in binary mode, so its bytes reach the JSON parser unchanged.
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) {
    return Fail(LoadError(
        kConfigLoadFailed, kLoadUnreadable,
        fmt::format("{}: {}", kConfigLoadFailed.text, std::generic_category().message(errno))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return Fail(LoadError(kConfigLoadFailed, kLoadUnreadable, kConfigLoadFailed.text));
  }
  // With exceptions disabled, invalid JSON yields a discarded value instead of throwing.
  Json file = Json::parse(text.str(), nullptr, false);
  if (file.is_discarded()) {
    return Fail(LoadError(kConfigDecodeFailed, kLoadUndecodable, "invalid JSON"));
  }
  Decoder decode;
  // Decoding writes straight into the members under the lock. A mismatch in one field still leaves
  // every valid field, before and after it, applied.
  std::lock_guard lock(mu_);
  if (file.is_object()) {
    for (const auto& [name, item] : file.items()) {
      if (EqualFold(name, "admin")) decode.Layout(item, "admin", admin_);
      if (EqualFold(name, "live")) decode.Layout(item, "live", live_);
      if (EqualFold(name, "parameters")) decode.Parameters(item, "parameters", user_param_);
    }
  } else if (!file.is_null()) {
    // A top-level null ("null") counts as empty. An array, string or number is reported, for
    // example "cannot unmarshal array into field (file) of type FileConfig".
    decode.Mismatch(file, "(file)", "FileConfig");
  }
  if (!decode.first_error.empty()) {
    return Fail(LoadError(kConfigDecodeFailed, kLoadUndecodable, decode.first_error));
  }
  return Ok();
}

std::string FileConfig::Encode() const {
  Json file;
  {
    // The JSON is built from a snapshot taken under the lock; the text is produced after the lock
    // is released.
    std::lock_guard lock(mu_);
    file = Json{{"admin", LayoutJson(admin_)},
                {"live", LayoutJson(live_)},
                {"parameters", Json{{"Theme", user_param_.Theme}}}};
  }
  // Indented with one tab per level and non-ASCII left as it is. Invalid UTF-8 is replaced rather
  // than throwing.
  std::string text = file.dump(1, '\t', false, Json::error_handler_t::replace);
  return EscapeJsonForHtml(std::move(text));
}

Status FileConfig::Save() const {
  // file_name_ is set only by Initialize, so a save before it fails.
  if (file_name_.empty()) return Fail(kConfigFileNameEmpty);
  std::string text = Encode();
  // Written beside and renamed over, so a crash leaves the old file or the
  // new one, never half of one.
  std::string temp = file_name_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check makes a buffered write error visible in the stream state.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return Fail(Error(kConfigSaveFailed, fmt::format("{}: {}", kConfigSaveFailed.text,
                                                       std::generic_category().message(errno))));
    }
  }
  std::error_code ec;
  // rename replaces an existing target in one step.
  fs::rename(temp, file_name_, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Fail(
        Error(kConfigSaveFailed, fmt::format("{}: {}", kConfigSaveFailed.text, ec.message())));
  }
  return Ok();
}

void FileConfig::LoadOldINI(const std::string& path) {
  // Reading starts from the current layouts, so keys missing from the INI file keep their values.
  // The file itself is parsed outside the lock.
  IniLayouts read;
  {
    std::lock_guard lock(mu_);
    read.admin = admin_;
    read.live = live_;
  }
  // A nonzero result (file unreadable or a malformed line) discards everything read and keeps the
  // previous layouts.
  if (ini_parse(path.c_str(), IniKey, &read) != 0) return;
  std::lock_guard lock(mu_);
  admin_ = read.admin;
  live_ = read.live;
}

// The caller must hold mu_. Returns nullptr for any other account, including before the first
// HandleWindowSizePos.
WndPos* FileConfig::CurrentLayout() {
  if (account_ == "admin") return &admin_;
  if (account_ == "live") return &live_;
  return nullptr;
}

void FileConfig::OnSize(int width, int height) {
  std::lock_guard lock(mu_);
  WndPos* layout = CurrentLayout();
  // While lockcfg_ is set during an account switch, reports from the window are dropped, so the
  // moves made by the switch do not overwrite either layout.
  if (lockcfg_ || layout == nullptr) return;
  layout->Width = width;
  layout->Height = height;
}

void FileConfig::OnPosition(int left, int top) {
  std::lock_guard lock(mu_);
  WndPos* layout = CurrentLayout();
  if (lockcfg_ || layout == nullptr) return;
  layout->Left = left;
  layout->Top = top;
}

void FileConfig::OnMaximize(int state) {
  std::lock_guard lock(mu_);
  WndPos* layout = CurrentLayout();
  if (lockcfg_ || layout == nullptr) return;
  // Only state 1 counts as maximized; any other value clears Maximize.
  layout->Maximize = state == 1;
}

void FileConfig::HandleWindowSizePos(std::string_view account, LayoutWindow& window) {
  WndPos layout;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    account_ = std::string(account);
    // The window is kept by pointer for UpdateLogInOut, so it must stay alive while accounts can
    // be switched.
    window_ = &window;
    if (WndPos* current = CurrentLayout(); current != nullptr) {
      layout = *current;
      known = true;
    }
  }
  // The watchers are set outside the lock because a window that reports synchronously calls OnSize
  // and the others, which take mu_.
  window.WatchSizePos({
      .size = [this](int w, int h) { OnSize(w, h); },
      .position = [this](int l, int t) { OnPosition(l, t); },
      .maximize = [this](int state) { OnMaximize(state); },
  });
  // For an unknown account the watchers are still set, but their reports change nothing because
  // CurrentLayout returns nullptr.
  if (!known) return;
  window.SetWindowPosSize(layout.Left, layout.Top, layout.Width, layout.Height);
  if (layout.Maximize) window.MaximizeWindow();
}

Status FileConfig::UpdateLogInOut(std::string_view account) {
  LayoutWindow* window = nullptr;
  bool restore = false;
  {
    std::lock_guard lock(mu_);
    // Setting lockcfg_ first means the restore and placement below cannot write into either
    // layout.
    lockcfg_ = true;
    window = window_;
    WndPos* current = CurrentLayout();
    restore = current != nullptr && current->Maximize;
  }
  // The lock is not held around the window's operations: a window that
  // reports synchronously calls back into this record.
  if (restore && window != nullptr) window->RestoreWindow();
  WndPos layout;
  {
    std::lock_guard lock(mu_);
    // An unknown account clears the lock and keeps account_ unchanged, though the window may
    // already have been restored.
    if (account != "admin" && account != "live") {
      lockcfg_ = false;
      return Fail(kAccountNotFound);
    }
    account_ = std::string(account);
    // Dereferencing is valid because the account was just checked to be "admin" or "live".
    layout = *CurrentLayout();
  }
  if (window != nullptr) {
    window->SetWindowPosSize(layout.Left, layout.Top, layout.Width, layout.Height);
    if (layout.Maximize) window->MaximizeWindow();
  }
  (void)Save();  // a failed write keeps the layouts in memory until the next save
  std::lock_guard lock(mu_);
  // The lock is cleared only after placement, so reports caused by the switch are ignored.
  lockcfg_ = false;
  return Ok();
}

void FileConfig::SetTheme(std::string theme) {
  std::lock_guard lock(mu_);
  user_param_.Theme = std::move(theme);
}

WndPos FileConfig::Admin() const {
  std::lock_guard lock(mu_);
  return admin_;
}

WndPos FileConfig::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

UserParameters FileConfig::UserParam() const {
  std::lock_guard lock(mu_);
  return user_param_;
}

std::string FileConfig::Account() const {
  std::lock_guard lock(mu_);
  return account_;
}

bool FileConfig::Locked() const {
  std::lock_guard lock(mu_);
  return lockcfg_;
}

}  // namespace trel::config
