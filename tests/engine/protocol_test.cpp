// The JSON command protocol through ProcessJson: every command, every error,
// presets round trip, the host's preset store and the accounts.
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;

// The product's variables template the page polls with.
const json kTemplate = json::parse(R"({
  "processorname": null,
  "settings": {"general": {"mute": null, "operate": null}},
  "presetlist": null,
  "presetinfo": {"name": null},
  "status": {"preset_changed": null},
  "vu": {
    "in": {"dominate": null, "dominate_bus": null, "vu": {"pk": null, "hold": null, "vu": null}},
    "deesser": {"vu_on": null, "gain": {"pk": null, "hold": null}},
    "bandgate": {"vu_on": null, "gain": {"pk": null, "hold": null}},
    "bandprocess": {"vu_on": null, "gain": {"pk": null, "hold": null}},
    "limiter": {"gain": {"pk": null, "hold": null}},
    "out": {"vu": {"pk": null, "hold": null, "vu": null}}
  }
})");

// Concatenates `part` `times` times, so the result is part.size() * times bytes long. For example,
// Repeat("語", 27) is 81 bytes, because each of these characters is 3 bytes in UTF-8. A count of
// zero or less gives an empty string.
std::string Repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// Each test gets a fresh folder and its own instance, so presets, state files and the per-client
// "change" memory never carry over from one test to the next.
class Protocol : public testing::Test {
 protected:
  // dir_ must be declared before inst_. Members are built in declaration order and destroyed in
  // reverse, so the folder exists before the instance opens it and is removed only after the
  // instance has exited.
  TempDir dir_;
  EngineInstance inst_{dir_.str(), "proto"};
  // Returns the text of the ERROR member, or "" when the answer has none. A find() for the
  // expected message then fails on an answer that succeeded.
  std::string Error(const json& a) {
    return a.contains("ERROR") ? a["ERROR"]["message"].get<std::string>() : "";
  }
};

// Every leaf of the template answered, none left null.
void ExpectFilled(const json& tmpl, const json& got, const std::string& path) {
  // Walks the template and the answer together, building a dotted path such as "get.vu.in.vu.pk"
  // for failure messages. Object values recurse; any other value is a leaf that must be answered
  // with a non-null value.
  for (const auto& [k, v] : tmpl.items()) {
    // ASSERT only returns from this helper, so a missing key ends the walk of this level, and the
    // calling test goes on with the remaining checks.
    ASSERT_TRUE(got.contains(k)) << path + "." + k;
    if (v.is_object()) {
      ExpectFilled(v, got[k], path + "." + k);
    } else {
      EXPECT_FALSE(got[k].is_null()) << path + "." + k;
    }
  }
}

TEST_F(Protocol, GetFillsTheVariablesTemplate) {
  json a = inst_.Send({{"get", kTemplate}});
  ASSERT_TRUE(a.contains("get")) << a.dump();
  ExpectFilled(kTemplate, a["get"], "get");
  // The template asks for two members of general, so exactly two come back: "get" answers only
  // what the request names, not the whole section.
  EXPECT_EQ(a["get"]["settings"]["general"].size(), 2u);  // only what was asked
  EXPECT_EQ(a["get"]["settings"]["general"]["operate"], true);
  EXPECT_EQ(a["get"]["presetinfo"]["name"], "M&F - Natural");
  // The band gate's gain peak is answered as an array of three values, one per band; the band
  // settings read back later in this file have three entries too.
  EXPECT_EQ(a["get"]["vu"]["bandgate"]["gain"]["pk"].size(), 3u);
  EXPECT_TRUE(a["get"]["presetlist"].is_array());
}

// A null value in a "get" request means "the whole subtree", while unknown names are silently left
// out rather than answered with an error. This is unlike "set", which refuses unknown members.
TEST_F(Protocol, GetLeavesOutUnknownMembersAndExpandsSubtrees) {
  json a = inst_.Send(
      {{"get", {{"nothing", nullptr}, {"settings", {{"limiter", nullptr}, {"nope", nullptr}}}}}});
  EXPECT_FALSE(a["get"].contains("nothing"));
  EXPECT_FALSE(a["get"]["settings"].contains("nope"));
  EXPECT_EQ(a["get"]["settings"]["limiter"]["ceiling"], -1.0);
  // A bare null for "get" expands to the whole document, which includes factorylist even though
  // the template never asks for it.
  json all = inst_.Send({{"get", nullptr}});
  for (const char* k :
       {"processorname", "settings", "presetlist", "presetinfo", "status", "vu", "factorylist"})
    EXPECT_TRUE(all["get"].contains(k)) << k;
}

// "change" answers only the leaves that differ from what this same client was last told. The first
// call fills everything, and a repeat with nothing changed answers an empty object.
TEST_F(Protocol, ChangeAnswersOnlyDifferences) {
  json first = inst_.Send({{"change", kTemplate}});
  ExpectFilled(kTemplate, first["change"], "change");
  json second = inst_.Send({{"change", kTemplate}});
  EXPECT_EQ(second["change"], json::object());
  int changed = 0;
  // The flag passed back by ProcessJson is 1 after a "set" that altered a value; the test uses it
  // to confirm the mute change took effect.
  inst_.Send({{"set", {{"settings", {{"general", {{"mute", true}}}}}}}}, &changed);
  EXPECT_EQ(changed, 1);
  // After muting, only the one changed leaf appears, nested along its full path.
  json third = inst_.Send({{"change", kTemplate}});
  EXPECT_EQ(third["change"], json::parse(R"({"settings":{"general":{"mute":true}}})"));
  // another client has its own memory
  const Library& L = Lib();
  // A new client starts with no memory, so its first "change" reports the current full state,
  // including the mute set through the other client. A read like this leaves the changed flag at
  // 0.
  trel_client* other = L.NewClient(inst_.get());
  char* text = L.ProcessJson(other, json{{"change", kTemplate}}.dump().c_str(), &changed);
  EXPECT_EQ(json::parse(text)["change"]["settings"]["general"]["mute"], true);
  EXPECT_EQ(changed, 0);
  L.FreeJsonAnswer(text);
  L.DeleteClient(other);
}

