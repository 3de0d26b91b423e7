// Sessions of the product record on the virtual device with the real engine,
// through real command clients: the file names, the record each connection
// polls, creating, saving, loading and deleting sessions, and a save killed
// half way that leaves the old file whole.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/product/session_records.h"
#include "devices/device_rig.h"

// Passed to posix_spawn so the probe runs with this process's environment and therefore looks in
// the same registry and configuration folder as the rig, where it finds the session the test
// created.
extern char** environ;

namespace trel::app {
namespace {

namespace fs = std::filesystem;
using devices::testing::DeviceRig;
using devices::testing::kVirtual;
using devices::testing::LogCapture;
using trel::testing::ReadFile;
using trel::testing::WriteFile;

// Gives an empty string when there is no error, so the same call works as a streamed failure
// message and as the value compared with an expected error text.
std::string ErrorText(const devices::AnalyzeResult& r) {
  return r.error ? r.error.value().Text() : "";
}

// Sorted because directory iteration order is unspecified; comparing the sorted list with an exact
// vector also shows that no temporary or other stray file is left in the folder.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The virtual device running with four instances, the product started, and
// connections holding a command client per instance.
class Sessions : public ::testing::Test {
 protected:
  // The device starts first because Connect asks the running manager how many instances are in
  // use.
  void SetUp() override {
    StartDevice();
    connection_ = Connect();
  }

  // The manager starts before the product and stops after it; StopDevice undoes StartDevice in
  // reverse order.
  void StartDevice() {
    ASSERT_TRUE(rig_.Manager().Start(kVirtual));
    rig_.product.Start();
  }
  void StopDevice() {
    rig_.product.Stop();
    ASSERT_TRUE(rig_.Manager().Stop());
  }

  // Each call builds a separate connection whose first poll returns the whole record, as
  // EachConnectionReceivesEveryChangeOnce shows; SetClientCount is called before the clients are
  // added, one per used instance.
  std::shared_ptr<Process_HaldrinConnection> Connect() {
    auto connection = rig_.product.CreateProcessConnection();
    const int used = rig_.Manager().GetUsedInstances();
    connection->SetClientCount(static_cast<size_t>(used));
    for (int i = 0; i < used; ++i) {
      auto client = rig_.main.NewClient(i);
      EXPECT_TRUE(client) << i;
      if (client) connection->AddClient(i, *client);
    }
    rig_.main.RegisterConnection(connection);
    return connection;
  }

  // handled says whether the product took the command, error carries its failure, and value
  // carries its answer.
  devices::AnalyzeResult Run(Process_HaldrinConnection& connection, const std::string& command,
                             const std::string& data = "") {
    return rig_.product.AnalyzeJSON(connection, command, data);
  }
  devices::AnalyzeResult Run(const std::string& command, const std::string& data = "") {
    return Run(*connection_, command, data);
  }
  // The "GetSession" answer; null when nothing changed.
  devices::Json Poll(Process_HaldrinConnection& connection) {
    // A poll must always be taken and never fail; a missing value turns into a null Json, which
    // the tests read as "nothing changed since this connection last polled".
    auto r = Run(connection, "GetSession");
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.error) << ErrorText(r);
    return r.value.value_or(devices::Json());
  }
  devices::Json Poll() { return Poll(*connection_); }

  // GetClient's result is checked at both levels and then dereferenced twice to reach the
  // instance's command client.
  commands::Client& ClientOf(int index) {
    auto client = connection_->GetClient(index);
    EXPECT_TRUE(client && *client);
    return **client;
  }
  // Processor name, preset, mute and operate as the instance reports them.
  SessionInstance StateOf(int index) {
    // Get fills the null fields in place, so the answer holds just the four values a session file
    // stores for an instance.
    devices::Json state = {{"processorname", nullptr},
                           {"presetinfo", {{"name", nullptr}}},
                           {"settings", {{"general", {{"mute", nullptr}, {"operate", nullptr}}}}}};
    EXPECT_TRUE(ClientOf(index).Get(state));
    return {state["processorname"].get<std::string>(), state["presetinfo"]["name"],
            state["settings"]["general"]["mute"], state["settings"]["general"]["operate"]};
  }
  // Name and mute go in one Set; operate is left as it was, which is why saved entries keep the
  // device's operate value.
  void Change(int index, const std::string& processor, bool mute) {
    ASSERT_TRUE(ClientOf(index).Set(devices::Json{{"processorname", processor},
                                                  {"settings", {{"general", {{"mute", mute}}}}}}));
  }

