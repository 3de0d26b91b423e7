// The command client: request texts, error answers, decoding into records,
// preset times; and the per-connection pool of clients.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "engine_fixture.h"
#include "process/commands/client.h"
#include "process/process_commands_client.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"

namespace trel::commands {
namespace {

// Records every request and answers with scripted texts.
class FakeClient : public Client {
 public:
  // Logs every request that reaches it and answers with the front of answers, or "{}" once none
  // are queued; changed is copied into every answer.
  Answer ProcessJSONString(const std::string& request) override {
    requests.push_back(request);
    Answer answer{.text = answers.empty() ? "{}" : answers.front(), .changed = changed};
    if (!answers.empty()) answers.pop_front();
    return answer;
  }
  // Only counts calls, so the pool tests can tell which clients were closed and how often.
  void Close() override { ++closed; }

  std::vector<std::string> requests;
  std::deque<std::string> answers;
  bool changed = false;
  int closed = 0;
};

// Each case runs on a new FakeClient and must send exactly one request, its text followed by a
// newline.
TEST(Requests, EveryOperationSendsItsExactText) {
  struct Case {
    const char* operation;
    std::function<void(Client&)> call;
    const char* request;
  } cases[] = {
      {"SetupAdmin account",
       [](Client& c) {
         (void)c.SetupAdmin(SetupAccount{"admin", "pa\"ss"}, true);
       },
       R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pa\"ss"},"setup_is_admin":true}}})"},
      {"SetupAdmin none", [](Client& c) { (void)c.SetupAdmin(std::nullopt, false); },
       R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":false}}})"},
      {"SetupUnloggedAccess",
       [](Client& c) {
         perm::Access a;
         a.SavePreset = true;  // made consistent before sending
         (void)c.SetupUnloggedAccess(a);
       },
       R"({"_auth":{"init":{"unlogged_access":"xvws"}}})"},
      {"Set", [](Client& c) { (void)c.Set(Json::parse(R"({"mute":true,"a":1})")); },
       R"({"set":{"mute":true,"a":1}})"},
      {"Get",
       [](Client& c) {
         Json target = Json::parse(R"({"mute":null})");
         (void)c.Get(target);
       },
       R"({"get":{"mute":null}})"},
      {"Change",
       [](Client& c) {
         // A default Status is sent as the template of the fields asked for.
         Status s;
         (void)c.Change(s);
       },
       R"({"change":{"preset_changed":false,"version":""}})"},
      {"GetProcessorName", [](Client& c) { (void)c.GetProcessorName(); },
       R"({"get":{"processorname":""}})"},
      {"SetProcessorName", [](Client& c) { (void)c.SetProcessorName("Voix « 1 »"); },
       R"({"set":{"processorname":"Voix « 1 »"}})"},
      {"GetStatus", [](Client& c) { (void)c.GetStatus(); },
       R"({"get":{"status":{"preset_changed":false,"version":""}}})"},
      {"GetInfo", [](Client& c) { (void)c.GetInfo(); },
       R"({"_info":{"product":"","version":"","title":"","use_presets":false,"use_undoredo":false}})"},
      {"LoadPreset", [](Client& c) { (void)c.LoadPreset("Studio"); }, R"({"load":"Studio"})"},
      {"GetFactoryList", [](Client& c) { (void)c.GetFactoryList(); },
       R"({"get":{"factorylist":null}})"},
      {"GetPresetList", [](Client& c) { (void)c.GetPresetList(); },
       R"({"get":{"presetlist":null}})"},
      {"GetOnAirPresetInfo", [](Client& c) { (void)c.GetOnAirPresetInfo(); },
       R"({"get":{"presetinfo":null}})"},
      {"ImportPreset", [](Client& c) { (void)c.ImportPreset("P", Json::parse(R"({"gain":2})")); },
       R"({"import":{"preset":"P","content":{"gain":2}}})"},
      {"ImportPreset text", [](Client& c) { (void)c.ImportPreset("P", Json("raw text")); },
       R"({"import":{"preset":"P","content":"raw text"}})"},
      {"ExportPreset", [](Client& c) { (void)c.ExportPreset("P"); }, R"({"export":"P"})"},
      {"ExportFactoryPreset", [](Client& c) { (void)c.ExportFactoryPreset("F"); },
       R"({"exportfactory":"F"})"},
      {"DeletePreset", [](Client& c) { (void)c.DeletePreset("P"); }, R"({"delete":"P"})"},
  };
  // A fresh client per case keeps one case's requests out of the next.
  for (const auto& c : cases) {
    FakeClient client;
    c.call(client);
    ASSERT_EQ(client.requests.size(), 1u) << c.operation;
    EXPECT_EQ(client.requests[0], std::string(c.request) + "\n") << c.operation;
  }
}