// The changed flag reflects whether a value actually moved: setting the same name twice gives 1
// and then 0, and a plain "get" gives 0. The "set" answer echoes the request's members.
TEST_F(Protocol, SetReportsChangeOnlyWhenSomethingChanged) {
  int changed = -1;
  json a = inst_.Send({{"set", {{"processorname", "Booth"}}}}, &changed);
  EXPECT_EQ(a, json({{"set", {{"processorname", "Booth"}}}}));
  EXPECT_EQ(changed, 1);
  inst_.Send({{"set", {{"processorname", "Booth"}}}}, &changed);
  EXPECT_EQ(changed, 0);
  inst_.Send({{"get", {{"processorname", nullptr}}}}, &changed);
  EXPECT_EQ(changed, 0);
}

// Setting presetinfo.name is not a rename. It loads the named preset, which replaces the settings
// and raises the changed flag; a name that is not a known preset is refused, as the error cases
// show.
TEST_F(Protocol, SettingPresetinfoNameLoadsThePreset) {
  int changed = 0;
  inst_.Send({{"set", {{"presetinfo", {{"name", "Noisy Room"}}}}}}, &changed);
  EXPECT_EQ(changed, 1);
  json a = inst_.Send(
      {{"get", {{"presetinfo", nullptr}, {"settings", {{"bandgate", {{"range", nullptr}}}}}}}});
  EXPECT_EQ(a["get"]["presetinfo"]["name"], "Noisy Room");
  EXPECT_EQ(a["get"]["settings"]["bandgate"]["range"], json::array({30.0, 30.0, 30.0}));
}

// preset_changed compares the current settings with the loaded preset. Loading clears it, and
// editing a preset setting such as the limiter ceiling sets it.
TEST_F(Protocol, StatusTracksPresetChanges) {
  inst_.Send({{"load", "M&F - Broadcast"}});
  json s = inst_.Send({{"status", nullptr}});
  EXPECT_EQ(s["status"]["preset_changed"], false);
  EXPECT_EQ(s["status"]["version"], "2.0.0");
  inst_.Send({{"set", {{"settings", {{"limiter", {{"ceiling", -6}}}}}}}});
  EXPECT_EQ(inst_.Send({{"status", nullptr}})["status"]["preset_changed"], true);
  // Mute lies outside the preset, so it survives the reload below, and reloading still reports the
  // preset as unchanged.
  inst_.Send(
      {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}});  // mute is not part of a preset
  inst_.Send({{"load", "M&F - Broadcast"}});
  json after = inst_.Send(
      {{"get", {{"status", nullptr}, {"settings", {{"general", {{"mute", nullptr}}}}}}}});
  EXPECT_EQ(after["get"]["status"]["preset_changed"], false);
  EXPECT_EQ(after["get"]["settings"]["general"]["mute"], true);
}

