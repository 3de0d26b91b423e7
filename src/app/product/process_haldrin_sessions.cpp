// The sessions of the current device: the folder of session files, the
// record shown to the page, and the six operations of the page and window.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/product/process_haldrin.h"
#include "devices/json_members.h"
#include "log/log.h"
#include "platform/paths/paths.h"

namespace trel::app {
namespace {

namespace fs = std::filesystem;

// Values that NewSession writes into every instance, and into the session record, for each new
// session.
constexpr const char* kDefaultProcessor = "My Processor Name";
constexpr const char* kDefaultPreset = "M&F - Natural";

// Reads the whole file in binary; when the open fails, the error is kSessionFileUnreadable
// carrying the message of the current errno.
Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return Fail(
        Error(kSessionFileUnreadable, std::error_code(errno, std::generic_category()).message()));
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// {"processorname", "settings": {"general": {"mute", "operate"}}}.
Json SetRequest(const SessionInstance& instance) {
  // Carries only the processor name and the two switches; the preset is applied separately through
  // LoadPreset.
  return Json{{"processorname", instance.Processor},
              {"settings",
               Json{{"general", Json{{"mute", instance.Mute}, {"operate", instance.Operate}}}}}};
}

// The value at a path of object members; null when a step is missing.
const Json& Leaf(const Json& root, std::initializer_list<std::string_view> path) {
  // A static null is returned so that callers can hold the const reference without it dangling.
  static const Json kNull;
  const Json* at = &root;
  for (std::string_view name : path) {
    // A step through a non-object stops the walk: on {"settings":{"general":5}}, the path
    // settings, general, mute yields null.
    if (!at->is_object()) return kNull;
    auto it = at->find(name);
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

// What an instance does now: the processor name, the preset loaded last and
// its two switches. An answer that lacks one of them fails the request.
Result<SessionInstance> AskInstance(commands::Client& client) {
  // Get fills this template in place; because the leaves start null, any value the answer leaves
  // out stays null and fails the type checks below.
  Json state = Json{{"processorname", nullptr},
                    {"presetinfo", Json{{"name", nullptr}}},
                    {"settings", Json{{"general", Json{{"mute", nullptr}, {"operate", nullptr}}}}}};
  if (auto s = client.Get(state); !s) return Fail(s.error());
  const Json& processor = Leaf(state, {"processorname"});
  const Json& preset = Leaf(state, {"presetinfo", "name"});
  const Json& mute = Leaf(state, {"settings", "general", "mute"});
  const Json& operate = Leaf(state, {"settings", "general", "operate"});
  // All four must have the expected type; a mute of 0 instead of false, for example, fails the
  // request.
  if (!processor.is_string() || !preset.is_string() || !mute.is_boolean() ||
      !operate.is_boolean()) {
    return Fail(
        Error(commands::kDecoding,
              "incomplete answer: " + state.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  return SessionInstance{processor.get<std::string>(), preset.get<std::string>(), mute.get<bool>(),
                         operate.get<bool>()};
}

void Grow(std::vector<SessionInstance>& instances, int used) {
  // Grow only enlarges: with used 4, two instances become four default ones; with used 3, five
  // instances stay five; a used of zero or less changes nothing.
  if (used > 0 && instances.size() < static_cast<size_t>(used)) {
    instances.resize(static_cast<size_t>(used));
  }
}

// The "Name" of a command's data; none when the data does not decode or the
// name is empty.
std::optional<std::string> NameOf(const std::string& data) {
  // Parses without exceptions: bad JSON gives a discarded value, which is rejected like a
  // non-object.
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string name;
  // {"Name":""} and data without a Name both give none, which SessionCommand answers as invalid
  // data.
  if (!devices::ReadText(j, "Name", name) || name.empty()) return std::nullopt;
  return name;
}

Error InvalidData(const std::string& command) {
  return Error(kSessionInvalidData, command + ": invalid data");
}

devices::AnalyzeResult Answer(const Status& s) {
  devices::AnalyzeResult r;
  r.handled = true;
  // The result is always marked handled, and the error is set only when the status failed.
  if (!s) r.error = s.error();
  return r;
}

}  // namespace

std::string Process_Haldrin::SessionsFolder() const {
  auto config = paths::UserConfigDir();
  // When the configuration folder is unknown the format still succeeds, with an empty first part,
  // so the path begins at "/VELDOR".
  return fmt::format("{}/VELDOR/{}/Sessions", config ? *config : std::string(),
                     SafeSessionName(MainProcess.GetProductName()));
}

std::string Process_Haldrin::SessionsFolderOrExit(bool must_exist) const {
  auto config = paths::UserConfigDir();
  // Unlike SessionsFolder, an unknown configuration folder ends the program here.
  if (!config) log::Fatal("Failed to create directory {}", config.error());
  const std::string folder = SessionsFolder();
  std::error_code ec;
  // With must_exist false nothing is checked; initSession creates the folder itself.
  if (must_exist && !fs::is_directory(folder, ec)) {
    log::Fatal("Failed to open directory {}",
               ec ? fmt::format("{}: {}", folder, ec.message()) : folder + ": no such directory");
  }
  return folder;
}

registry::Key Process_Haldrin::DeviceKey() const {
  std::lock_guard lock(mutex);
  return key_device;
}

void Process_Haldrin::SetSessionSaveHook(BeforeReplace hook) {
  // Taken under session_mutex because each save reads the hook while holding that lock.
  std::lock_guard session(session_mutex);
  save_hook_ = std::move(hook);
}

std::string Process_Haldrin::GetCurrentSession() const {
  std::lock_guard lock(mutex);
  return curentsession.Current;
}

void Process_Haldrin::initSession() {
  // session_mutex is taken first and `mutex` only briefly inside it, the order every session
  // operation keeps.
  std::lock_guard session(session_mutex);
  {
    std::lock_guard lock(mutex);
    // The list is emptied first so that no entry of the previous device survives the rescan.
    curentsession.Entry = std::vector<SessionEntry>{};
  }
  const std::string folder = SessionsFolderOrExit(false);
  std::error_code ec;
  // create_directories leaves ec clear when the folder already exists, so only a real failure is
  // fatal.
  fs::create_directories(folder, ec);
  if (ec) log::Fatal("Failed to create directory {}", ec.message());
  std::vector<std::string> found = paths::JsonFilesBelow(folder);

  const int used = UsedInstances();
  // Until a remembered file is found, the active content is an unnamed session with one default
  // instance per used instance, or none when used is negative.
  sessionactive = Session{"", std::vector<SessionInstance>(static_cast<size_t>(std::max(used, 0)))};
  SessionEntry active;
  auto remembered = DeviceKey().GetString("Session");
  std::string current = remembered ? *remembered : "";
  if (!current.empty()) {
    // A remembered file that is not among the files found is logged and forgotten, so Current
    // stays empty.
    if (found.empty()) {
      log::Level(log::kError, "Session file {} not found", current);
      current.clear();
    } else if (std::find(found.begin(), found.end(), current) == found.end()) {
      log::Level(log::kError, "Session file {} does not exist", current);
      current.clear();
    }
  }
  // Files that cannot be read or decoded are logged and left out of the list; a file that decodes
  // is listed under its Name, and it becomes active when it matches the remembered file.
  for (const std::string& name : found) {
    auto text = ReadText(fmt::format("{}/{}", folder, name));
    if (!text) {
      log::Level(log::kError, "Error when opening file: {}/{} ({})", folder, name, text.error());
      continue;
    }
    Session read;
    if (auto s = DecodeSessionFile(*text, read); !s) {
      log::Level(log::kError, "Error during Unmarshal() file {}/{} ({})", folder, name, s.error());
      continue;
    }
    if (name == current) {
      active = {read.Name, name};
      sessionactive = read;
    }
    std::lock_guard lock(mutex);
    curentsession.Entry->push_back({read.Name, name});
  }
  std::lock_guard lock(mutex);
  // The active entry and the current file name are published together, under one lock, at the end
  // of the scan.
  sessionentryactive = active;
  curentsession.Current = current;
}

int Process_Haldrin::CheckSessionLocked(process::ProcessCommandsClient& connection) {
  // With no current session there is nothing to compare, so the instances count as saved.
  if (GetCurrentSession().empty()) return 0;
  const int used = UsedInstances();
  // Grow keeps the index below within range for every used instance.
  Grow(sessionactive.Instances, used);
  for (size_t i = 0;
       i < static_cast<size_t>(std::max(used, 0)) && i < sessionactive.Instances.size(); ++i) {
    auto client = connection.GetClient(static_cast<int>(i));
    if (!client || !*client) return -1;
    auto now = AskInstance(**client);
    if (!now) return -1;
    // The first instance that differs decides the result; the instances after it are not asked.
    if (*now != sessionactive.Instances[i]) return 1;
  }
  return 0;
}

std::optional<SessionCurrent> Process_Haldrin::GetSession(Process_HaldrinConnection& connection) {
  if (!isDeviceLoaded()) return std::nullopt;
  std::lock_guard session(session_mutex);
  const int check = CheckSessionLocked(connection);
  std::lock_guard lock(mutex);
  // 0 maps to saved, 1 to not saved and -1 to an empty state.
  curentsession.State = check == 0 ? kStateSaved : check == 1 ? kStateNotSaved : "";
  // The whole record, State included, is compared: two polls with no change return the record once
  // and then none.
  if (curentsession == connection.sessionentry) return std::nullopt;
  connection.sessionentry = curentsession;
  return curentsession;
}

Status Process_Haldrin::LoadSession(Process_HaldrinConnection& connection,
                                    const std::string& file) {
  if (!isDeviceLoaded()) return Ok();
  std::lock_guard session(session_mutex);
  SessionEntry entry;
  {
    std::lock_guard lock(mutex);
    // Looked up by Filename, not by display name.
    auto it = std::find_if(curentsession.Entry->begin(), curentsession.Entry->end(),
                           [&](const SessionEntry& e) { return e.Filename == file; });
    if (it == curentsession.Entry->end()) {
      Error e(kSessionNotFound, fmt::format("Session {} not found", file));
      log::Level(log::kError, "{}", e.Text());
      return Fail(e);
    }
    entry = *it;
  }
  const std::string folder = SessionsFolderOrExit(true);
  auto text = ReadText(folder + "/" + file);
  if (!text) {
    Error e(kSessionFileUnreadable,
            fmt::format("Error when opening file: {}/{} ({})", folder, file, text.error()));
    log::Level(log::kError, "{}", e.Text());
    return Fail(e);
  }
  // The entry becomes active only with its content: a file that cannot be
  // read leaves the current session whole, so that a later save never
  // writes one session's instances under another's name.
  if (auto s = DecodeSessionFile(*text, sessionactive); !s) {
    Error e(kSessionFileUnreadable,
            fmt::format("Error during Unmarshal() file {}/{} ({})", folder, file, s.error()));
    log::Level(log::kError, "{}", e.Text());
    return Fail(e);
  }
  {
    std::lock_guard lock(mutex);
    sessionentryactive = entry;
  }
  const int used = UsedInstances();
  for (size_t i = 0;
       i < static_cast<size_t>(std::max(used, 0)) && i < sessionactive.Instances.size(); ++i) {
    const int index = static_cast<int>(i);
    auto client = connection.GetClient(index);
    if (!client || !*client) {
      log::Level(log::kError, "LoadSession: the instance {} is not valid", index);
      continue;
    }
    const SessionInstance& instance = sessionactive.Instances[i];
    // An empty preset skips the preset load; the Set comes after the preset so the session's
    // processor name and switches are written last.
    if (!instance.Preset.empty()) (void)(*client)->LoadPreset(instance.Preset);
    auto changed = (*client)->Set(SetRequest(instance));
    // A Set that fails is logged; when it reports a change, the instance is saved through
    // MainProcess; when it reports none, nothing more happens.
    if (!changed) {
      log::Level(log::kError, "LoadSession failed {}", changed.error());
    } else if (*changed) {
      (void)MainProcess.SaveInstance(index);
    }
  }
  (void)DeviceKey().SetString("Session", file);
  {
    std::lock_guard lock(mutex);
    curentsession.Current = file;
  }
  // Clearing the connection's last record makes its next GetSession return the record again.
  connection.sessionentry = SessionCurrent{};
  return Ok();
}

Status Process_Haldrin::SaveSession(Process_HaldrinConnection& connection) {
  if (!isDeviceLoaded()) return Ok();
  std::lock_guard session(session_mutex);
  return SaveSessionLocked(connection);
}

Status Process_Haldrin::SaveSessionLocked(process::ProcessCommandsClient& connection) {
  {
    std::lock_guard lock(mutex);
    // Without an active entry nothing is asked and nothing is written.
    if (sessionentryactive.Filename.empty()) {
      log::Level(log::kError, "SaveSession: {}", kNoActiveSession.text);
      return Fail(kNoActiveSession);
    }
  }
  const int used = UsedInstances();
  Grow(sessionactive.Instances, used);
  // An instance that cannot be reached or asked keeps its previous values in sessionactive, so the
  // file still holds what it had for that instance.
  for (int i = 0; i < used; ++i) {
    auto client = connection.GetClient(i);
    if (!client || !*client) {
      log::Level(log::kError, "SaveSession: the instance {} is not valid", i);
      continue;
    }
    auto now = AskInstance(**client);
    if (!now) {
      log::Level(log::kError, "SendCommand failed {}", now.error());
      continue;
    }
    sessionactive.Instances[static_cast<size_t>(i)] = *now;
  }
  return SaveSessionFileLocked();
}

Status Process_Haldrin::SaveSessionFileLocked() {
  const std::string folder = SessionsFolderOrExit(true);
  std::string file;
  {
    std::lock_guard lock(mutex);
    file = sessionentryactive.Filename;
  }
  // Checked again because NewSession reaches this function without going through
  // SaveSessionLocked.
  if (file.empty()) return Fail(kNoActiveSession);
  const std::string text = EncodeSessionFile(sessionactive);
  auto written = ReplaceFileContent(folder, file, text, save_hook_);
  if (!written) {
    // The old file is untouched: the new text never replaced it.
    if (written.error().Is(kReplaceCreate)) {
      log::Fatal("Failed to create file {} ({})", file, written.error());
    }
    log::Fatal("Failed to write file {} ({})", file, written.error());
  }
  return Ok();
}

void Process_Haldrin::ActivateNewLocked(const std::string& name, const std::string& file,
                                        int used) {
  // The new session starts with one default instance per used instance; SaveAsSession then fills
  // them by asking the engines.
  sessionactive =
      Session{name, std::vector<SessionInstance>(static_cast<size_t>(std::max(used, 0)))};
  std::lock_guard lock(mutex);
  curentsession.Entry->push_back({name, file});
  sessionentryactive = {name, file};
  curentsession.Current = file;
}

Status Process_Haldrin::SaveAsSession(Process_HaldrinConnection& connection,
                                      const std::string& name) {
  if (!isDeviceLoaded()) return Ok();
  if (name.empty()) return Fail(InvalidData("SaveAsSession"));
  std::lock_guard session(session_mutex);
  // The file name is the sanitised name plus ".json", so different names can map to one file.
  const std::string file = SafeSessionName(name) + ".json";
  ActivateNewLocked(name, file, UsedInstances());
  (void)DeviceKey().SetString("Session", file);
  (void)SaveSessionLocked(connection);
  return Ok();
}

Status Process_Haldrin::NewSession(Process_HaldrinConnection& connection, const std::string& name) {
  if (!isDeviceLoaded()) return Ok();
  if (name.empty()) return Fail(InvalidData("NewSession"));
  std::lock_guard session(session_mutex);
  {
    std::lock_guard lock(mutex);
    // Duplicates are judged by display Name only.
    const bool exists = std::any_of(curentsession.Entry->begin(), curentsession.Entry->end(),
                                    [&](const SessionEntry& e) { return e.Name == name; });
    if (exists) {
      Error e(kSessionExists, fmt::format("Session \"{}\" alreay exist", name));
      log::Level(log::kError, "{}", e.Text());
      return Fail(e);
    }
  }
  const std::string file = SafeSessionName(name) + ".json";
  const int used = UsedInstances();
  ActivateNewLocked(name, file, used);
  (void)DeviceKey().SetString("Session", file);
  const SessionInstance defaults{kDefaultProcessor, kDefaultPreset, false, true};
  for (int i = 0; i < used; ++i) {
    auto client = connection.GetClient(i);
    if (!client || !*client) {
      log::Level(log::kError, "NewSession: the instance {} is not valid", i);
      continue;
    }
    // Only reachable instances are set to the defaults in the record; the others keep the
    // default-constructed values from ActivateNewLocked.
    sessionactive.Instances[static_cast<size_t>(i)] = defaults;
    (void)(*client)->LoadPreset(kDefaultPreset);
    auto changed = (*client)->Set(SetRequest(defaults));
    if (!changed) {
      log::Level(log::kError, "NewSession failed {}", changed.error());
    } else if (*changed) {
      (void)MainProcess.SaveInstance(i);
    }
  }
  // A write failure in SaveSessionFileLocked ends the program, so a false result here comes from a
  // missing active entry, and it is only logged.
  if (!SaveSessionFileLocked()) log::Level(log::kError, "Failed to save session {}", file);
  return Ok();
}

Status Process_Haldrin::DeleteSession(const std::string& file) {
  std::lock_guard session(session_mutex);
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(curentsession.Entry->begin(), curentsession.Entry->end(),
                           [&](const SessionEntry& e) { return e.Filename == file; });
    if (it == curentsession.Entry->end()) {
      Error e(kSessionDoesNotExist, fmt::format("Session \"{}\" does not exist", file));
      log::Level(log::kError, "{}", e.Text());
      return Fail(e);
    }
    // The list entry goes before the file; deleting the active session also clears the active
    // entry, the current name and the content, so a later save fails with kNoActiveSession.
    curentsession.Entry->erase(it);
    if (sessionentryactive.Filename == file) {
      sessionentryactive = {};
      curentsession.Current.clear();
      sessionactive = {};
    }
  }
  const std::string path = SessionsFolderOrExit(true) + "/" + file;
  std::error_code ec;
  // fs::remove also returns false when the file is already absent; the list entry stays removed in
  // either case.
  if (!fs::remove(path, ec)) {
    Error e(kSessionDeleteFailed, fmt::format("Failed to delete file {}", path));
    log::Level(log::kError, "{}", e.Text());
    return Fail(e);
  }
  return Ok();
}

devices::AnalyzeResult Process_Haldrin::AnalyzeJSON(process::ProcessCommandsClient& connection,
                                                    const std::string& command,
                                                    const std::string& data) {
  static constexpr std::string_view kCommands[] = {"GetSession",  "NewSession",    "LoadSession",
                                                   "SaveSession", "DeleteSession", "SaveAsSession"};
  // A command outside the six returns a default-constructed result.
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return {};
  }
  // Only connections made by CreateProcessConnection hold the session record, so any other type is
  // answered with kNotProductConnection.
  auto* own = dynamic_cast<Process_HaldrinConnection*>(&connection);
  if (own == nullptr) {
    devices::AnalyzeResult r;
    r.handled = true;
    r.error = Error(kNotProductConnection);
    return r;
  }
  return SessionCommand(*own, command, data);
}

devices::AnalyzeResult Process_Haldrin::SessionCommand(Process_HaldrinConnection& connection,
                                                       const std::string& command,
                                                       const std::string& data) {
  if (command == "GetSession") {
    devices::AnalyzeResult r;
    r.handled = true;
    if (auto record = GetSession(connection)) r.value = Json(*record);
    return r;
  }
  if (command == "SaveSession") return Answer(SaveSession(connection));
  // Every remaining command needs a non-empty Name; for LoadSession and DeleteSession it is the
  // file name, as in {"Name":"a.json"}.
  auto name = NameOf(data);
  if (!name) return Answer(Fail(InvalidData(command)));
  if (command == "NewSession") return Answer(NewSession(connection, *name));
  if (command == "LoadSession") return Answer(LoadSession(connection, *name));
  if (command == "SaveAsSession") return Answer(SaveAsSession(connection, *name));
  // The only command left at this point is DeleteSession, since the list check admitted just six.
  return Answer(DeleteSession(*name));
}

}  // namespace trel::app