  std::string Folder() const { return rig_.product.SessionsFolder(); }
  // A file that does not decode is reported with its name, and an empty Session comes back.
  Session FileContent(const std::string& file) {
    Session s;
    EXPECT_TRUE(DecodeSessionFile(ReadFile(Folder() + "/" + file), s)) << file;
    return s;
  }

  DeviceRig rig_;
  std::shared_ptr<Process_HaldrinConnection> connection_;
};

// The cases expect that bad characters become "_", runs of them collapse, leading dots and edge
// underscores go, and "con" and "CoM7" gain "_" in any case. "lpt", "com10" and "nul.x" pass
// unchanged. Length is capped at 100 characters and 200 bytes without splitting a character: 102
// "x" keep 100, 120 two-byte characters keep 200 bytes, and 80 three-byte characters keep 66,
// since 67 would need 201 bytes.
TEST(SessionNames, SafeFileNames) {
  const std::string hundred(100, 'x');
  std::string e_acute;
  // 120 two-byte characters make 240 bytes, over both limits.
  for (int i = 0; i < 120; ++i) e_acute += "\xc3\xa9";
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe6\x97\xa5";
  struct Case {
    std::string name, safe;
  } cases[] = {
      {"a/b?c", "a_b_c"},
      {"..x", "x"},
      {"con", "con_"},
      {"_", "_"},
      {"CoM7", "CoM7_"},
      {"lpt", "lpt"},
      {"com10", "com10"},
      {"nul.x", "nul.x"},
      {"a<>:\"/\\|?*b", "a_b"},
      {"__a__", "a"},
      {"x.", "x."},
      {"...", "_"},
      {"a\tb\x7f", "a_b\x7f"},
      {"a\xc2\x85z\xc2\xa0", "a_z\xc2\xa0"},
      {"Show 1 (live)", "Show 1 (live)"},
      {hundred + "yz", hundred},
      {e_acute, e_acute.substr(0, 200)},
      {cjk, cjk.substr(0, 66 * 3)},
  };
  // The input is streamed so a failing case shows which name it came from.
  for (const Case& c : cases) EXPECT_EQ(SafeSessionName(c.name), c.safe) << c.name;
}

TEST(SessionNames, FileTextEscapesAndReadsAnyCase) {
  Session s{"<A&B>", {{"P", "M&F - Natural", true, false}}};
  const std::string text = EncodeSessionFile(s);
  EXPECT_EQ(text,
            "{\n  \"Name\": \"\\u003cA\\u0026B\\u003e\",\n  \"Instances\": [\n    {\n"
            "      \"Processor\": \"P\",\n      \"Preset\": \"M\\u0026F - Natural\",\n"
            "      \"Mute\": true,\n      \"Operate\": false\n    }\n  ]\n}");
  Session back;
  ASSERT_TRUE(DecodeSessionFile(text, back));
  EXPECT_EQ(back.Name, "<A&B>");
  EXPECT_EQ(back.Instances, s.Instances);
  // The target starts filled, to show that decoding replaces the name and the instance list
  // instead of appending to them.
  Session read{"kept", {{"old", "", false, false}}};
  ASSERT_TRUE(DecodeSessionFile(R"({"nAmE":"n","instances":[{"processor":"p","MUTE":true},null],)"
                                R"("Other":1})",
                                read));
  EXPECT_EQ(read.Name, "n");
  EXPECT_EQ(read.Instances, (std::vector<SessionInstance>{{"p", "", true, false}, {}}));
  Session untouched{"kept", {}};
  // These are, in turn, a non-object, a name that is not a string, instances that are not an
  // array, a mute that is not a bool, and cut-off text. Each must fail and leave the target's name
  // as it was.
  for (const char* bad :
       {"[1]", "{\"Name\":5}", "{\"Instances\":{}}", "{\"Instances\":[{\"Mute\":1}]}", "{"}) {
    EXPECT_FALSE(DecodeSessionFile(bad, untouched)) << bad;
    EXPECT_EQ(untouched.Name, "kept") << bad;
  }
}

// Each NewSession writes its file at once, makes it current, and keeps the name as given inside
// the file while only the file name is made safe.
TEST_F(Sessions, FileNamesThroughTheEngine) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {{"a/b?c", "a_b_c.json"}, {"..x", "x.json"}, {"con", "con_.json"}, {"_", "_.json"}};
  for (const auto& c : cases) {
    auto r = Run("NewSession", devices::Json{{"Name", c.name}}.dump());
    ASSERT_TRUE(r.handled && !r.error) << c.name << ": " << ErrorText(r);
    EXPECT_EQ(rig_.product.GetCurrentSession(), c.file);
    Session saved = FileContent(c.file);
    EXPECT_EQ(saved.Name, c.name);
    // Instance 3 is never changed, so its entry shows the values the rig's device starts with.
    ASSERT_EQ(saved.Instances.size(), 4u);
    EXPECT_EQ(saved.Instances[3],
              (SessionInstance{"My Processor Name", "M&F - Natural", false, true}));
  }
  EXPECT_EQ(FilesIn(Folder()),
            (std::vector<std::string>{"_.json", "a_b_c.json", "con_.json", "x.json"}));
  // This is the connection's first poll, so it carries the whole record after four creations: the
  // last one is current.
  const devices::Json record = Poll();
  EXPECT_EQ(record["Current"], "_.json");
  EXPECT_EQ(record["Entry"].size(), 4u);
  EXPECT_EQ(record["Entry"][0], (devices::Json{{"Name", "a/b?c"}, {"Filename", "a_b_c.json"}}));
  EXPECT_TRUE(fs::is_directory(rig_.ConfigDir() + "/VELDOR/HALDRIN TREL/Sessions"));
  EXPECT_EQ(Folder(), rig_.ConfigDir() + "/VELDOR/HALDRIN TREL/Sessions");
}