TEST_F(Protocol, InfoAndLists) {
  // The values sent in the _info request are not echoed back: product, version and use_presets are
  // answered by the engine, and use_undoredo is answered even though it was not asked for.
  json info = inst_.Send(
      {{"_info", {{"product", ""}, {"version", ""}, {"title", ""}, {"use_presets", false}}}});
  EXPECT_EQ(info["_info"]["product"], "HALDRIN");
  EXPECT_EQ(info["_info"]["version"], "2.0.0");
  EXPECT_EQ(info["_info"]["use_presets"], true);
  EXPECT_EQ(info["_info"]["use_undoredo"], false);
  json factory = inst_.Send({{"get", {{"factorylist", nullptr}}}})["get"]["factorylist"];
  // At least six factory presets exist, the first one being the default preset a new instance
  // starts with. Each entry carries name, displayname, library and tags.
  ASSERT_GE(factory.size(), 6u);
  EXPECT_EQ(factory[0]["name"], "M&F - Natural");
  for (const auto& f : factory) {
    for (const char* k : {"name", "displayname", "library", "tags"})
      EXPECT_TRUE(f.contains(k)) << k;
  }
  // The top-level "factorylist" command answers the same list as get.factorylist; the same holds
  // for presetinfo and processorname below.
  EXPECT_EQ(inst_.Send({{"factorylist", nullptr}})["factorylist"], factory);
  json info_preset = inst_.Send({{"presetinfo", nullptr}})["presetinfo"];
  EXPECT_EQ(info_preset["name"], "M&F - Natural");
  EXPECT_EQ(info_preset["create"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(inst_.Send({{"processorname", nullptr}})["processorname"], "My Processor Name");
}

// Covers the user-preset life cycle in order: save, list, re-save, export, delete, import and
// load. Each step relies on the one before, so the order matters.
TEST_F(Protocol, PresetRoundTrip) {
  inst_.Send({{"set",
               {{"settings",
                 {{"limiter", {{"ceiling", -4.5}}}, {"bandprocess", {{"ratio", {2, 5, 2}}}}}}}}});
  int changed = 0;
  // Saving raises the changed flag and records the factory preset the settings came from as
  // factory_name, which here is the default preset loaded at start.
  json saved = inst_.Send({{"save", "My Voice"}}, &changed);
  ASSERT_TRUE(saved.contains("save")) << saved.dump();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(saved["save"]["factory_name"], "M&F - Natural");
  json list = inst_.Send({{"presetlist", nullptr}})["presetlist"];
  // Returns the list entry whose name matches, or a null json when there is none. Callers test
  // is_null() to check for absence.
  auto find = [](const json& l, const std::string& name) {
    for (const auto& p : l) {
      if (p["name"] == name) return p;
    }
    return json();
  };
  json mine = find(list, "My Voice");
  ASSERT_FALSE(mine.is_null());
  // The create stamp is 20 characters: 4 for the year, then five 2-digit fields, each after a
  // separator, plus the trailing Z (4 + 5*3 + 1 = 20).
  EXPECT_EQ(mine["create"].get<std::string>().size(), 20u);  // 2026-...T..:..:..Z
  EXPECT_EQ(inst_.Send({{"status", nullptr}})["status"]["preset_changed"], false);
  // Saving under a new name makes that preset the current one, which is why the nameless "save"
  // that follows has a preset to re-save.
  EXPECT_EQ(inst_.Send({{"presetinfo", nullptr}})["presetinfo"]["name"], "My Voice");
  // save without a name re-saves the current user preset
  EXPECT_TRUE(inst_.Send({{"save", nullptr}}).contains("save"));

  // Export wraps the content as presets.<name>, and the content's settings are the values saved
  // above.
  json exported = inst_.Send({{"export", "My Voice"}});
  json content = exported["export"]["presets"]["My Voice"];
  EXPECT_EQ(content["settings"]["limiter"]["ceiling"], -4.5);

  EXPECT_EQ(inst_.Send({{"delete", "My Voice"}}), json({{"delete", "My Voice"}}));
  EXPECT_TRUE(find(inst_.Send({{"presetlist", nullptr}})["presetlist"], "My Voice").is_null());

  // Import takes the content as a JSON string; the error cases show an object is accepted too. A
  // "/" in the name is accepted, and the folder check below covers where the file lands.
  json imported =
      inst_.Send({{"import", {{"preset", "Imported / 1"}, {"content", content.dump()}}}});
  EXPECT_EQ(imported, json({{"import", {{"preset", "Imported / 1"}}}}));
  EXPECT_FALSE(find(inst_.Send({{"presetlist", nullptr}})["presetlist"], "Imported / 1").is_null());
  // Loading a different preset first ensures that the values read back come from the imported
  // preset and are not left over from before.
  inst_.Send({{"load", "M&F - Natural"}});
  inst_.Send({{"load", "Imported / 1"}});
  json s = inst_.Send(
      {{"get",
        {{"settings",
          {{"limiter", nullptr}, {"bandprocess", {{"ratio", nullptr}}}}}}}})["get"]["settings"];
  EXPECT_EQ(s["limiter"]["ceiling"], -4.5);
  EXPECT_EQ(s["bandprocess"]["ratio"], json::array({2.0, 5.0, 2.0}));
  // stays inside the presets folder
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "presets"));
  // Every entry sits directly in the presets folder, so a name containing "/" did not create a
  // subfolder.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "presets"))
    EXPECT_EQ(e.path().parent_path(), dir_.path() / "presets");

  // exportfactory reads a factory preset in the same shape as export; factory presets are not in
  // the user list that export reads.
  json factory = inst_.Send({{"exportfactory", "Male - Warm"}});
  EXPECT_EQ(factory["exportfactory"]["presets"]["Male - Warm"]["settings"]["crossover"]["low"],
            180.0);
}

// Deleting the preset in use: the instance keeps its settings, names no
// preset (one that can no longer be loaded would be saved with the session)
// and counts as changed from its preset; the next state file says the same.
TEST_F(Protocol, DeletingTheLoadedPresetKeepsTheSettingsAndNamesNoPreset) {
  // The ceiling is changed before saving, so "In Use" differs from the factory settings and the
  // settings comparison later has something to detect.
  inst_.Send({{"set", {{"settings", {{"limiter", {{"ceiling", -7.5}}}}}}}});
  ASSERT_FALSE(inst_.Send({{"save", "In Use"}}).contains("ERROR"));
  ASSERT_FALSE(inst_.Send({{"save", "Other"}}).contains("ERROR"));
  ASSERT_FALSE(inst_.Send({{"load", "In Use"}}).contains("ERROR"));
  // Reads the preset name, factory_name, preset_changed and all settings, so one comparison shows
  // whether a delete touched the instance.
  const json query = {{"presetinfo", {{"name", nullptr}, {"factory_name", nullptr}}},
                      {"status", {{"preset_changed", nullptr}}},
                      {"settings", nullptr}};
  json before = inst_.Send({{"get", query}})["get"];
  int changed = -1;
  // Deleting a preset that is not in use must not change the flag or any of the queried values.
  inst_.Send({{"delete", "Other"}}, &changed);  // not the one in use: nothing changes
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(inst_.Send({{"get", query}})["get"], before);

  // Deleting the loaded preset clears the name but keeps factory_name and the settings, marks the
  // instance as changed, and leaves a nameless "save" with nothing to save to.
  EXPECT_EQ(inst_.Send({{"delete", "In Use"}}, &changed), json({{"delete", "In Use"}}));
  EXPECT_EQ(changed, 1);
  json after = inst_.Send({{"get", query}})["get"];
  EXPECT_EQ(after["presetinfo"]["name"], "");
  EXPECT_EQ(after["presetinfo"]["factory_name"], "M&F - Natural");
  EXPECT_EQ(after["status"]["preset_changed"], true);
  EXPECT_EQ(after["settings"], before["settings"]);
  EXPECT_NE(Error(inst_.Send({{"save", nullptr}})).find("save needs a preset name"),
            std::string::npos);

  // SaveState returns 0 on success. A second instance reading the same state file name must report
  // exactly what the first one showed after the delete.
  ASSERT_EQ(Lib().SaveState(inst_.get()), 0);
  EngineInstance reopened(dir_.str(), "proto");
  EXPECT_EQ(reopened.Send({{"get", query}})["get"], after);
}