TEST(Requests, InvalidUtf8IsReplacedNotThrown) {
  FakeClient client;
  (void)client.LoadPreset("bad\xff name");
  ASSERT_EQ(client.requests.size(), 1u);
  // The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD, instead of making the encoding
  // throw.
  EXPECT_EQ(client.requests[0], "{\"load\":\"bad\xef\xbf\xbd name\"}\n");
}

TEST(Requests, SendCommandPassesTextUnchanged) {
  FakeClient client;
  client.answers = {"not json at all"};
  client.changed = true;
  Answer answer = client.SendCommand("{\"raw\":1}");
  // SendCommand adds no newline and returns the answer as it came, even when it is not JSON, with
  // its changed flag.
  EXPECT_EQ(client.requests[0], "{\"raw\":1}");
  EXPECT_EQ(answer.text, "not json at all");
  EXPECT_TRUE(answer.changed);
}

// Optional members such as preset_extension and the module lists appear only when set, also inside
// nested module infos; unset times show as "0001-01-01T00:00:00Z", and FactoryDescr always keeps
// library and tags.
TEST(Requests, InfoOmitsEmptyMembersOnlyWhenEmpty) {
  Info info;
  info.product = "p";
  info.preset_extension = ".vpr";
  info.modules = {"eq"};
  info.modules_infos["eq"].title = "EQ";
  EXPECT_EQ(Json(info).dump(),
            R"({"product":"p","version":"","title":"","preset_extension":".vpr",)"
            R"("use_presets":false,"use_undoredo":false,"_modules_":["eq"],)"
            R"("_modules_infos_":{"eq":{"product":"","version":"","title":"EQ",)"
            R"("use_presets":false,"use_undoredo":false}}})");
  PresetDescr descr;
  descr.name = "n";
  EXPECT_EQ(Json(descr).dump(), R"({"name":"n","factory_name":"","create":"0001-01-01T00:00:00Z",)"
                                R"("modify":"0001-01-01T00:00:00Z"})");
  descr.tags = {"t"};
  EXPECT_NE(Json(descr).dump().find(R"("tags":["t"])"), std::string::npos);
  FactoryDescr factory;
  EXPECT_EQ(Json(factory).dump(), R"({"name":"","displayname":"","library":[],"tags":[]})");
}