// Each connection has its own record of what it has seen: a change reaches every connection's next
// poll exactly once, and a new connection's first poll gets the full record even after others have
// polled.
TEST_F(Sessions, EachConnectionReceivesEveryChangeOnce) {
  const devices::Json first = Poll();
  EXPECT_EQ(first.dump(), R"({"Current":"","State":"Saved","Entry":[]})");
  EXPECT_TRUE(Poll().is_null());
  auto other = Connect();
  EXPECT_EQ(Poll(*other), first);
  EXPECT_TRUE(Poll(*other).is_null());

  // The key is given in lower case here; the command still reads it.
  ASSERT_FALSE(Run("NewSession", R"({"name":"Show"})").error);
  devices::Json record = Poll();
  EXPECT_EQ(
      record.dump(),
      R"({"Current":"Show.json","State":"Saved","Entry":[{"Name":"Show","Filename":"Show.json"}]})");
  EXPECT_TRUE(Poll().is_null());
  EXPECT_EQ(Poll(*other), record);

  // An instance changed through the engine makes the session "NotSaved"
  // until it is saved.
  Change(1, "Booth", true);
  EXPECT_EQ(Poll()["State"], "NotSaved");
  EXPECT_TRUE(Poll().is_null());
  EXPECT_EQ(Poll(*other)["State"], "NotSaved");
  ASSERT_FALSE(Run("SaveSession").error);
  EXPECT_EQ(Poll()["State"], "Saved");
  EXPECT_EQ(FileContent("Show.json").Instances[1],
            (SessionInstance{"Booth", "M&F - Natural", true, true}));
  // After the save the folder holds only the session file, so the save's temporary file did not
  // stay behind.
  EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"Show.json"}));  // no temporary left
}