// The preset store belongs to the folder, not to the instance: a second instance with a different
// state name lists a preset the first one saved.
TEST_F(Protocol, PresetsAreSharedByInstancesOfOneFolder) {
  json saved = inst_.Send({{"save", "Shared"}});
  ASSERT_FALSE(saved.contains("ERROR")) << saved.dump();
  EngineInstance other(dir_.str(), "proto2");
  bool found = false;
  json list = other.Send({{"presetlist", nullptr}});
  for (const auto& p : list["presetlist"]) found |= p["name"] == "Shared";
  EXPECT_TRUE(found) << other.Send({{"presetlist", nullptr}}).dump();
}

// A preset's file name is its %-encoded name plus ".json", and an atomic
// write adds a temporary suffix: the limit on names is decided on that, so a
// name that passes the check can be saved.
TEST_F(Protocol, PresetNamesFitTheFileNameLimitWhenEncoded) {
  // The limit works out to 240 bytes of encoded name. Plain "a" counts 1 byte, so 240 fit. "語" is
  // 3 UTF-8 bytes and 9 once encoded, so 26 * 9 = 234 fit but 27 * 9 = 243 do not. "д" gives 40 *
  // 6 = 240 and 41 * 6 = 246. "%" encodes as 3 bytes, so 80 * 3 = 240 and 81 * 3 = 243.
  struct Case {
    std::string name;
    bool fits;
  };
  const Case cases[] = {
      {Repeat("a", 240), true}, {Repeat("a", 241), false},  // plain bytes stay as they are
      {Repeat("語", 26), true}, {Repeat("語", 27), false},  // 9 encoded bytes each
      {Repeat("д", 40), true},  {Repeat("д", 41), false},   // 6 encoded bytes each
      {Repeat("%", 80), true},  {Repeat("%", 81), false},
  };
  for (const Case& c : cases) {
    // The same name is checked on both paths, save and import, and each reports its own error text
    // when the name is too long.
    json saved = inst_.Send({{"save", c.name}});
    json imported =
        inst_.Send({{"import", {{"preset", c.name}, {"content", {{"settings", json::object()}}}}}});
    if (c.fits) {
      EXPECT_FALSE(saved.contains("ERROR")) << c.name.size() << ": " << saved.dump();
      EXPECT_FALSE(imported.contains("ERROR")) << c.name.size() << ": " << imported.dump();
      // A name that passed the check must also load, which proves the file was really written
      // under the encoded name.
      EXPECT_FALSE(inst_.Send({{"load", c.name}}).contains("ERROR")) << c.name.size();
    } else {
      EXPECT_EQ(Error(saved), "invalid preset name for save") << c.name.size();
      EXPECT_EQ(Error(imported), "invalid preset name for import") << c.name.size();
    }
  }
}

// Pairs a raw request text with a part of the expected error message. The match is by substring,
// so the message can be shortened to its distinctive part.
struct ErrorCase {
  const char* request;
  const char* message;  // a part of the error text
};

// Runs the Protocol fixture once per ErrorCase, each with a fresh folder and instance.
class ProtocolErrors : public Protocol, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ProtocolErrors, AnswerWithAClearMessageAndChangeNothing) {
  // The vu meters are left out of both snapshots, so the comparison covers the settings, presets
  // and names that a refused request could have altered.
  json before = inst_.Send({{"get", nullptr}})["get"];
  before.erase("vu");
  int changed = -1;
  json a = inst_.SendText(GetParam().request, &changed);
  ASSERT_TRUE(a.contains("ERROR")) << a.dump();
  // An error answer holds only the ERROR member, never a partial result beside it. The later
  // comparison checks that a failed set was not partly applied, as in the case where a valid mute
  // comes before an unknown member.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(Error(a).find(GetParam().message), std::string::npos) << Error(a);
  EXPECT_EQ(changed, 0);
  json after = inst_.Send({{"get", nullptr}})["get"];
  after.erase("vu");
  EXPECT_EQ(before, after);
}