// An answer counts as an error only when, after leading white space, "ERROR" is the first member
// of a top-level object and is followed straight by the colon.
TEST(ErrorAnswers, DetectionFollowsThePattern) {
  struct Case {
    const char* answer;
    bool is_error;
  } cases[] = {
      {R"({"ERROR":"x"})", true},
      {"  \n\t{ \r\n \"ERROR\":{}}", true},
      {R"({"ERROR" : "x"})", false},  // no white space allowed before the colon
      {R"({"result":{"ERROR":"x"}})", false},
      {R"({"ok":1,"ERROR":"x"})", false},
      {R"(["ERROR":1])", false},
      {R"({"error":"x"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsErrorAnswer(c.answer), c.is_error) << c.answer;
}

// Runs each answer through DeletePreset: an ERROR object gives its message, an ERROR string gives
// itself, an ERROR object without a message gives an empty text, and an empty answer fails too.
TEST(ErrorAnswers, TableOfAnswers) {
  struct Case {
    const char* answer;
    bool failed;
    const char* text;  // the error text when failed
  } cases[] = {
      {R"({"ERROR":{"message":"preset not found"}})", true, "preset not found"},
      {"\n   {\"ERROR\":{\"message\":\"préréglage absent\"}}", true, "préréglage absent"},
      {R"({"ERROR":"old style failure"})", true, "old style failure"},
      {" \t{ \"ERROR\":\"spaced\"}", true, "spaced"},
      {R"({"ERROR":{"code":3}})", true, ""},
      {R"({"result":{"ERROR":"x"}})", false, ""},
      {R"({"get":{"list":["ERROR"]},"note":"ERROR"})", false, ""},
      {"", true, "empty answer"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.answers = {c.answer};
    auto status = client.DeletePreset("x");
    EXPECT_EQ(!status, c.failed) << c.answer;
    if (c.failed && !status) {
      EXPECT_EQ(status.error().Text(), c.text) << c.answer;
    }
  }
}

// An ERROR value that is neither object nor string, or broken JSON, is reported as a decoding
// failure whose text names "errormsg".
TEST(ErrorAnswers, UndecodableErrorAnswerGivesTheFirstDecodingFailure) {
  FakeClient client;
  client.answers = {R"({"ERROR":42})"};
  auto status = client.LoadPreset("x");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kDecoding));
  EXPECT_NE(status.error().Text().find("errormsg"), std::string::npos) << status.error().Text();
  client.answers = {R"({"ERROR": broken)"};
  status = client.LoadPreset("x");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kDecoding));
}

// An empty answer has its own kind, kEmptyAnswer, so callers can tell it from text that failed to
// decode.
TEST(ErrorAnswers, EmptyAnswerIsNotADecodingFailure) {
  FakeClient client;
  client.answers = {""};
  auto name = client.GetProcessorName();
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().Is(kEmptyAnswer));
  EXPECT_EQ(name.error().Text(), "empty answer");
}

TEST(Answers, DecodedIntoRecords) {
  FakeClient client;
  client.answers = {
      R"({"get":{"processorname":"Voix 1"}})",
      R"({"get":{"status":{"preset_changed":true,"version":"3.2"}}})",
      R"({"_info":{"product":"Haldrin","use_presets":true,"_modules_":["a"],"_modules_infos_":{"a":{"title":"A"}}}})",
      R"({"get":{"factorylist":[{"name":"f","displayname":"F","library":["l"],"tags":[]}]}})"};
  EXPECT_EQ(*client.GetProcessorName(), "Voix 1");
  EXPECT_EQ(*client.GetStatus(), (Status{true, "3.2"}));
  auto info = client.GetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->product, "Haldrin");
  EXPECT_TRUE(info->use_presets);
  EXPECT_EQ(info->modules, std::vector<std::string>{"a"});
  EXPECT_EQ(info->modules_infos.at("a").title, "A");
  auto factories = client.GetFactoryList();
  ASSERT_TRUE(factories);
  EXPECT_EQ(*factories, (std::vector<FactoryDescr>{{"f", "F", {"l"}, {}}}));
}

// A wrong field type, an array instead of an object and a string in place of the status record all
// end in kDecoding.
TEST(Answers, WrongTypesFailTheDecoding) {
  FakeClient client;
  client.answers = {R"({"get":{"status":{"preset_changed":"yes"}}})", R"([1,2])",
                    R"({"get":{"status":"text"}})"};
  for (int i = 0; i < 3; ++i) {
    auto status = client.GetStatus();
    ASSERT_FALSE(status) << i;
    EXPECT_TRUE(status.error().Is(kDecoding)) << status.error().Text();
  }
}

