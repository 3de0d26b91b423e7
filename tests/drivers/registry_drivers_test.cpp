// Drivers found through a real registry hive in a temporary
// TREL_REGISTRY_DIR: discovery from the driver and class keys, loading the
// fake driver that way, the virtual driver's settings, and the
// register-drivers script with trel-reg.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "audiohost/host_fixture.h"
#include "drivers/virtual/settings.h"
#include "platform/registry/registry.h"
#include "test_support.h"

namespace trel::audiohost::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = trel::registry;

// One registry folder for the whole program (set before the registry is
// first used); each test starts from empty driver and class keys.
class RegistryDrivers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's with a unique name and creates the folder. The variable is set
    // before any test touches the registry, so every test shares this folder.
    char tmpl[] = "/tmp/trel-drivers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/registry");
    ::setenv("TREL_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // Both trees are deleted with errors ignored, since they may not exist yet. The record source
  // goes back to the registry and the cached lists are dropped, so each test rereads what it
  // wrote.
  void SetUp() override {
    (void)reg::DeleteKeyTree(reg::Hive::kLocalMachine, "software\\asio");
    (void)reg::DeleteKeyTree(reg::Hive::kClassesRoot, "clsid");
    fs::remove(dir_ + "/out.wav");
    SetDriverRecordSource(nullptr);
    ResetDriverListsForTesting();
  }
  void TearDown() override { ResetDriverListsForTesting(); }

  static void AddDriverKey(const std::string& key, const char* description,
                           const std::string& clsid) {
    auto k = reg::Key::Create(reg::Hive::kLocalMachine, "software\\asio\\" + key, reg::kReadWrite);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetString("clsid", clsid));
    // Without a description the driver is listed under its key name.
    if (description) {
      ASSERT_TRUE(k->SetString("description", description));
    }
  }
  static void AddClass(const std::string& clsid, const std::string& path) {
    auto k = reg::Key::Create(reg::Hive::kClassesRoot, "clsid\\" + clsid + "\\InprocServer32",
                              reg::kReadWrite);
    ASSERT_TRUE(k);
    // The library path goes in the key's unnamed default value.
    ASSERT_TRUE(k->SetString("", path));
  }

  static inline std::string dir_;
};

TEST_F(RegistryDrivers, ListsRegisteredDriversWithTheirRules) {
  std::string fake = FakeDriverPath();
  const std::string other = "{11111111-2222-3333-4444-555555555555}";
  const std::string gone = "{66666666-2222-3333-4444-555555555555}";
  AddDriverKey("A Fake", "Fake Card", TREL_FAKE_CLSID);
  AddDriverKey("B Plain", nullptr, TREL_FAKE_CLSID);
  AddDriverKey("C Unregistered", "x", other);
  AddDriverKey("D Missing File", "y", gone);
  // The class key is written in lower case: the match ignores case.
  std::string lower = TREL_FAKE_CLSID;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  AddClass(lower, fake);
  AddClass(gone, dir_ + "/missing.so");
  // C has no class key and D's library file does not exist, so both are left out; the other two
  // show the description, or the key name when there is none.
  EXPECT_EQ(DeviceList(), (std::vector<std::string>{"Fake Card", "B Plain"}));

  FakeControls controls = FakeControls::Open();
  controls.reset();
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  ASSERT_TRUE(driver.Load("B Plain", nullptr, engine.process, engine.from, engine.to));
  // B Plain is the second listed entry, so the loader records index 1.
  EXPECT_EQ(LoaderList().current, 1);
  driver.Close();
}

// With the tree deleted in SetUp, the list is empty rather than an error.
TEST_F(RegistryDrivers, NoAsioKeyListsNothing) { EXPECT_TRUE(DeviceList().empty()); }