// Covers malformed JSON, including numbers too large for a double and an invalid byte in a string,
// then wrong shapes, read-only and unknown members, range and type checks on settings, preset name
// errors, import content checks and the _auth actions.
INSTANTIATE_TEST_SUITE_P(
    All, ProtocolErrors,
    testing::Values(
        ErrorCase{"not json", "bad JSON"}, ErrorCase{"", "bad JSON"},
        ErrorCase{R"({"get":1e999})", "bad JSON"},
        ErrorCase{R"({"set":{"settings":{"limiter":{"ceiling":-1e400}}}})", "bad JSON"},
        ErrorCase{"{\"load\":\"\xff\"}", "bad JSON"}, ErrorCase{"[]", "exactly one command"},
        ErrorCase{R"({"get":{},"set":{}})", "exactly one command"},
        ErrorCase{R"({"nope":1})", "unknown command: nope"},
        ErrorCase{R"({"get":5})", "wrong type for get"},
        ErrorCase{R"({"change":"x"})", "wrong type for change"},
        ErrorCase{R"({"set":5})", "wrong type for set"},
        ErrorCase{R"({"set":{"vu":{}}})", "read-only member: vu"},
        ErrorCase{R"({"set":{"status":{"preset_changed":true}}})", "read-only member: status"},
        ErrorCase{R"({"set":{"presetlist":[]}})", "read-only member: presetlist"},
        ErrorCase{R"({"set":{"foo":1}})", "unknown member: foo"},
        ErrorCase{R"({"set":{"settings":{"general":{"mute":1}}}})",
                  "wrong type for settings.general.mute"},
        ErrorCase{R"({"set":{"settings":{"limiter":{"ceiling":5}}}})",
                  "value out of range for settings.limiter.ceiling"},
        ErrorCase{R"({"set":{"settings":{"limiter":{"ceiling":"-3"}}}})",
                  "wrong type for settings.limiter.ceiling"},
        ErrorCase{R"({"set":{"settings":{"limiter":{"nope":5}}}})",
                  "unknown member: settings.limiter.nope"},
        ErrorCase{R"({"set":{"settings":{"nope":{}}}})", "unknown member: settings.nope"},
        ErrorCase{R"({"set":{"settings":{"bandgate":{"threshold":[1,2]}}}})",
                  "settings.bandgate.threshold"},
        ErrorCase{R"({"set":{"settings":{"bandgate":{"threshold":[-10,-10,10]}}}})",
                  "value out of range"},
        ErrorCase{R"({"set":{"settings":{"general":{"mute":true}},"foo":1}})",
                  "unknown member: foo"},
        ErrorCase{R"({"set":{"presetinfo":{"name":"Nope"}}})", "unknown preset: Nope"},
        ErrorCase{R"({"set":{"presetinfo":{"create":"x"}}})",
                  "read-only member: presetinfo.create"},
        ErrorCase{R"({"set":{"processorname":5}})", "wrong type for processorname"},
        ErrorCase{R"({"load":"Nope"})", "unknown preset: Nope"},
        ErrorCase{R"({"load":5})", "wrong type for load"},
        ErrorCase{R"({"load":""})", "invalid preset name"},
        ErrorCase{R"({"export":"Nope"})", "unknown preset: Nope"},
        ErrorCase{R"({"exportfactory":"Nope"})", "unknown factory preset: Nope"},
        ErrorCase{R"({"delete":"M&F - Natural"})", "factory presets cannot be deleted"},
        ErrorCase{R"({"delete":"Nope"})", "unknown preset: Nope"},
        ErrorCase{R"({"import":{"preset":"x"}})", "wrong type for import"},
        ErrorCase{R"({"import":{"preset":"x","content":"{bad"}})", "not valid JSON"},
        ErrorCase{R"({"import":{"preset":"x","content":{"settings":{"limiter":{"ceiling":9}}}}})",
                  "value out of range"},
        ErrorCase{R"({"import":{"preset":"x","content":{"name":"x"}}})", "has no settings"},
        ErrorCase{R"({"import":{"preset":"x","content":{"settings":{},"create":"yesterday"}}})",
                  "not a valid time"},
        ErrorCase{R"({"import":{"preset":"M&F - Natural","content":{"settings":{}}}})",
                  "used by a factory preset"},
        ErrorCase{R"({"save":null})", "save needs a preset name"},
        ErrorCase{R"({"save":5})", "wrong type for save"},
        ErrorCase{R"({"_auth":{"init":{"setup_account":{"user":""}}}})",
                  "wrong type for setup_account"},
        ErrorCase{R"({"_auth":{"init":{"unlogged_access":5}}})", "wrong type for unlogged_access"},
        ErrorCase{R"({"_auth":{"init":{"other":5}}})", "unknown member: _auth.init.other"},
        ErrorCase{R"({"_auth":{"nope":1}})", "unknown _auth action"},
        ErrorCase{R"({"_auth":5})", "wrong type for _auth"},
        ErrorCase{R"({"_auth":{"login":{"user":"a","secret_clear":"b"}}})", "login failed"}));

// Requests nested deeper than the protocol ever needs are refused before
// anything recursive touches them (copying a deep value ran out of stack).
TEST_F(Protocol, DeeplyNestedRequestsAreRefused) {
  // 100000 levels is far beyond the 16-level limit, deep enough that any recursion over the value
  // would be in danger of running out of stack.
  constexpr int kDeep = 100000;
  struct Case {
    std::string request, message;
  };
  // Covers nesting in arrays, in objects, in an unterminated request, and inside import content
  // given as a string, which is parsed separately and has its own message. The
  // brackets-in-a-string case reaches the name check instead. The last case is exactly one level
  // over the limit.
  const Case cases[] = {
      {R"({"import":{"preset":"d","content":)" + Repeat("[", kDeep) + Repeat("]", kDeep) + "}}",
       "request nested deeper than 16 levels"},
      {R"({"set":)" + Repeat(R"({"a":)", kDeep) + "1" + Repeat("}", kDeep) + "}",
       "request nested deeper than 16 levels"},
      {R"({"get":)" + Repeat("[", kDeep), "request nested deeper than 16 levels"},
      {R"({"import":{"preset":"d","content":")" + Repeat("[", kDeep) + Repeat("]", kDeep) +
           R"("}})",
       "import content is not valid JSON: nested deeper than 16 levels"},
      // brackets inside strings do not count
      {R"({"load":")" + Repeat("[{", kDeep) + R"("})", "invalid preset name"},
      // 17 levels: one more than a request may have
      {R"({"get":)" + Repeat(R"({"a":)", 16) + "null" + Repeat("}", 16) + "}",
       "request nested deeper than 16 levels"},
  };
  // Every refusal must also leave the changed flag at 0.
  for (const Case& c : cases) {
    int changed = -1;
    json a = inst_.SendText(c.request, &changed);
    EXPECT_NE(Error(a).find(c.message), std::string::npos) << Error(a);
    EXPECT_EQ(changed, 0);
  }
  // 16 levels are answered
  json a = inst_.SendText(R"({"get":)" + Repeat(R"({"a":)", 15) + "null" + Repeat("}", 15) + "}");
  // The outer request object plus 15 nested objects makes 16 levels. It is answered, and since "a"
  // is an unknown member it is dropped, leaving an empty object.
  EXPECT_EQ(a, json({{"get", json::object()}}));
  // The instance still answers normally after the deep requests were refused.
  EXPECT_EQ(inst_.Send({{"processorname", nullptr}})["processorname"], "My Processor Name");
}

