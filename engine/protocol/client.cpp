/*
 * Turns one JSON request text into one JSON answer text for an Instance. Process parses the
 * request and catches errors. Dispatch takes the instance's lock, works out the client's rights
 * once and routes to a handler, and each handler checks its own right before touching the model,
 * then calls Commit and sets the changed flag. "_auth" is routed before the lock is taken, because
 * login and set-up hash passwords outside it and lock only around reading and writing the
 * accounts. g_hash_mu is shared by every client in the process.
 */
#include "protocol/client.h"

#include <mutex>

#include "instance.h"
#include "json_text.h"
#include "log.h"
#include "presets/factory.h"
#include "presets/store.h"
#include "protocol/accounts.h"
#include "protocol/settings_schema.h"
#include "protocol/state_tree.h"

namespace haldrin::protocol {
namespace {

// Measured in bytes of the UTF-8 text, as size() counts.
constexpr size_t kMaxProcessorNameLength = 256;
constexpr const char* kDefaultAdminUser = "admin";

// A failed command: its text becomes {"ERROR":{"message":text}}.
struct CommandError {
  std::string message;
};

// Every handler reports a refusal this way. Process turns the exception into the ERROR answer, so
// no handler returns an error value.
[[noreturn]] void Fail(std::string message) { throw CommandError{std::move(message)}; }

void Require(bool right, const char* what) {
  if (!right) Fail(std::string("access denied: ") + what);
}

// Shared by every preset command: it rejects non-strings, empty names and names too long for any
// store, each with the command's own wording.
std::string NameArgument(const json& value, const char* command) {
  if (!value.is_string())
    Fail(std::string("wrong type for ") + command + ": expected a preset name");
  std::string name = value.get<std::string>();
  if (name.empty() || !presets::NameFits(name))
    Fail(std::string("invalid preset name for ") + command);
  return name;
}

// Compact output with non-ASCII left unescaped; invalid UTF-8 is replaced instead of throwing, so
// a bad byte in a name does not turn the answer into an exception.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Argon2id takes tens of milliseconds and 64 MiB: one at a time.
std::mutex g_hash_mu;

}  // namespace

Client::Client(Instance& instance, Kind kind) : instance_(instance), kind_(kind) {}

bool Client::LoggedIn() {
  auto lock = instance_.Lock();
  return LoggedInLocked();
}

// A login counts only while the current administrator has the same user and hash. A new set-up
// hashes with a fresh salt, so it ends every earlier login.
bool Client::LoggedInLocked() const {
  const std::optional<AdminAccount>& admin = instance_.model().accounts.admin;
  return login_ && admin && admin->user == login_->user && admin->hash == login_->hash;
}

// Reads the model without locking, so callers must hold the instance's lock. Host clients get
// every right. A logged-in web client gets every right, minus 'S' when the account has setup off.
// Everyone else gets the unlogged rights.
Access Client::Rights() {
  if (kind_ == Kind::kHost) return Access::All();
  const Accounts& accounts = instance_.model().accounts;
  if (LoggedInLocked()) return Access::Parse(accounts.admin->setup ? "SAxvwsp" : "Axvwsp");
  return accounts.unlogged;
}

std::string Client::Process(const std::string& request, int* changed) {
  bool did_change = false;
  std::string answer;
  try {
    json req;
    // A fault marked too_deep gets "request " before its reason instead of "bad JSON: ".
    if (auto fault = ParseJsonText(request, req))
      Fail(fault->too_deep ? "request " + fault->reason : "bad JSON: " + fault->reason);
    if (!req.is_object() || req.size() != 1)
      Fail("a request is a JSON object with exactly one command");
    auto first = req.begin();
    const std::string& command = first.key();
    // did_change keeps whatever the handler set, even when the handler throws afterwards.
    json result = Dispatch(command, first.value(), did_change);
    answer = Dump(json{{command, result}});
  } catch (const CommandError& e) {
    answer = Dump(json{{"ERROR", {{"message", e.message}}}});
  } catch (const std::exception& e) {
    Log(TREL_LOG_ERROR, "command failed: {}", e.what());
    answer = Dump(json{{"ERROR", {{"message", std::string("internal error: ") + e.what()}}}});
  }
  if (changed != nullptr) *changed = did_change ? 1 : 0;
  return answer;
}

namespace {

// "set": checked whole on a copy of the model, then applied at once.
json DoSet(Instance& inst, const Access& rights, const json& value, bool& changed) {
  if (!value.is_object()) Fail("wrong type for set: expected an object");
  // Every member is applied to this copy. The first failure throws and leaves the model untouched.
  Model next = inst.model();
  // json objects iterate in sorted key order, so "presetinfo" runs before "processorname" and
  // "settings". In {"settings":..,"presetinfo":{"name":..}} the preset loads first and the
  // settings patch then applies on top of it.
  for (const auto& [key, v] : value.items()) {
    if (key == "processorname") {
      Require(rights.admin, "changing the processor name needs the administrator");
      if (!v.is_string()) Fail("wrong type for processorname: expected a text");
      if (v.get<std::string>().size() > kMaxProcessorNameLength)
        Fail("value out of range for processorname: too long");
      next.processor_name = v.get<std::string>();
    } else if (key == "settings") {
      Require(rights.write_preset, "changing settings needs the right to change presets");
      // Strict mode, so one bad member fails the whole set.
      if (auto error = ApplySettingsJson(v, next.settings, Scope::kAll, false)) Fail(*error);
    } else if (key == "presetinfo") {
      if (!v.is_object()) Fail("wrong type for presetinfo: expected an object");
      for (const auto& [member, name] : v.items()) {
        if (member != "name") Fail("read-only member: presetinfo." + member);
        Require(rights.load_preset, "loading a preset needs the right to load presets");
        std::string preset_name = NameArgument(name, "presetinfo.name");
        auto preset = inst.presets().Find(preset_name);
        if (!preset) Fail("unknown preset: " + preset_name);
        // Only preset fields are copied, so mute and operate keep their current values when a
        // preset is loaded through set.
        CopyPresetFields(preset->settings, next.settings);
        next.preset = *preset;
      }
    } else if (IsStateMember(key)) {
      Fail("read-only member: " + key);
    } else {
      Fail("unknown member: " + key);
    }
  }
  Model& model = inst.model();
  // A set that changes nothing, such as writing the current values back, skips Commit and reports
  // no change.
  changed = next.processor_name != model.processor_name || !(next.settings == model.settings) ||
            next.preset.info.name != model.preset.info.name ||
            next.preset.info.modify != model.preset.info.modify;
  if (changed) {
    model = next;
    inst.Commit();
  }
  // The request's value is echoed as the answer, not the resulting state.
  return value;
}

json DoLoad(Instance& inst, const Access& rights, const json& value, bool& changed) {
  Require(rights.load_preset, "loading a preset needs the right to load presets");
  std::string name = NameArgument(value, "load");
  auto preset = inst.presets().Find(name);
  if (!preset) Fail("unknown preset: " + name);
  inst.ApplyPreset(*preset);
  // changed is reported even when the preset equals what was already loaded.
  inst.Commit();
  changed = true;
  return name;
}

json DoSave(Instance& inst, const Access& rights, const json& value, bool& changed) {
  Require(rights.save_preset, "saving a preset needs the right to save presets");
  Model& model = inst.model();
  std::string name;
  // An object with "name", or a non-empty string, names the target. Null or "" means overwrite the
  // loaded preset, which is refused when none is loaded or it is a factory preset. Example: with
  // user preset "Warm" loaded, save "" rewrites "Warm".
  if (value.is_object() && value.contains("name")) {
    name = NameArgument(value["name"], "save");
  } else if (value.is_string() && !value.get<std::string>().empty()) {
    name = NameArgument(value, "save");
  } else if (value.is_null() || value.is_string()) {
    name = model.preset.info.name;
    if (name.empty()) Fail("save needs a preset name: no preset is loaded");
    if (presets::Library::IsFactory(name))
      Fail("save needs a preset name: factory presets cannot be overwritten");
  } else {
    Fail("wrong type for save: expected a preset name");
  }
  presets::Preset preset;
  preset.info.name = name;
  // An empty factory_name takes the loaded preset's own name; otherwise the recorded one carries
  // over. Example: "Voice" loaded with no factory_name and saved as "Mine" gives factory_name
  // "Voice".
  preset.info.factory_name = model.preset.info.factory_name.empty()
                                 ? model.preset.info.name
                                 : model.preset.info.factory_name;
  // Overwriting an existing user preset keeps its create time and tags; library is not carried
  // over.
  auto existing = inst.presets().FindUser(name);
  preset.info.create = existing ? existing->info.create : presets::Now();
  preset.info.modify = presets::Now();
  if (existing) preset.info.tags = existing->info.tags;
  preset.settings = model.settings;
  // A failed save throws before the model is touched, so the loaded preset stays as it was.
  if (auto error = inst.presets().Save(preset)) Fail(*error);
  // The model now names the saved preset, with its new modify time.
  model.preset = preset;
  inst.Commit();
  changed = true;
  return presets::DescriptorJson(preset.info);
}

json DoImport(Instance& inst, const Access& rights, const json& value) {
  Require(rights.save_preset, "importing a preset needs the right to save presets");
  if (!value.is_object() || !value.contains("preset") || !value.contains("content"))
    Fail("wrong type for import: expected {\"preset\":name,\"content\":preset}");
  std::string name = NameArgument(value["preset"], "import");
  // The content may be the preset object itself or a JSON text of it, which is parsed here.
  json content = value["content"];
  if (content.is_string()) {
    json parsed;
    if (auto fault = ParseJsonText(content.get<std::string>(), parsed))
      Fail("import content is not valid JSON: " + fault->reason);
    content = std::move(parsed);
  }
  presets::Preset preset;
  if (auto error = presets::PresetFromJson(content, preset)) Fail(*error);
  // The name given to import wins over any name inside the content.
  preset.info.name = name;
  if (preset.info.create == 0) preset.info.create = presets::Now();
  // When times are missing, create becomes now and modify equals create.
  if (preset.info.modify == 0) preset.info.modify = preset.info.create;
  if (auto error = inst.presets().Save(preset)) Fail(*error);
  // Import only writes to the store: the loaded preset and the settings stay as they are, so
  // changed is not set.
  return {{"preset", name}};
}

json DoExport(Instance& inst, const Access& rights, const json& value, bool factory_only) {
  Require(rights.view_preset, "exporting a preset needs the right to view presets");
  std::string name = NameArgument(value, factory_only ? "exportfactory" : "export");
  std::optional<presets::Preset> preset;
  if (factory_only) {
    // exportfactory looks only in the factory table, so a user preset of the same name is never
    // returned.
    if (const auto* f = presets::FindFactory(name)) preset = presets::ToPreset(*f);
    if (!preset) Fail("unknown factory preset: " + name);
  } else {
    preset = inst.presets().Find(name);
    if (!preset) Fail("unknown preset: " + name);
  }
  // The answer nests the preset under its name: {"presets":{name:{...}}}.
  return {{"presets", {{name, presets::PresetToJson(*preset)}}}};
}

json DoDelete(Instance& inst, const Access& rights, const json& value, bool& changed) {
  Require(rights.save_preset, "deleting a preset needs the right to save presets");
  std::string name = NameArgument(value, "delete");
  // The store's own error text becomes the failure message.
  if (auto error = inst.presets().Remove(name)) Fail(*error);
  Model& model = inst.model();
  // Only deleting the loaded preset touches the model; any other delete reports no change.
  if (model.preset.info.name == name) {
    // The settings stay as they are, but a session must not name a preset
    // that can no longer be loaded: keep only where the settings came from.
    presets::PresetInfo none;
    none.factory_name = model.preset.info.factory_name;
    model.preset.info = none;
    inst.Commit();
    changed = true;
  }
  return name;
}

}  // namespace

// "_auth": login, logout and status change or show this client's rights;
// "init" sets up the accounts. Hashing runs outside the instance's lock but
// inside the accounts set-up lock, so a set-up applies to the accounts as the
// previous one left them.
json Client::Auth(const json& value, bool& changed) {
  if (!value.is_object() || value.size() != 1)
    Fail("wrong type for _auth: expected {\"init\"|\"login\"|\"logout\"|\"status\":...}");
  auto first = value.begin();
  const std::string& action = first.key();
  const json& arg = first.value();
  if (action == "login") {
    if (!arg.is_object() || !arg.contains("user") || !arg.contains("secret_clear") ||
        !arg["user"].is_string() || !arg["secret_clear"].is_string())
      Fail("wrong type for _auth.login: expected {\"user\":text,\"secret_clear\":text}");
    // The account is copied under the lock and the lock is released, so the slow hash does not
    // block the instance's other clients.
    std::optional<AdminAccount> admin;
    {
      auto lock = instance_.Lock();
      admin = instance_.model().accounts.admin;
    }
    const std::string user = arg["user"].get<std::string>();
    bool ok;
    {
      // Logins and set-ups from every client hash one at a time under g_hash_mu.
      std::lock_guard hash_lock(g_hash_mu);
      ok = CheckLogin(admin, user, arg["secret_clear"].get<std::string>());
    }
    if (!ok) {
      Log(TREL_LOG_WARN, "login refused for user \"{}\"", user);
      Fail("login failed: wrong user or password");
    }
    // The account as it was checked: replaced since, the login does not hold.
    auto lock = instance_.Lock();
    login_ = admin;
    return json{{"login", true}};
  }
  if (action == "logout") {
    auto lock = instance_.Lock();
    // Logout needs no rights and succeeds even when the client was not logged in.
    login_.reset();
    return json{{"logout", true}};
  }
  if (action == "status") {
    auto lock = instance_.Lock();
    return json{{"status",
                 {{"logged", LoggedInLocked()},
                  {"admin", instance_.model().accounts.admin.has_value()},
                  {"access", Rights().String()}}}};
  }
  if (action != "init") Fail("unknown _auth action: " + action);
  return AuthInit(arg, changed);
}

json Client::AuthInit(const json& arg, bool& changed) {
  if (!arg.is_object()) Fail("wrong type for _auth.init: expected an object");
  // Held until return, across the hashing, so two set-ups cannot both start from the same old
  // accounts.
  auto setup_lock = instance_.AccountsSetupLock();
  Accounts accounts;
  {
    auto lock = instance_.Lock();
    // The set-up right is checked once, against the accounts as they are now. A web client without
    // a login has it only when the unlogged rights contain 'S'.
    Require(Rights().setup, "setting up accounts needs the set-up right");
    accounts = instance_.model().accounts;
  }
  // Members run in sorted key order, so setup_account comes before setup_is_admin.
  // {"setup_account":{..},"setup_is_admin":false} on a fresh instance creates the account and then
  // clears its setup flag. Any failure throws before the accounts are written, so nothing of the
  // request applies.
  for (const auto& [key, v] : arg.items()) {
    if (key == "setup_account") {
      // No account given: the administrator keeps the host's user name and
      // has no password (the empty one logs in), so the page never locks out.
      std::string user = kDefaultAdminUser, secret;
      if (!v.is_null()) {
        if (!v.is_object() || !v.contains("user") || !v["user"].is_string() ||
            !v.contains("secret_clear") || !v["secret_clear"].is_string())
          Fail(
              "wrong type for setup_account: expected {\"user\":text,\"secret_clear\":text} or "
              "null");
        user = v["user"].get<std::string>();
        secret = v["secret_clear"].get<std::string>();
        if (user.empty() || secret.empty()) Fail("setup_account needs a user and a password");
      }
      std::optional<std::string> hash;
      {
        std::lock_guard hash_lock(g_hash_mu);
        hash = HashPassword(secret);
      }
      if (!hash) Fail("cannot hash the password");
      // A replaced administrator keeps the earlier setup flag; a first administrator starts with
      // the set-up right.
      accounts.admin = AdminAccount{user, *hash, accounts.admin ? accounts.admin->setup : true};
    } else if (key == "setup_is_admin") {
      if (!v.is_boolean()) Fail("wrong type for setup_is_admin: expected a boolean");
      // Without an administrator this member is accepted but has no effect.
      if (accounts.admin) accounts.admin->setup = v.get<bool>();
    } else if (key == "unlogged_access") {
      if (!v.is_string()) Fail("wrong type for unlogged_access: expected an access text");
      accounts.unlogged = Access::Parse(v.get<std::string>());
    } else {
      Fail("unknown member: _auth.init." + key);
    }
  }
  auto lock = instance_.Lock();
  // The edited copy replaces the accounts whole, and changed is reported even when every value
  // stayed the same.
  instance_.model().accounts = accounts;
  instance_.Commit();
  changed = true;
  return json{{"init", true}};
}

json Client::Dispatch(const std::string& command, const json& value, bool& changed) {
  if (command == "_auth") return Auth(value, changed);

  // Every other command runs entirely under the instance's lock, so rights and the model cannot
  // change while it runs.
  auto lock = instance_.Lock();
  Access rights = Rights();
  // A disabled set refuses every command except _auth, which was routed earlier.
  if (rights.inactive) Fail("access denied: account disabled");
  if (command == "get" || command == "change") {
    if (!value.is_object() && !value.is_null())
      Fail("wrong type for " + command + ": expected a template object");
    json filled = FillTemplate(instance_, value);
    // change answers only what differs from what this client last received. Both commands then
    // record the filled tree, so a get also resets the baseline for the next change.
    json answer = command == "get" ? filled : Difference(filled, last_);
    Remember(last_, filled);
    return answer;
  }
  if (command == "set") return DoSet(instance_, rights, value, changed);
  if (command == "_info") return InfoJson();
  if (command == "load") return DoLoad(instance_, rights, value, changed);
  if (command == "save") return DoSave(instance_, rights, value, changed);
  if (command == "import") return DoImport(instance_, rights, value);
  if (command == "export") return DoExport(instance_, rights, value, false);
  if (command == "exportfactory") return DoExport(instance_, rights, value, true);
  if (command == "delete") return DoDelete(instance_, rights, value, changed);
  // Other state members can be read directly by name. settings and vu are excluded here and fall
  // through to unknown command.
  if (IsStateMember(command) && command != "settings" && command != "vu")
    return *StateMember(instance_, command);
  Fail("unknown command: " + command);
}

}  // namespace haldrin::protocol