TEST_F(RegistryDrivers, VirtualDriverTakesItsSettingsFromItsKey) {
  namespace vd = trel::virtual_driver;
  std::string so = EnvOr("TREL_BIN_DIR", ".") + "/drivers/trel-virtual.so";
  AddDriverKey(vd::kDriverName, vd::kDriverName, vd::kClsid);
  AddClass(vd::kClsid, so);
  std::string wav = dir_ + "/out.wav";
  {
    auto k = reg::Key::Open(reg::Hive::kLocalMachine, vd::kSettingsKey, reg::kReadWrite);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetDword("Inputs", 2));
    ASSERT_TRUE(k->SetDword("Outputs", 2));
    ASSERT_TRUE(k->SetDword("PreferredSize", 128));
    ASSERT_TRUE(k->SetDword("SampleType", 17));
    ASSERT_TRUE(k->SetDword("Freewheel", 1));
    ASSERT_TRUE(k->SetString("SampleRates", "44100"));
    ASSERT_TRUE(k->SetString("OutputFile", wav));
    ASSERT_TRUE(k->SetStrings("InputSources", {"sine:1000", "silence"}));
    ASSERT_TRUE(k->SetStrings("InputNames", {"Mic", "Line"}));
  }
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  ASSERT_TRUE(driver.Load(vd::kDriverName, nullptr, engine.process, engine.from, engine.to));
  // A rate not in SampleRates is refused, and the driver is closed and loaded again before the
  // next attempt.
  EXPECT_FALSE(driver.Configure(48000, 1, 1));  // only 44100 is listed
  driver.Close();
  ASSERT_TRUE(driver.Load(vd::kDriverName, nullptr, engine.process, engine.from, engine.to));
  ASSERT_TRUE(driver.Configure(44100, 1, 1));
  EXPECT_EQ(driver.ChannelIn(), 2);
  EXPECT_EQ(driver.GetSize(), 128);
  EXPECT_EQ(driver.GetInputsName(), (std::vector<std::string>{"Mic", "Line"}));
  EXPECT_EQ(driver.GetOutputsName(), (std::vector<std::string>{"Virtual Out 1", "Virtual Out 2"}));
  trel_instance* a = engine.new_instance(1, 1, 128);
  trel_instance* b = engine.new_instance(1, 1, 128);
  driver.AddInstance(a);
  driver.AddInstance(b);
  ASSERT_TRUE(driver.Start(128));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The wait ends at 1000 ms of computed audio or after ten seconds, whichever comes first.
  while (driver.GetComputeStats_ms().total < 1000 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  driver.Close();  // freewheel: a second of audio takes far less than a second
  engine.free_instance(a);
  engine.free_instance(b);

  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 44100);
  ASSERT_GT(info.frames, 44100);
  // Frames are interleaved two samples each, so channel c of frame n sits at n * 2 + c.
  std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  double energy[2] = {0, 0};
  for (size_t n = 0; n < frames.size() / 2; ++n)
    for (int c = 0; c < 2; ++c)
      energy[c] += frames[n * 2 + static_cast<size_t>(c)] * frames[n * 2 + static_cast<size_t>(c)];
  // The first input plays a sine and the second silence. A sine of amplitude 0.25 has an RMS of
  // 0.25/√2, about 0.177, and the silent channel must sum to exactly zero.
  double rms0 = std::sqrt(energy[0] / (frames.size() / 2));
  EXPECT_NEAR(rms0, 0.25 / std::sqrt(2.0), 0.01);  // the sine through the pass-through engine
  EXPECT_EQ(energy[1], 0.0);
}

TEST_F(RegistryDrivers, ADeviceStillRunningAtExitIsReleased) {
  // The probe leaves main with the virtual device running and recording.
  std::string wav = dir_ + "/out.wav";
  // The probe runs in its own process, so what happens after its main returns can be checked
  // afterwards.
  auto run = trel::testing::Run({trel::testing::TestBinDir() + "/exit_probe", wav}, "", 60000);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "running\n");
  // Released at exit, the device stopped its clock and closed the file,
  // which writes the real sizes into the header (until then the RIFF size
  // says the file is empty).
  std::string bytes = trel::testing::ReadFile(wav);
  // The probe stops after ten periods of 256 frames. The file therefore holds at least the 8-byte
  // RIFF header plus 10 × 256 samples of 4 bytes for its one output.
  ASSERT_GE(bytes.size(), 8u + 10 * 256 * 4);
  ASSERT_EQ(bytes.substr(0, 4), "RIFF");
  uint32_t riff_size = 0;
  std::memcpy(&riff_size, bytes.data() + 4, 4);  // little-endian, as this machine
  // In a closed file, the RIFF size counts every byte after the first 8.
  EXPECT_EQ(riff_size, bytes.size() - 8);
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_close(f);
  EXPECT_GE(info.frames, 10 * 256);
}

TEST_F(RegistryDrivers, TrelRegHelpNamesABundledDriverFile) {
  std::string bin = EnvOr("TREL_BIN_DIR", ".");
  auto run = trel::testing::Run({bin + "/trel-reg", "register-driver", "--help"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string prefix = "build/bin/drivers/";
  size_t at = run.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << run.out;
  size_t end = run.out.find(".so", at);
  ASSERT_NE(end, std::string::npos) << run.out;
  // The text from the prefix up to and including ".so" is taken. For "build/bin/drivers/x.so" the
  // length is end + 3 - at - prefix.size() = 19 + 3 - 0 - 18 = 4, giving "x.so".
  std::string file = run.out.substr(at + prefix.size(), end + 3 - at - prefix.size());
  EXPECT_TRUE(fs::exists(bin + "/drivers/" + file)) << file;
}

TEST_F(RegistryDrivers, RegisterDriversScriptListsTheBundledDrivers) {
  std::string bin = EnvOr("TREL_BIN_DIR", ".");
  if (!fs::exists(bin + "/trel-reg")) GTEST_SKIP() << "trel-reg is not built";
  std::string script = EnvOr("TREL_SOURCE_DIR", ".") + "/scripts/register-drivers";
  std::string build = fs::path(bin).parent_path().string();
  // The script takes the build folder, the parent of the bin folder, and both paths are quoted for
  // the shell.
  std::string command = "'" + script + "' '" + build + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(std::system(command.c_str()), 0);  // again: nothing changes
  // The cached lists are dropped so the next call rereads the registry the script wrote.
  ResetDriverListsForTesting();
  EXPECT_EQ(DeviceList(), (std::vector<std::string>{"TREL JACK", "TREL Virtual"}));
}

}  // namespace
}  // namespace trel::audiohost::testing