// Log lines collected by the callback. The mutex guards them, so the test can read them safely
// under the same lock after the callback has been removed.
std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_log;
void CollectLog(int severity, const char* text) {
  std::lock_guard lock(g_log_mu);
  g_log.emplace_back(severity, text);
}

// What a client sends wrong is answered, not logged as the library's fault:
// a flood of such requests must not flood the log.
TEST_F(Protocol, BadRequestsLogNothingAboveVerbose) {
  // The severity is lowered to verbose, so any line the bad requests produce reaches the callback
  // and can be checked.
  const Library& L = Lib();
  L.SetLogSeverity(TREL_LOG_VERB);
  L.SetLoggerCallback(CollectLog);
  {
    std::lock_guard lock(g_log_mu);
    // Installing the callback can pass along lines logged earlier, as env_test expects for its
    // startup refusals, so these are cleared before the requests are sent.
    g_log.clear();  // lines kept from before the callback was set
  }
  for (const char* request : {R"({"get":1e999})", R"({"get":-1e999})", "[1e400]", "{\"", "nope",
                              R"({"load":"Nope"})", R"({"set":{"x":1}})"})
    EXPECT_TRUE(inst_.SendText(request).contains("ERROR")) << request;
  // The callback is removed and the severity restored before checking, because the library is
  // loaded once per program and these settings would otherwise leak into later tests.
  L.SetLoggerCallback(nullptr);
  L.SetLogSeverity(TREL_LOG_INFO);
  std::lock_guard lock(g_log_mu);
  // A line below the verbose level would mean a client's mistake was logged as a warning or error.
  for (const auto& [severity, text] : g_log) EXPECT_GE(severity, TREL_LOG_VERB) << text;
}

// The password is given in clear text only in the request. The state file must not contain it,
// must hold a hash in the "$argon2id$" format, and a login must succeed with the right password
// and fail with a wrong one.
TEST_F(Protocol, AdministratorPasswordIsStoredOnlyAsArgon2idHash) {
  int changed = 0;
  json a = inst_.Send(
      json::parse(
          R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"s3cret-pw"},"setup_is_admin":true}}})"),
      &changed);
  ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  EXPECT_EQ(changed, 1);
  // unlogged_access is an extra init option, stored as given under accounts.
  inst_.Send(json::parse(R"({"_auth":{"init":{"unlogged_access":"x"}}})"));
  ASSERT_EQ(Lib().SaveState(inst_.get()), 0);
  std::ifstream in(dir_.path() / "proto.state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  json state = json::parse(text);
  // rfind with position 0 checks only the start of the string, so the result is 0 exactly when the
  // hash begins with the prefix.
  EXPECT_EQ(state["accounts"]["admin"]["hash"].get<std::string>().rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(state["accounts"]["unlogged_access"], "x");
  EXPECT_FALSE(
      inst_.Send(json::parse(R"({"_auth":{"login":{"user":"admin","secret_clear":"s3cret-pw"}}})"))
          .contains("ERROR"));
  EXPECT_TRUE(
      inst_.Send(json::parse(R"({"_auth":{"login":{"user":"admin","secret_clear":"wrong"}}})"))
          .contains("ERROR"));
}

// The host sends no account when the administrator password is empty: the
// administrator "admin" then logs in with the empty password, never with the
// old one, and the page is never locked out.
TEST_F(Protocol, NoAccountMeansTheAdministratorWithoutPassword) {
  // An earlier account with a password is set up first, so the test can show the null set-up
  // really replaces it.
  inst_.Send(json::parse(
      R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"old-pw"}}}})"));
  int changed = 0;
  json a = inst_.Send(
      json::parse(R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":true}}})"), &changed);
  ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  EXPECT_EQ(changed, 1);
  // A null setup_account still leaves the administrator "admin" in place, as reported by the
  // status action.
  EXPECT_EQ(inst_.Send({{"_auth", {{"status", nullptr}}}})["_auth"]["status"]["admin"], true);
  struct Login {
    const char* user;
    const char* password;
    bool ok;
  };
  // Only "admin" with an empty password may log in; the old password and any other user are
  // refused.
  for (const Login& l :
       {Login{"admin", "", true}, Login{"admin", "old-pw", false}, Login{"other", "", false}}) {
    json login =
        inst_.Send({{"_auth", {{"login", {{"user", l.user}, {"secret_clear", l.password}}}}}});
    EXPECT_EQ(!login.contains("ERROR"), l.ok) << l.user << " / " << l.password;
  }
}

