// The library through its C interface only: exports, description, logging,
// parameter sets, instances, update activity, state file and metadata.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;

TEST(EngineApi, EveryEntryIsExported) {
  const Library& L = Lib();
  // A null handle means the library did not load. missing names any entries that could not be
  // resolved.
  ASSERT_NE(L.handle, nullptr) << L.missing;
  EXPECT_EQ(L.missing, "") << "missing export";
}

TEST(EngineApi, NothingElseIsExported) {
  // nm -D --defined-only lists the library's defined dynamic symbols, one per line.
  std::string command = "nm -D --defined-only " + LibraryPath();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int count = 0;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string symbol(line);
    // Each nm line ends with the symbol name after its last space. pop_back then drops the newline
    // that fgets keeps.
    symbol = symbol.substr(symbol.find_last_of(' ') + 1);
    symbol.pop_back();
    // Every exported symbol must start with "haldrin_", and the total must equal the entry count
    // from the list macro.
    EXPECT_EQ(symbol.rfind("haldrin_", 0), 0u) << symbol;
    ++count;
  }
  pclose(pipe);
  int entries = 0;
// The entry list macro expands COUNT_ENTRY once per entry, so entries ends up as the number of
// entries declared.
#define COUNT_ENTRY(result, name, args) ++entries;
  TREL_PROCESSING_LIBRARY_ENTRIES(COUNT_ENTRY)
#undef COUNT_ENTRY
  EXPECT_EQ(count, entries);
}

TEST(EngineApi, DescriptionDefaults) {
  const Library& L = Lib();
  EXPECT_STREQ(L.GetVersion(), "2.0.0");
  EXPECT_EQ(L.GetChunkSizeInFrames(), 128u);
  EXPECT_EQ(L.GetChannelCount(), 2u);
  EXPECT_EQ(L.GetAudioInputCount(), 1u);
  EXPECT_EQ(L.GetAudioOutputCount(), 1u);
  EXPECT_EQ(L.GetSampleRate(), 48000u);
  const uint32_t* chunks = L.GetPossibleChunkSizeInFrames();
  std::vector<uint32_t> list;
  // The list of possible chunk sizes ends with a zero entry.
  for (; *chunks != 0; ++chunks) list.push_back(*chunks);
  EXPECT_EQ(list, (std::vector<uint32_t>{64, 128, 256, 512}));
}

// Collect and every test that reads g_lines take g_log_mu around each access.
std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_lines;
void Collect(int severity, const char* text) {
  std::lock_guard lock(g_log_mu);
  g_lines.emplace_back(severity, text);
}

TEST(EngineApi, LogsThroughTheCallbackFilteredBySeverity) {
  const Library& L = Lib();
  TempDir dir;
  L.SetLoggerCallback(Collect);
  // Severity values grow toward less severe messages. With the threshold at ERROR, only lines of
  // ERROR or more severe are passed to the callback.
  L.SetLogSeverity(TREL_LOG_ERROR);
  {
    // Clearing after installing the callback drops anything logged earlier, so the count below
    // sees only this test's lines.
    std::lock_guard lock(g_log_mu);
    g_lines.clear();
  }
  // 100 frames is not in the 64..512 list, so InitProcess3 returns null and logs one ERROR. The
  // instance built and destroyed next logs only INFO, which the threshold filters, leaving exactly
  // one line.
  EXPECT_EQ(L.InitProcess3(dir.str().c_str(), nullptr, 100), nullptr);  // logs an ERROR
  { EngineInstance quiet(dir.str()); }                                  // INFO only: filtered
  {
    std::lock_guard lock(g_log_mu);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, TREL_LOG_ERROR);
    EXPECT_NE(g_lines[0].second.find("unsupported frames per chunk"), std::string::npos);
    g_lines.clear();
  }
  L.SetLogSeverity(TREL_LOG_INFO);
  { EngineInstance chatty(dir.str()); }
  {
    std::lock_guard lock(g_log_mu);
    EXPECT_FALSE(g_lines.empty());
    for (const auto& [severity, text] : g_lines) EXPECT_LE(severity, TREL_LOG_INFO) << text;
  }
  // Uninstalled at the end so later tests' logging does not land in g_lines.
  L.SetLoggerCallback(nullptr);
}