// A second NewSession with a taken name is handled, returns and logs the error, and leaves the
// changed instance and the file alone; nothing is reloaded or overwritten.
TEST_F(Sessions, ExistingNameFailsAndLeavesTheLockFree) {
  ASSERT_FALSE(Run("NewSession", R"({"Name":"Show"})").error);
  const std::string before = ReadFile(Folder() + "/Show.json");
  Change(0, "Elsewhere", true);
  LogCapture log;
  auto again = Run("NewSession", R"({"Name":"Show"})");
  EXPECT_TRUE(again.handled);
  EXPECT_EQ(ErrorText(again), "Session \"Show\" alreay exist");
  EXPECT_TRUE(again.error->Is(kSessionExists));
  EXPECT_TRUE(log.Has("Session \"Show\" alreay exist"));
  // The instances and the file are as they were, and the next poll (from
  // another thread, as the page's task would) is answered.
  EXPECT_EQ(StateOf(0).Processor, "Elsewhere");
  EXPECT_EQ(ReadFile(Folder() + "/Show.json"), before);
  devices::Json polled;
  // The poll runs on another thread; if the failed command had kept hold of what polls need, this
  // join would hang.
  std::thread poller([&] { polled = Poll(); });
  poller.join();
  EXPECT_EQ(polled["State"], "NotSaved");
  EXPECT_EQ(polled["Entry"].size(), 1u);
}

TEST_F(Sessions, LoadAppliesOnlyTheListedInstances) {
  StopDevice();
  // The file is written while the device is stopped so that it is already in the folder when the
  // product starts again.
  WriteFile(Folder() + "/two.json",
            R"({"Name":"Two","Instances":[)"
            R"({"Processor":"Anchor","Preset":"M&F - Broadcast","Mute":true,"Operate":false},)"
            R"({"Processor":"Guest","Preset":"","Mute":false,"Operate":true}]})");
  StartDevice();
  connection_ = Connect();
  Change(2, "Third", true);
  Change(3, "Fourth", false);
  // Instances 2 and 3 are captured before the load, to show afterwards that the load did not touch
  // them.
  const SessionInstance third = StateOf(2);
  const SessionInstance fourth = StateOf(3);
  EXPECT_TRUE(Poll()["Entry"] == devices::Json::parse(R"([{"Name":"Two","Filename":"two.json"}])"));
  // The load names the file, not the session's Name.
  ASSERT_FALSE(Run("LoadSession", R"({"Name":"two.json"})").error);
  EXPECT_EQ(StateOf(0), (SessionInstance{"Anchor", "M&F - Broadcast", true, false}));
  EXPECT_EQ(StateOf(1).Processor, "Guest");
  EXPECT_FALSE(StateOf(1).Mute);
  EXPECT_EQ(StateOf(2), third);
  EXPECT_EQ(StateOf(3), fourth);
  EXPECT_EQ(third.Processor, "Third");
  // The file lists two instances; the other two are compared with empty
  // entries and differ.
  const devices::Json record = Poll();
  EXPECT_EQ(record["Current"], "two.json");
  EXPECT_EQ(record["State"], "NotSaved");
  // The current session's file name is stored under "Session" in the device's key, which is how a
  // restart finds it again.
  auto key = devices::testing::HKCU(devices::testing::DeviceKey(kVirtual));
  EXPECT_EQ(key.GetString("Session").value_or(""), "two.json");

  // A session remembered in the registry is current again after a restart.
  StopDevice();
  StartDevice();
  connection_ = Connect();
  EXPECT_EQ(rig_.product.GetCurrentSession(), "two.json");

  LogCapture log;
  auto missing = Run("LoadSession", R"({"Name":"three.json"})");
  EXPECT_EQ(ErrorText(missing), "Session three.json not found");
  EXPECT_TRUE(log.Has("Session three.json not found"));
}

// SaveAsSession moves the current session to a new file and leaves Old.json behind; deleting the
// current file empties "Current" and the state reads "Saved".
TEST_F(Sessions, DeleteOfTheCurrentSession) {
  ASSERT_FALSE(Run("NewSession", R"({"Name":"Old"})").error);
  ASSERT_FALSE(Run("SaveAsSession", R"({"Name":"Show"})").error);
  EXPECT_EQ(Poll()["Current"], "Show.json");
  ASSERT_FALSE(Run("DeleteSession", R"({"Name":"Show.json"})").error);
  EXPECT_FALSE(fs::exists(Folder() + "/Show.json"));
  const devices::Json record = Poll();
  EXPECT_EQ(record.dump(),
            R"({"Current":"","State":"Saved","Entry":[{"Name":"Old","Filename":"Old.json"}]})");

  // No session is active: a save answers so and writes nothing.
  {
    LogCapture log;
    auto save = Run("SaveSession");
    EXPECT_EQ(ErrorText(save), "no session is active");
    EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"Old.json"}));
    // A second delete of the same file fails, and its message quotes the name, unlike the message
    // for a missing load.
    auto again = Run("DeleteSession", R"({"Name":"Show.json"})");
    EXPECT_EQ(ErrorText(again), "Session \"Show.json\" does not exist");
    EXPECT_TRUE(log.Has("Session \"Show.json\" does not exist"));
  }
  // The registry still names the deleted file; the next start forgets it.
  StopDevice();
  LogCapture restart;
  StartDevice();
  // At start the product checks the remembered file, logs that it is gone, and begins with no
  // current session.
  EXPECT_TRUE(restart.Has("Session file Show.json does not exist"));
  EXPECT_EQ(rig_.product.GetCurrentSession(), "");
}