// Get merges the answer into the target: only fields present in the answer change, so
// preset_changed stays true; Change merges a JSON object member by member.
TEST(Answers, GetAndChangeFillTheTargetInPlace) {
  FakeClient client;
  Status target{true, "old"};
  client.answers = {R"({"get":{"version":"new"}})"};
  ASSERT_TRUE(client.Get(target));
  EXPECT_EQ(target, (Status{true, "new"}));  // preset_changed kept

  Json json_target = Json::parse(R"({"mute":false,"gain":1})");
  client.answers = {R"({"change":{"mute":true}})"};
  ASSERT_TRUE(client.Change(json_target));
  EXPECT_EQ(json_target, Json::parse(R"({"mute":true,"gain":1})"));

  // A null pointer target fails with its own text before anything is sent, while a real pointer
  // works like a reference.
  Status* none = nullptr;
  auto status = client.Get(none);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "get needs a pointer for answer");
  EXPECT_TRUE(client.Get(&target));
}

// Set passes on the answer's changed flag as its result.
TEST(Answers, SetPassesTheFlagOn) {
  FakeClient client;
  client.changed = true;
  client.answers = {R"({"set":{"mute":true}})"};
  auto flag = client.Set(Json::parse(R"({"mute":true})"));
  ASSERT_TRUE(flag);
  EXPECT_TRUE(*flag);
  client.changed = false;
  EXPECT_FALSE(*client.Set(Json::object()));
}

// The four answers are used in turn: a full record, a missing presetinfo, a null one, and one with
// a bad time.
TEST(Answers, OnAirPresetInfo) {
  FakeClient client;
  client.answers = {
      R"({"get":{"presetinfo":{"name":"Studio","factory_name":"Base","create":"2024-05-01T10:20:30+02:00","modify":"2024-05-01 10:20:30"}}})",
      R"({"get":{}})", R"({"get":{"presetinfo":null}})",
      R"({"get":{"presetinfo":{"create":"yesterday"}}})"};
  auto info = client.GetOnAirPresetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->name, "Studio");
  EXPECT_EQ(info->create.String(), "2024-05-01T10:20:30+02:00");
  // A time written with a space and no zone is read as UTC and shown with Z.
  EXPECT_EQ(info->modify.String(), "2024-05-01T10:20:30Z");
  for (int i = 0; i < 2; ++i) {
    auto none = client.GetOnAirPresetInfo();
    ASSERT_FALSE(none);
    // A missing presetinfo and a null one both give "no preset info".
    EXPECT_EQ(none.error().Text(), "no preset info");
  }
  auto bad = client.GetOnAirPresetInfo();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kDecoding));
  EXPECT_NE(bad.error().Text().find("yesterday"), std::string::npos);
}

TEST(Answers, PresetListWithTimes) {
  FakeClient client;
  client.answers = {
      R"({"get":{"presetlist":[{"name":"a","create":"2024-01-02T03:04:05Z","modify":"2024-01-02 03:04:05","tags":["x"]},{"name":"b"}]}})"};
  auto list = client.GetPresetList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  // The same moment in RFC 3339 and in the space form compares equal; a record without times keeps
  // the zero time.
  EXPECT_EQ((*list)[0].create, (*list)[0].modify);
  EXPECT_EQ((*list)[0].tags, std::vector<std::string>{"x"});
  EXPECT_TRUE((*list)[1].create.IsZero());
}

TEST(Answers, ExportGivesTheRawValueOrEmptyAnswer) {
  FakeClient client;
  client.answers = {R"({"export":{"presets":{"P":{"gain":2,"eq":[1,2]}}}})",
                    R"({"export":{"presets":{"Other":{}}}})",
                    R"({"exportfactory":{"presets":{"F":"text"}}})"};
  // The result is the raw JSON text of the named preset; a name missing from presets gives "empty
  // answer", and a string preset comes back with its quotes.
  EXPECT_EQ(*client.ExportPreset("P"), R"({"gain":2,"eq":[1,2]})");
  auto missing = client.ExportPreset("P");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "empty answer");
  EXPECT_EQ(*client.ExportFactoryPreset("F"), R"("text")");
}