// Two set-ups at once (the host and a page): each is applied whole, one
// after the other. Either order leaves the unlogged rights of the first and
// the set-up flag of the second; a set-up that worked on a stale copy of the
// accounts would lose one of them.
TEST_F(Protocol, ConcurrentAccountSetUpsAreAppliedOneAfterTheOther) {
  // Both threads send an init at the same moment, each through its own client. Either order must
  // keep the first request's unlogged_access and the second request's setup_is_admin.
  const Library& L = Lib();
  const std::string requests[] = {
      R"({"_auth":{"init":{"setup_account":{"user":"one","secret_clear":"pw-1"},"unlogged_access":"v"}}})",
      R"({"_auth":{"init":{"setup_account":{"user":"two","secret_clear":"pw-2"},"setup_is_admin":false}}})"};
  // The latch makes each thread wait until both have their client, so the two ProcessJson calls
  // overlap as closely as possible.
  std::latch start(2);
  std::vector<std::thread> threads;
  for (const std::string& request : requests) {
    // Each thread copies the request, and a null flag pointer is passed because the changed flag
    // is not checked here.
    threads.emplace_back([&, request] {
      trel_client* c = L.NewClient(inst_.get());
      start.arrive_and_wait();
      char* answer = L.ProcessJson(c, request.c_str(), nullptr);
      // Each init is answered as a complete success, even though it ran at the same moment as the
      // other.
      EXPECT_EQ(std::string(answer), R"({"_auth":{"init":true}})");
      L.FreeJsonAnswer(answer);
      L.DeleteClient(c);
    });
  }
  for (auto& t : threads) t.join();
  // The merged result is read from the state file written by SaveState, which must succeed.
  ASSERT_EQ(L.SaveState(inst_.get()), 0);
  std::ifstream in(dir_.path() / "proto.state.json");
  json accounts = json::parse(in)["accounts"];
  EXPECT_EQ(accounts["unlogged_access"], "v") << accounts.dump();
  EXPECT_EQ(accounts["admin"]["setup"], false) << accounts.dump();
}

// A host preset store: names arrive as UTF-16.
struct HostStore {
  // Holds presets keyed by their UTF-16 names. The callbacks below get this object back through
  // the user pointer that was registered with SetPresetManager.
  std::map<std::u16string, std::string> presets;
};

// Returns a strdup copy that the engine hands back through StoreReleaseText, which frees it with
// the matching free(). Null means no such preset.
char* StoreRead(const char16_t* name, void* user) {
  auto* s = static_cast<HostStore*>(user);
  auto it = s->presets.find(name);
  return it == s->presets.end() ? nullptr : strdup(it->second.c_str());
}
void StoreReleaseText(char* text) { free(text); }
// Always succeeds, and a second write under the same name overwrites the first.
int StoreWrite(const char16_t* name, const char* content, void* user) {
  static_cast<HostStore*>(user)->presets[name] = content;
  return 0;
}
// Returns 0 when the name is present and -1 when it is not; StoreRemove uses the same codes.
int StoreExists(const char16_t* name, void* user) {
  return static_cast<HostStore*>(user)->presets.count(name) ? 0 : -1;
}
// Returns a calloc'd array with one extra null slot that ends the list, as StoreReleaseList
// requires. Each name is copied into a zero-filled buffer one unit longer than the name, so it
// ends with a null character.
char16_t** StoreGetAll(void* user) {
  auto* s = static_cast<HostStore*>(user);
  auto** list = static_cast<char16_t**>(calloc(s->presets.size() + 1, sizeof(char16_t*)));
  size_t i = 0;
  for (const auto& [name, content] : s->presets) {
    list[i] = static_cast<char16_t*>(calloc(name.size() + 1, sizeof(char16_t)));
    std::copy(name.begin(), name.end(), list[i]);
    ++i;
  }
  return list;
}
void StoreReleaseList(char16_t** list) {
  for (size_t i = 0; list[i] != nullptr; ++i) free(list[i]);
  free(list);
}
int StoreRemove(const char16_t* name, void* user) {
  return static_cast<HostStore*>(user)->presets.erase(name) ? 0 : -1;
}
// Rename is always refused here, and this test never renames a preset.
int StoreRename(const char16_t*, const char16_t*, void*) { return -1; }