// The invalid data cases are empty text, an empty name, a non-object, a non-string name, null and
// a missing Name; each command is still handled and reports "<command>: invalid data".
TEST_F(Sessions, CommandDataAndStoppedDevice) {
  struct {
    const char* command;
    const char* data;
  } bad[] = {{"NewSession", ""},        {"NewSession", R"({"Name":""})"},
             {"LoadSession", "[1]"},    {"DeleteSession", R"({"Name":5})"},
             {"SaveAsSession", "null"}, {"SaveAsSession", R"({"Other":"x"})"}};
  for (const auto& c : bad) {
    auto r = Run(c.command, c.data);
    EXPECT_TRUE(r.handled) << c.command;
    EXPECT_EQ(ErrorText(r), std::string(c.command) + ": invalid data") << c.data;
  }
  // A command the product does not know is neither handled nor an error, leaving it to other
  // handlers.
  auto other = Run("ReloadDevice", "{}");
  EXPECT_FALSE(other.handled || other.error);
  // A client that is not a product connection gets kNotProductConnection, even for a plain poll.
  process::ProcessCommandsClient foreign;
  EXPECT_TRUE(rig_.product.AnalyzeJSON(foreign, "GetSession", "").error->Is(kNotProductConnection));

  // Between Stop and Start nothing happens, except a delete.
  ASSERT_FALSE(Run("NewSession", R"({"Name":"Kept"})").error);
  (void)Poll();
  rig_.product.Stop();
  // While stopped, a poll has no value, NewSession and LoadSession report success but write or
  // read nothing, and only DeleteSession still removes a file.
  EXPECT_FALSE(Run("GetSession").value);
  ASSERT_FALSE(Run("NewSession", R"({"Name":"Ignored"})").error);
  ASSERT_FALSE(Run("LoadSession", R"({"Name":"none.json"})").error);
  EXPECT_EQ(FilesIn(Folder()), (std::vector<std::string>{"Kept.json"}));
  ASSERT_FALSE(Run("DeleteSession", R"({"Name":"Kept.json"})").error);
  EXPECT_TRUE(FilesIn(Folder()).empty());
}

// Connections poll on their own tasks while another one creates and saves
// sessions: every poll is answered, and once all is done each connection's
// next poll brings the final record at most once.
TEST_F(Sessions, PollsWhileSessionsChange) {
  // Two pollers run until done is set; each task holds its own copy of its connection's pointer.
  std::vector<std::shared_ptr<Process_HaldrinConnection>> pollers = {Connect(), Connect()};
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  std::atomic<int> answered{0};
  for (auto& c : pollers) {
    tasks.emplace_back([&, c] {
      while (!done.load()) {
        (void)Poll(*c);
        answered.fetch_add(1);
      }
    });
  }
  // Five rounds each create one session and one copy, so the list ends with 10 entries; the
  // changed instance cycles through 0 to 3 and is muted on even rounds.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Show " + std::to_string(round);
    ASSERT_FALSE(Run("NewSession", devices::Json{{"Name", name}}.dump()).error);
    Change(round % 4, "Round " + std::to_string(round), round % 2 == 0);
    ASSERT_FALSE(Run("SaveSession").error);
    ASSERT_FALSE(Run("SaveAsSession", devices::Json{{"Name", name + " copy"}}.dump()).error);
  }
  ASSERT_FALSE(Run("LoadSession", R"({"Name":"Show 2.json"})").error);
  done = true;
  for (auto& t : tasks) t.join();
  EXPECT_GT(answered.load(), 0);
  // A fresh connection's first poll gives the full final record to compare with.
  const devices::Json final_record = Poll(*Connect());
  EXPECT_EQ(final_record["Current"], "Show 2.json");
  EXPECT_EQ(final_record["Entry"].size(), 10u);
  // A poller may already have seen the final state before done was set, so its next poll is either
  // null or the final record, and never a stale one; the poll after that must be null.
  for (auto& c : pollers) {
    const devices::Json next = Poll(*c);
    if (!next.is_null()) {
      EXPECT_EQ(next, final_record);
    }
    EXPECT_TRUE(Poll(*c).is_null());
  }
}