// The exported value is the engine's own text: numbers beyond 64 bits,
// number spellings, escapes and spacing come back byte for byte.
TEST(Answers, ExportKeepsTheEngineText) {
  struct Case {
    const char* answer;
    const char* name;
    const char* raw;  // null: "empty answer"
  } cases[] = {
      {R"({"export":{"presets":{"P":{"big":123456789012345678901234567890,"neg":-98765432109876543210}}}})",
       "P", R"({"big":123456789012345678901234567890,"neg":-98765432109876543210})"},
      {R"({"export":{"presets":{"P":[1.0,1e2,0.1000,-0E-0,1E+2,5e-324]}}})", "P",
       R"([1.0,1e2,0.1000,-0E-0,1E+2,5e-324])"},
      {R"({"export":{"presets":{"P":{"t":"\u00e9\"\\\/","x":{ "y" : [ ] }}}}})", "P",
       R"({"t":"\u00e9\"\\\/","x":{ "y" : [ ] }})"},
      {"{ \"export\" :\n { \"presets\" : { \"P\" :\t{\"a\":1} , \"Q\":2 } } }", "P", R"({"a":1})"},
      {R"({"export":{"x":{"presets":{"P":1}},"presets":{"Q":{"P":3},"P":"{\"P\":}"}}})", "P",
       R"("{\"P\":}")"},
      {R"({"export":{"presets":{"\u00e9t\u00e9":false,"été2":null}}})", "été", "false"},
      {R"({"export":{"presets":{"été2":null}}})", "été2", "null"},
      {R"({"export":{"presets":{"P":1,"P":2}}})", "P", "2"},           // the last one, as decoded
      {"\xEF\xBB\xBF{\"export\":{\"presets\":{\"P\":7}}}", "P", "7"},  // byte-order mark
      {R"({"export":{"presets":{"Q":{"P":1}}}})", "P", nullptr},
      {R"({"export":{"presets":["P"]}})", "P", nullptr},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.answers = {c.answer};
    auto exported = client.ExportPreset(c.name);
    if (c.raw == nullptr) {
      ASSERT_FALSE(exported) << c.answer;
      EXPECT_TRUE(exported.error().Is(kEmptyAnswer)) << c.answer;
    } else {
      ASSERT_TRUE(exported) << c.answer << ": " << exported.error().Text();
      EXPECT_EQ(*exported, c.raw) << c.answer;
    }
  }
  FakeClient factory;
  factory.answers = {R"({"exportfactory":{"presets":{"F":{"id":18446744073709551616}}}})"};
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned number, yet its digits come
  // back unchanged.
  EXPECT_EQ(*factory.ExportFactoryPreset("F"), R"({"id":18446744073709551616})");
}