TEST(EngineApi, ParameterSets) {
  const Library& L = Lib();
  trel_parameters* p = L.NewParameters();
  ASSERT_NE(p, nullptr);
  // An unset key gives null. A set key gives a copy that the caller frees with FreeParameterValue,
  // and UTF-8 values come back byte for byte.
  EXPECT_EQ(L.GetParameter(p, "STATE_FILENAME"), nullptr);
  L.SetParameter(p, "STATE_FILENAME", "Card channel_1");
  L.SetParameter(p, "custom", "é value");
  char* v = L.GetParameter(p, "STATE_FILENAME");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "Card channel_1");
  L.FreeParameterValue(v);
  v = L.GetParameter(p, "custom");
  EXPECT_STREQ(v, "é value");
  L.FreeParameterValue(v);
  trel_bus* bus = L.NewBus();
  ASSERT_NE(bus, nullptr);
  L.SetInstanceBus(p, bus);
  // The parameter set is freed before the bus it refers to.
  L.FreeParameters(p);
  L.FreeBus(bus);
}

struct ChunkCase {
  uint32_t frames;
  bool ok;
};
class ChunkSizes : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkSizes, InitProcess3AcceptsOnlyPossibleSizes) {
  TempDir dir;
  EngineInstance inst(dir.str(), "c", GetParam().frames);
  // EngineInstance holds null when InitProcess3 refuses the size. An accepted size must be
  // reported back by GetProcessChunkFrames.
  EXPECT_EQ(inst.get() != nullptr, GetParam().ok);
  if (inst.get() != nullptr) {
    EXPECT_EQ(Lib().GetProcessChunkFrames(inst.get()), GetParam().frames);
  }
}
INSTANTIATE_TEST_SUITE_P(All, ChunkSizes,
                         testing::Values(ChunkCase{64, true}, ChunkCase{128, true},
                                         ChunkCase{256, true}, ChunkCase{512, true},
                                         ChunkCase{100, false}, ChunkCase{1024, false},
                                         ChunkCase{1, false}));

TEST(EngineApi, InstanceBasics) {
  const Library& L = Lib();
  TempDir dir;
  EngineInstance inst(dir.str());
  ASSERT_NE(inst.get(), nullptr);
  EXPECT_EQ(L.GetProcessChunkFrames(inst.get()), 128u);
  EXPECT_GT(L.GetEstimatedDelay(inst.get()), 0u);
  // 480 frames is 10 ms at 48000 Hz.
  EXPECT_LT(L.GetEstimatedDelay(inst.get()), 480u);
  float* in = L.GetBufferIn(inst.get());
  float* out = L.GetBufferOut(inst.get());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // The internal buffers are interleaved stereo, 2 × 128 floats. Null arguments make ProcessAudio
  // use them, and silence in must give silence out.
  for (int i = 0; i < 128 * 2; ++i) in[i] = 0.0f;
  L.ProcessAudio(inst.get(), nullptr, nullptr);
  for (int i = 0; i < 128 * 2; ++i) EXPECT_EQ(out[i], 0.0f);
}

TEST(EngineApi, UpdateActivityRunsUntilStopped) {
  const Library& L = Lib();
  TempDir dir;
  EngineInstance inst(dir.str());
  ASSERT_NE(inst.get(), nullptr);
  // A nonzero result means the wait timed out and 0 means ready. StartUpdateThread blocks its
  // caller until stopped, which is why it gets its own std::thread.
  EXPECT_NE(L.WaitUpdateThreadReady(inst.get(), 20), 0);  // not started yet: times out
  std::thread update([&] { L.StartUpdateThread(inst.get(), 0); });
  EXPECT_EQ(L.WaitUpdateThreadReady(inst.get(), 3000), 0);
  L.StopUpdateThread(inst.get());
  update.join();  // StartUpdateThread returned
}

TEST(EngineApi, TerminateEndsTheUpdateActivity) {
  const Library& L = Lib();
  TempDir dir;
  EngineInstance inst(dir.str());
  std::thread update([&] { L.StartUpdateThread(inst.get(), 0); });
  ASSERT_EQ(L.WaitUpdateThreadReady(inst.get(), 3000), 0);
  // TerminateProcess also ends the running update activity, which is what lets join return.
  EXPECT_EQ(L.TerminateProcess(inst.get()), 0);
  update.join();
}

// Waits for a line of the engine's log: the update activity tells when a
// change's save delay has run out (saved, or kept in file mode).
class LogWatch {
 public:
  // Clearing, then installing the callback at VERB, lets the verbose save messages through. The
  // members are static because the callback gets no user pointer, so one LogWatch at a time shares
  // them.
  LogWatch() {
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    // Inside the class, Collect names the static member below rather than the file-level function,
    // so lines go to lines_.
    Lib().SetLoggerCallback(Collect);
    Lib().SetLogSeverity(TREL_LOG_VERB);
  }
  // Restores the INFO threshold and removes the callback, so nothing writes to lines_ after the
  // watch ends.
  ~LogWatch() {
    Lib().SetLoggerCallback(nullptr);
    Lib().SetLogSeverity(TREL_LOG_INFO);
  }
  // The predicate scans every line collected so far, so a line logged before WaitFor is called
  // still counts. The result is false after 10 seconds without a match.
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  static void Collect(int, const char* text) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    }
    cv_.notify_all();
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::vector<std::string> lines_;
};