// The probe saves the remembered session and is killed once the new text is
// in its temporary file: the session file keeps its old text.
TEST_F(Sessions, SaveKilledHalfWayLeavesTheOldFile) {
  ASSERT_FALSE(Run("NewSession", R"({"Name":"Show"})").error);
  const std::string file = Folder() + "/Show.json";
  const std::string old_text = ReadFile(file);
  // The device is stopped because the probe starts the same device and ports.
  StopDevice();  // the probe runs the same device and its ports

  int marker[2], hold[2];
  // Both pipes are close-on-exec, so the child keeps only the copies placed at descriptors 3 and
  // 4, which dup2 leaves open across exec.
  ASSERT_EQ(::pipe2(marker, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, marker[1], 3);
  posix_spawn_file_actions_adddup2(&actions, hold[0], 4);
  const std::string probe = trel::testing::TestBinDir() + "/session_save_probe";
  const std::string bin = trel::testing::BinDir();
  const char* argv[] = {probe.c_str(), bin.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(marker[1]);
  ::close(hold[0]);

  // The probe's line says where the new text waits; end of file instead
  // means it ended before reaching the save.
  std::string temporary;
  char c = 0;
  while (::read(marker[0], &c, 1) == 1 && c != '\n') temporary += c;
  ::close(marker[0]);
  // Closing hold[1] releases a probe that might still be waiting, so waitpid cannot hang, and FAIL
  // then ends the test.
  if (temporary.empty()) {
    int status = 0;
    ::close(hold[1]);
    ::waitpid(pid, &status, 0);
    FAIL() << "the probe ended before its save, status " << status;
  }
  // The new text is in a temporary file in the sessions folder itself and already holds the
  // rename, while the session file still holds its old text.
  EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(Folder()));
  EXPECT_NE(ReadFile(temporary).find("Changed during save"), std::string::npos);
  EXPECT_EQ(ReadFile(file), old_text);

  // SIGKILL arrives while the probe is blocked in its hook, before the file would be replaced.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(hold[1]);
  // A signal status separates the kill from the probe's own exits 2 and 3.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(ReadFile(file), old_text);
  // The left-over temporary file is no session: the list holds only Show.
  StartDevice();
  connection_ = Connect();
  const devices::Json record = Poll();
  EXPECT_EQ(record["Current"], "Show.json");
  EXPECT_EQ(record["Entry"].size(), 1u);
  // A save that runs to its end replaces the file.
  Change(0, "After", false);
  ASSERT_FALSE(Run("SaveSession").error);
  EXPECT_EQ(FileContent("Show.json").Instances[0].Processor, "After");
}

// A save that cannot put its file in place (a folder holds the name) ends
// the program.
TEST(SessionsFatal, SaveThatCannotReplaceTheFile) {
  // "threadsafe" runs the statement in a re-executed child. The directory at Show.json's path
  // makes putting the file in place fail, which must end the child with code 1 and the FATAL line;
  // the _exit codes 0 and 2 mean no fatal end or failed setup, and both fail the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DeviceRig rig;
        const std::string blocker =
            rig.ConfigDir() + "/VELDOR/HALDRIN TREL/Sessions/Show.json/kept";
        fs::create_directories(blocker);
        if (!rig.Manager().Start(kVirtual)) ::_exit(2);
        rig.product.Start();
        auto connection = rig.product.CreateProcessConnection();
        (void)rig.product.NewSession(*connection, "Show");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "FATAL Failed to write file Show.json \\(Is a directory\\)");
}

}  // namespace
}  // namespace trel::app