// With a preset manager registered, presets go through the callbacks instead of files: no presets
// folder appears. A preset the host adds shows in the list once PresetManager_InformChange is
// called.
TEST(ProtocolHostStore, PresetsGoThroughTheHostStoreWithUtf16Names) {
  const Library& L = Lib();
  TempDir dir;
  HostStore store;
  trel_parameters* p = L.NewParameters();
  L.SetParameter(p, "STATE_FILENAME", "host");
  // SetPresetManager returns 0 when the callbacks are accepted, and they must be registered before
  // InitProcess2 reads the parameters.
  EXPECT_EQ(L.SetPresetManager(p, StoreRead, StoreReleaseText, StoreWrite, StoreExists, StoreGetAll,
                               StoreReleaseList, StoreRemove, StoreRename, 0, &store),
            0);
  trel_instance* inst = L.InitProcess2(dir.str().c_str(), p);
  L.FreeParameters(p);
  ASSERT_NE(inst, nullptr);
  trel_client* c = L.NewClient(inst);
  auto send = [&](const json& j) {
    char* t = L.ProcessJson(c, j.dump().c_str(), nullptr);
    json a = json::parse(t);
    L.FreeJsonAnswer(t);
    return a;
  };
  EXPECT_FALSE(send({{"save", "Stimme Ä"}}).contains("ERROR"));
  // The engine passes the name "Stimme Ä" to the store as UTF-16, including the non-ASCII
  // character.
  ASSERT_EQ(store.presets.count(u"Stimme Ä"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "presets"));
  // a preset added by the host shows after InformChange
  store.presets[u"From host"] = store.presets[u"Stimme Ä"];
  L.PresetManager_InformChange(inst, u"From host", 0);
  bool found = false;
  json list = send({{"presetlist", nullptr}});
  for (const auto& e : list["presetlist"]) found |= e["name"] == "From host";
  EXPECT_TRUE(found);
  EXPECT_FALSE(send({{"delete", "Stimme Ä"}}).contains("ERROR"));
  EXPECT_EQ(store.presets.count(u"Stimme Ä"), 0u);
  L.DeleteClient(c);
  L.ExitProcess(inst);
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// 0.1 cannot be held exactly as a double. Reading it back as "0.1" shows the value is written out
// as the shortest decimal that gives back the same number.
TEST(ProtocolNumbers, SettingsReadBackAsTheirShortestDecimal) {
  TempDir dir;
  EngineInstance inst(dir.str(), "numbers");
  inst.Send({{"set", {{"settings", {{"general", {{"input_gain", 0.1}}}}}}}});
  json a = inst.Send({{"get", {{"settings", {{"general", {{"input_gain", nullptr}}}}}}}});
  EXPECT_EQ(a["get"]["settings"]["general"]["input_gain"].dump(), "0.1");
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// Random requests built from the protocol's own words: every answer is JSON,
// either the command's member or an ERROR, and the instance still works.
TEST(ProtocolRobustness, RandomRequestsNeverBreakTheInstance) {
  TempDir dir;
  EngineInstance inst(dir.str(), "fuzz");
  // A fixed seed makes every run send the same 1500 requests, so a failure can be reproduced.
  std::mt19937 rng(1234);
  const std::vector<json> leaves = {nullptr,
                                    true,
                                    5,
                                    -1e300,
                                    "x",
                                    "M&F - Natural",
                                    json::array({1, 2, 3}),
                                    json::object(),
                                    json::array(),
                                    "\xff\xfe",
                                    1e-40};
  const std::vector<std::string> words = {
      "get",       "change",          "set",           "load",
      "save",      "import",          "export",        "delete",
      "_info",     "_auth",           "init",          "login",
      "settings",  "general",         "mute",          "limiter",
      "ceiling",   "presetinfo",      "name",          "vu",
      "preset",    "content",         "processorname", "bandgate",
      "threshold", "unlogged_access", "setup_account", "exportfactory",
      "status"};
  std::function<json(int)> make = [&](int depth) -> json {
    // Stops at depth 0 or, one time in three, earlier with a random leaf, so objects nest at most
    // four levels below the command.
    if (depth == 0 || rng() % 3 == 0) return leaves[rng() % leaves.size()];
    json o = json::object();
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) o[words[rng() % words.size()]] = make(depth - 1);
    return o;
  };
  for (int i = 0; i < 1500; ++i) {
    // words[rng() % 10] picks only from the first ten words, which are the command names from get
    // to _auth.
    json request = json::object({{words[rng() % 10], make(4)}});
    // The ignore handler drops invalid UTF-8 bytes such as those in the "\xff\xfe" leaf instead of
    // throwing, so dump() always gives some text.
    std::string text = request.dump(-1, ' ', false, json::error_handler_t::ignore);
    if (text.find("setup_account") != std::string::npos)
      continue;  // the slow hash adds nothing here
    // One request in five is cut to a random length from 0 up to its full size, so empty and
    // half-written texts are sent too.
    if (rng() % 5 == 0) text = text.substr(0, rng() % (text.size() + 1));  // truncated
    json a = inst.SendText(text);
    // Every answer, valid or not, must be a JSON object with exactly one member: the command's own
    // answer or ERROR.
    ASSERT_TRUE(a.is_object() && a.size() == 1) << text << " -> " << a.dump();
  }
  // After all the requests, reads and a state save still succeed.
  json a = inst.Send({{"get", {{"processorname", nullptr}}}});
  EXPECT_TRUE(a["get"]["processorname"].is_string());
  EXPECT_EQ(Lib().SaveState(inst.get()), 0);
}

}  // namespace
}  // namespace engine_test