TEST(EngineApi, UpdateActivitySavesShortlyAfterAChange) {
  const Library& L = Lib();
  TempDir dir;
  LogWatch log;
  EngineInstance inst(dir.str(), "Card channel_1");
  std::thread update([&] { L.StartUpdateThread(inst.get(), 0); });
  ASSERT_EQ(L.WaitUpdateThreadReady(inst.get(), 3000), 0);
  int changed = 0;
  // changed receives 1 for this set. The state file is named from the state name plus
  // ".state.json" in the storage folder.
  inst.Send({{"set", {{"processorname", "Desk A"}}}}, &changed);
  EXPECT_EQ(changed, 1);
  auto file = dir.path() / "Card channel_1.state.json";
  EXPECT_TRUE(log.WaitFor("state saved to " + file.string()));
  std::ifstream in(file);
  EXPECT_EQ(json::parse(in, nullptr, false).value("processorname", ""), "Desk A");
  L.StopUpdateThread(inst.get());
  update.join();
}

TEST(EngineApi, FileModeWritesStateOnlyOnRequest) {
  const Library& L = Lib();
  TempDir dir;
  LogWatch log;
  auto file = dir.path() / "offline.state.json";
  {
    // The "1" passed last is what puts this instance in file mode, so changes wait for an explicit
    // SaveState.
    EngineInstance inst(dir.str(), "offline", 0, nullptr, "1");
    std::thread update([&] { L.StartUpdateThread(inst.get(), 0); });
    ASSERT_EQ(L.WaitUpdateThreadReady(inst.get(), 3000), 0);
    inst.Send({{"set", {{"processorname", "Render"}}}});
    // the moment an instance not in file mode would have saved
    EXPECT_TRUE(log.WaitFor("file mode: change kept until SaveState (" + file.string() + ")"));
    L.StopUpdateThread(inst.get());
    update.join();
    // The file must be absent after the update activity has stopped, and present only after
    // SaveState.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(L.SaveState(inst.get()), 0);
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

TEST(EngineApi, ProcessAudioOnGivenInterleavedBuffers) {
  const Library& L = Lib();
  TempDir dir;
  EngineInstance inst(dir.str(), "given", 64);
  // With operate false, the audio is bypassed from the first chunk.
  inst.Send({{"set", {{"settings", {{"general", {{"operate", false}}}}}}}});
  uint32_t delay = L.GetEstimatedDelay(inst.get());
  std::vector<float> in(64 * 2), out(64 * 2);
  std::vector<float> history;
  for (int chunk = 0; chunk < 40; ++chunk) {
    for (int i = 0; i < 64; ++i) {
      // Each left sample is its running frame index and the right sample is its negative, so both
      // delay and channel order can be checked.
      in[2 * i] = static_cast<float>(chunk * 64 + i);
      in[2 * i + 1] = -in[2 * i];
    }
    L.ProcessAudio(inst.get(), in.data(), out.data());
  }
  // bypassed from the start: the input comes back delayed, bit for bit
  float expect = static_cast<float>(39 * 64 + 63 - static_cast<int>(delay));
  EXPECT_EQ(out[2 * 63], expect);
  EXPECT_EQ(out[2 * 63 + 1], -expect);
}

TEST(EngineApi, StateSurvivesANewInstanceWithTheSameStateName) {
  const Library& L = Lib();
  TempDir dir;
  {
    EngineInstance first(dir.str(), "Card channel_2");
    first.Send(
        {{"set",
          {{"processorname", "Studio 2"},
           {"settings", {{"general", {{"mute", true}}}, {"limiter", {{"ceiling", -3.0}}}}}}}});
    first.Send({{"_auth", {{"init", {{"unlogged_access", "v"}}}}}});
    first.Send({{"load", "Noisy Room"}});
    EXPECT_EQ(L.SaveState(first.get()), 0);
  }
  // Saving must leave no file with ".tmp" in its name in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos)
        << "temporary file left: " << entry.path();
  EngineInstance second(dir.str(), "Card channel_2");
  json got = second.Send(
      {{"get",
        {{"processorname", nullptr},
         {"presetinfo", {{"name", nullptr}}},
         {"settings", {{"general", {{"mute", nullptr}}}, {"limiter", {{"ceiling", nullptr}}}}}}}});
  EXPECT_EQ(got["get"]["processorname"], "Studio 2");
  EXPECT_EQ(got["get"]["presetinfo"]["name"], "Noisy Room");
  EXPECT_EQ(got["get"]["settings"]["general"]["mute"], true);
  // mute stays true, while ceiling is back at -1.0 because the preset loaded after the edit sets
  // it.
  EXPECT_EQ(got["get"]["settings"]["limiter"]["ceiling"],
            -1.0);  // the preset loaded after the edit
  json auth = second.Send({{"_auth", {{"status", nullptr}}}});
  // The second instance's status reports this access string.
  EXPECT_EQ(auth["_auth"]["status"]["access"], "SAxvwsp");  // host clients hold every right
  // a different state name starts fresh with the default preset
  EngineInstance other(dir.str(), "Card channel_3");
  json fresh =
      other.Send({{"get", {{"processorname", nullptr}, {"presetinfo", {{"name", nullptr}}}}}});
  EXPECT_EQ(fresh["get"]["processorname"], "My Processor Name");
  EXPECT_EQ(fresh["get"]["presetinfo"]["name"], "M&F - Natural");
}

TEST(EngineApi, StateNameCannotLeaveTheStorageFolder) {
  const Library& L = Lib();
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "inner");
  EngineInstance inst((dir.path() / "inner").string(), "../escape");
  ASSERT_NE(inst.get(), nullptr);
  // SaveState still succeeds for the state name "../escape", yet nothing but "inner" may appear in
  // the parent folder.
  EXPECT_EQ(L.SaveState(inst.get()), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "inner");
}

TEST(EngineApi, CorruptStateFileFallsBackToDefaults) {
  TempDir dir;
  std::ofstream(dir.path() / "Bad.state.json") << "{ not json";
  // A state file that is not valid JSON still yields an instance, with the default processor name.
  EngineInstance inst(dir.str(), "Bad");
  ASSERT_NE(inst.get(), nullptr);
  EXPECT_EQ(inst.Send({{"get", {{"processorname", nullptr}}}})["get"]["processorname"],
            "My Processor Name");
}

TEST(EngineApi, SaveStateFailsWhenTheFolderIsGone) {
  const Library& L = Lib();
  TempDir dir;
  auto folder = dir.path() / "gone";
  EngineInstance inst(folder.string(), "x");
  ASSERT_NE(inst.get(), nullptr);
  // The folder is removed after the instance exists, so the later save has nowhere to write and
  // returns a negative result.
  std::filesystem::remove_all(folder);
  EXPECT_LT(L.SaveState(inst.get()), 0);
}

TEST(EngineApi, Metadata) {
  const Library& L = Lib();
  TempDir dir;
  EngineInstance inst(dir.str());
  L.SetMetadata(inst.get(), "uuid", "1234");
  // The second value for the same key replaces the first.
  L.SetMetadata(inst.get(), "uuid", "5678");
  char** infos = L.GetMetadataInfos(inst.get());
  ASSERT_NE(infos, nullptr);
  std::map<std::string, std::string> map;
  size_t i = 0;
  // The array alternates keys and values and ends at a null key. The library adds "version",
  // matching GetVersion.
  for (; infos[i] != nullptr; i += 2) {
    ASSERT_NE(infos[i + 1], nullptr);
    map[infos[i]] = infos[i + 1];
  }
  L.FreeMetadataInfos(infos);
  EXPECT_EQ(map["uuid"], "5678");
  EXPECT_EQ(map["version"], "2.0.0");
}

// Null handles must not crash. SaveState gives a negative result and NewClient gives null.
TEST(EngineApi, NullHandlesAreHarmless) {
  const Library& L = Lib();
  L.ProcessAudio_Planar(nullptr, nullptr, nullptr);
  L.ExitProcess(nullptr);
  L.FreeParameters(nullptr);
  L.FreeBus(nullptr);
  L.DeleteClient(nullptr);
  EXPECT_LT(L.SaveState(nullptr), 0);
  EXPECT_EQ(L.NewClient(nullptr), nullptr);
  // Even with a null instance, ProcessJson returns an answer containing "ERROR", and that answer
  // must still be released with FreeJsonAnswer.
  char* answer = L.ProcessJson(nullptr, "{}", nullptr);
  EXPECT_NE(std::string(answer).find("ERROR"), std::string::npos);
  L.FreeJsonAnswer(answer);
}

}  // namespace
}  // namespace engine_test