// RFC 3339 needs a zone; the space form has none and is read as UTC. Fractional seconds are
// dropped from the shown form but the offset is kept: 10:20:30+02:00 is 08:20:30 UTC, 7200 s
// before the Z case, 1714558830 - 7200 = 1714551630.
TEST(PresetTime, ReadingForms) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
    int64_t unix_seconds;
  } cases[] = {
      {"2024-05-01T10:20:30+02:00", true, "2024-05-01T10:20:30+02:00", 1714551630},
      {"2024-05-01T10:20:30Z", true, "2024-05-01T10:20:30Z", 1714558830},
      {"2024-05-01T10:20:30.250-05:30", true, "2024-05-01T10:20:30-05:30", 1714578630},
      {"2024-05-01 10:20:30", true, "2024-05-01T10:20:30Z", 1714558830},
      {"2024-02-29 23:59:59", true, "2024-02-29T23:59:59Z", 1709251199},
      {"2023-02-29 10:00:00", false, "", 0},
      {"2024-05-01T10:20:30", false, "", 0},  // RFC 3339 needs a zone
      {"2024-05-01 10:20:30Z", false, "", 0},
      {"2024-05-01", false, "", 0},
      {"2024-13-01T00:00:00Z", false, "", 0},
      {"2024-05-01T24:00:00Z", false, "", 0},
      {"yesterday", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = PresetTime::Parse(c.text);
    EXPECT_EQ(bool(t), c.ok) << c.text;
    // Failed parses have nothing more to compare.
    if (!t || !c.ok) continue;
    EXPECT_EQ(t->String(), c.shown) << c.text;
    EXPECT_EQ(floor<seconds>(t->Utc()).time_since_epoch().count(), c.unix_seconds) << c.text;
  }
}

// A time is written to JSON as its RFC 3339 string with the original offset and read back equal;
// the zero time shows as year 1 in UTC.
TEST(PresetTime, WrittenAsRfc3339AndReadBack) {
  auto t = PresetTime::Parse("2024-05-01T10:20:30+02:00");
  ASSERT_TRUE(t);
  Json j = *t;
  EXPECT_EQ(j.dump(), R"("2024-05-01T10:20:30+02:00")");
  PresetTime back;
  j.get_to(back);
  EXPECT_EQ(back, *t);
  EXPECT_EQ(PresetTime().String(), "0001-01-01T00:00:00Z");
}

// The command client over a real library client (the fixture's responder).
TEST(InstanceClient, TalksThroughTheLibrary) {
  testing::FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_TRUE(instance);
  // The engine counts its open library clients; NewClient adds one and Close takes it away again,
  // and a second Close leaves the count unchanged.
  long clients = engine.Counter("clients");
  auto client = NewClient(**instance);
  ASSERT_TRUE(client);
  EXPECT_EQ(engine.Counter("clients"), clients + 1);
  engine.PushAnswer(R"({"get":{"processorname":"Chœur"}})");
  EXPECT_EQ(*(*client)->GetProcessorName(), "Chœur");
  // The request reaches the engine as the same text FakeClient records, newline included.
  EXPECT_EQ(engine.LastRequest(), "{\"get\":{\"processorname\":\"\"}}\n");
  engine.PushAnswer(R"({"ERROR":{"message":"denied"}})");
  EXPECT_EQ((*client)->SetProcessorName("x").error().Text(), "denied");
  engine.PushAnswer(R"({"set":{}})");
  EXPECT_TRUE(*(*client)->Set(Json::parse(R"({"mute":true})")));
  // A null answer from the engine reaches the caller as the "empty answer" error.
  engine.PushAnswer(nullptr);
  EXPECT_EQ((*client)->LoadPreset("x").error().Text(), "empty answer");
  (*client)->Close();
  (*client)->Close();
  EXPECT_EQ(engine.Counter("clients"), clients);
}

}  // namespace
}  // namespace trel::commands

namespace trel::process {
namespace {

// Shared pointers let the test keep its own reference and read closed after the pool has dropped a
// client.
std::shared_ptr<commands::FakeClient> Fake() { return std::make_shared<commands::FakeClient>(); }

// An empty pool accepts CloseClient for any index, yet GetClient still fails; once slots exist,
// indexes outside them fail for both, and CloseClient's error text ends in a newline.
TEST(Pool, SlotsAndIndexes) {
  ProcessCommandsClient pool;
  EXPECT_EQ(pool.GetClientCount(), 0u);
  EXPECT_TRUE(pool.CloseClient(5));  // empty pool: no error for any index
  EXPECT_TRUE(pool.CloseClient(-1));
  auto get = pool.GetClient(0);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "GetClient invalid index");

  // SetClientCount makes empty slots, which GetClient returns as null rather than as an error.
  pool.SetClientCount(3);
  EXPECT_EQ(pool.GetClientCount(), 3u);
  EXPECT_EQ(*pool.GetClient(2), nullptr);
  EXPECT_FALSE(pool.GetClient(3));
  EXPECT_FALSE(pool.GetClient(-1));

  auto a = Fake(), b = Fake(), c = Fake();
  pool.AddClient(1, a);
  EXPECT_EQ(*pool.GetClient(1), a);
  pool.AddClient(1, b);  // replaces; a is dropped without being closed
  EXPECT_EQ(a->closed, 0);
  EXPECT_EQ(*pool.GetClient(1), b);
  // An index past the end, like a negative one, appends to the pool: 10 lands in slot 3 and -2 in
  // slot 4.
  pool.AddClient(10, c);  // beyond the end: appended
  EXPECT_EQ(pool.GetClientCount(), 4u);
  EXPECT_EQ(*pool.GetClient(3), c);
  pool.AddClient(-2, a);
  EXPECT_EQ(*pool.GetClient(4), a);

  auto closed = pool.CloseClient(7);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "CloseClient invalid index 7\n");
  EXPECT_EQ(pool.CloseClient(-1).error().Text(), "CloseClient invalid index -1\n");
  // Closing an empty slot succeeds; closing a filled one calls Close once and leaves the slot
  // empty.
  EXPECT_TRUE(pool.CloseClient(0));  // empty slot
  EXPECT_TRUE(pool.CloseClient(1));
  EXPECT_EQ(b->closed, 1);
  EXPECT_EQ(*pool.GetClient(1), nullptr);
}

TEST(Pool, CloseAllAndSetCount) {
  ProcessCommandsClient pool;
  auto a = Fake(), b = Fake();
  pool.AddClient(0, a);
  // Putting nullptr in slot 0 drops a without closing it; index 5 then appends b as slot 1.
  pool.AddClient(0, nullptr);
  pool.AddClient(5, b);
  EXPECT_EQ(pool.GetClientCount(), 2u);
  // Shrinking cuts off b without closing it.
  pool.SetClientCount(1);  // drops without closing
  EXPECT_EQ(a->closed + b->closed, 0);
  pool.AddClient(0, a);
  pool.AddClient(1, b);
  // Closes each client once and empties the pool, so the count drops to 0.
  pool.CloseAllClient();
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(b->closed, 1);
  EXPECT_EQ(pool.GetClientCount(), 0u);
}

// A client that tolerates use from several threads, for the race below.
class CountingClient : public commands::Client {
 public:
  // Counters are atomic because several threads may call one client at once.
  commands::Answer ProcessJSONString(const std::string&) override {
    ++calls;
    return {.text = "{}", .changed = false};
  }
  void Close() override { ++closed; }
  std::atomic<int> calls{0};
  std::atomic<int> closed{0};
};

// Four threads replace, fetch and close the same four slots; a fetched client stays usable after
// another thread replaces or closes its slot, since GetClient hands back a shared pointer of its
// own.
TEST(Pool, ConnectionsRaceOnOnePool) {
  ProcessCommandsClient pool;
  pool.SetClientCount(4);
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        pool.AddClient((t + i) % 4, std::make_shared<CountingClient>());
        // The first test is the result, the second whether the slot held a client at all.
        if (auto client = pool.GetClient(i % 4); client && *client) {
          (void)(*client)->LoadPreset("x");  // used outside the pool's lock
          ++sent;
        }
        (void)pool.CloseClient((t * i) % 4);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // AddClient indexes stay within 0 to 3 and CloseClient only empties slots, so the pool still has
  // four slots.
  EXPECT_EQ(pool.GetClientCount(), 4u);
  EXPECT_GT(sent.load(), 0);
  pool.CloseAllClient();
  EXPECT_EQ(pool.GetClientCount(), 0u);
}

}  // namespace
}  // namespace trel::process
