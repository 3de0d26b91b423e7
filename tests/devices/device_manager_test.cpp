// The device manager with the real engine and the bundled drivers: the
// records of a new device, their repairs, the choice of the device, load
// failures, the device parameters and the engine instances of the device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "device_rig.h"

namespace trel::devices::testing {
namespace {

namespace fs = std::filesystem;

// Returns an empty list when the subkeys cannot be read, so a comparison fails with a readable
// value.
std::vector<std::string> Names(const registry::Key& key) {
  auto names = key.SubKeyNames();
  return names ? *names : std::vector<std::string>{};
}

// 999999 marks a missing key or value; tests compare against it to prove that a value was never
// written.
uint64_t Dword(const std::string& path, const char* value) {
  auto key = registry::Key::Open(registry::Hive::kCurrentUser, path, registry::kRead);
  if (!key) return 999999;
  auto v = key->GetInteger(value);
  return v ? *v : 999999;
}

// The two markers tell a missing key apart from a missing value in a failed comparison.
std::string Text(const std::string& path, const char* value) {
  auto key = registry::Key::Open(registry::Hive::kCurrentUser, path, registry::kRead);
  if (!key) return "<no key>";
  auto v = key->GetString(value);
  return v ? *v : "<no value>";
}

// A device with no records gets four instances with ports 52001 to 52004 and an In8Out8 routing
// that maps each instance to the pair of the same position.
TEST(DeviceRecords, NewDeviceOfEightByEight) {
  DeviceRig rig;
  auto& m = rig.Manager();
  ASSERT_TRUE(m.Start(kVirtual));
  EXPECT_EQ(m.GetMaxInstances(), 4);
  EXPECT_EQ(m.GetUsedInstances(), 4);
  EXPECT_EQ(Text(kDevices, "Current"), kVirtual);
  EXPECT_EQ(*m.GetCurrentDeviceName(), kVirtual);
  const std::string dev = DeviceKey(kVirtual);
  EXPECT_EQ(Dword(dev, "Instances"), 4u);
  // The four instance keys are numbered from 0001, followed by Routing.
  EXPECT_EQ(Names(HKCU(dev)),
            (std::vector<std::string>{"INSTANCE#0001", "INSTANCE#0002", "INSTANCE#0003",
                                      "INSTANCE#0004", "Routing"}));
  for (int i = 1; i <= 4; ++i) {
    // INSTANCE#0003 gets 52003, for example; the name concatenation only holds for one-digit
    // numbers.
    EXPECT_EQ(Dword(dev + "\\INSTANCE#000" + std::to_string(i), "HttpPort"), 52000u + i);
  }
  const std::string routing = dev + "\\Routing\\In8Out8";
  EXPECT_EQ(Text(routing, "Configuration"), "default.json");
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "INSTANCE#000" + std::to_string(i);
    // Pairs are zero-based, so INSTANCE#0002 gets "1" for both input and output.
    EXPECT_EQ(Text(routing + "\\Inputs", name.c_str()), std::to_string(i - 1));
    EXPECT_EQ(Text(routing + "\\Outputs", name.c_str()), std::to_string(i - 1));
  }
  DeviceView view = m.GetCurrentDevice();
  EXPECT_TRUE(view.isopen);
  ASSERT_EQ(view.Instances.size(), 4u);
  EXPECT_NE(view.Instances[0].UUID, view.Instances[1].UUID);
  EXPECT_EQ(view.Instances[3].HttpPort, 52004u);
  EXPECT_EQ(rig.main.InstanceCount(), 4u);
  EXPECT_EQ(m.GetIOInputsName(), (std::vector<std::string>{"Virtual In 1/2", "Virtual In 3/4",
                                                           "Virtual In 5/6", "Virtual In 7/8"}));
  // The virtual device uses all four output pairs, so none is left available.
  EXPECT_EQ(m.GetDriverIOAvailableOutputsIdx(), std::vector<int>{});
  EXPECT_EQ(m.GetDevicesCount(), 2);
  // Both drivers from ListBundledDrivers are listed, fake first.
  EXPECT_EQ(m.GetAllDevices(), (std::vector<std::string>{kFake, kVirtual}));
  EXPECT_TRUE(fs::exists(rig.NamingFolder(kVirtual, 8, 8) + "/default.json"));
  // Stop closes the device and removes every engine instance.
  ASSERT_TRUE(m.Stop());
  EXPECT_FALSE(m.GetCurrentDevice().isopen);
  EXPECT_EQ(rig.main.InstanceCount(), 0u);
  EXPECT_TRUE(m.GetCurrentDevice().Instances.empty());
}

// A missing, zero or too-large stored count becomes the maximum of 4, while 2 and 4 are kept.
// Ports of 0 are kept, and the absent INSTANCE#0003 key is recreated with 52003 even when only two
// instances are used.
TEST(DeviceRecords, StoredRecordsAreRepaired) {
  struct Case {
    std::optional<uint32_t> stored;
    uint64_t used;
  } cases[] = {{std::nullopt, 4}, {0, 4}, {9, 4}, {2, 2}, {4, 4}};
  for (const Case& c : cases) {
    DeviceRig rig;
    const std::string dev = DeviceKey(kVirtual);
    auto key = HKCU(dev);
    if (c.stored) {
      ASSERT_TRUE(key.SetDword("Instances", *c.stored));
    }
    ASSERT_TRUE(HKCU(dev + "\\INSTANCE#0001").SetDword("HttpPort", 0));
    ASSERT_TRUE(HKCU(dev + "\\INSTANCE#0002").SetDword("HttpPort", 0));
    ASSERT_TRUE(HKCU(dev + "\\INSTANCE#0004").SetDword("HttpPort", 0));
    ASSERT_TRUE(rig.Manager().Start(kVirtual));
    EXPECT_EQ(rig.Manager().GetUsedInstances(), static_cast<int>(c.used));
    EXPECT_EQ(Dword(dev, "Instances"), c.used);
    EXPECT_EQ(Dword(dev + "\\INSTANCE#0001", "HttpPort"), 0u);
    EXPECT_EQ(Dword(dev + "\\INSTANCE#0003", "HttpPort"), 52003u);  // recreated with its port
    // Port 0 leaves instance 0 without a web server.
    EXPECT_EQ(rig.main.HttpPort(0), 0u);
    EXPECT_EQ(rig.main.InstanceCount(), c.used);
  }
}

// The counts 0, -1 and 5 are rejected without touching the stored count or closing the reset
// signal.
TEST(DeviceRecords, SetUsedInstances) {
  DeviceRig rig;
  auto& m = rig.Manager();
  ASSERT_TRUE(m.Start(kVirtual));
  for (int n : {0, -1, 5}) {
    EXPECT_FALSE(m.SetUsedInstances(n)) << n;
    EXPECT_EQ(Dword(DeviceKey(kVirtual), "Instances"), 4u);
    EXPECT_FALSE(m.GetReset()->IsClosed());
  }
  EXPECT_TRUE(m.SetUsedInstances(2));
  EXPECT_EQ(Dword(DeviceKey(kVirtual), "Instances"), 2u);
  EXPECT_TRUE(m.GetReset()->IsClosed());  // the reload is asked for
  // The new count takes effect only when the device is started again.
  ASSERT_TRUE(m.Start(kVirtual));
  EXPECT_EQ(m.GetUsedInstances(), 2);
  EXPECT_EQ(rig.main.InstanceCount(), 2u);
}

// Each block uses its own rig, so the registry and configuration folder start empty.
TEST(DeviceChoice, NameCurrentAndNothing) {
  {
    DeviceRig rig;  // no name, no "Current": nothing loads
    ASSERT_TRUE(rig.Manager().Start(""));
    EXPECT_FALSE(rig.Manager().GetCurrentDevice().isopen);
    EXPECT_EQ(rig.Manager().GetCurrentDevice().name, "");
  }
  {
    DeviceRig rig;  // a name that is not installed: nothing loads, no error
    ASSERT_TRUE(rig.Manager().Start("Nope"));
    EXPECT_FALSE(rig.Manager().GetCurrentDevice().isopen);
  }
  {
    DeviceRig rig;  // no name: the "Current" device
    ASSERT_TRUE(HKCU(kDevices).SetString("Current", kVirtual));
    ASSERT_TRUE(rig.Manager().Start(""));
    EXPECT_TRUE(rig.Manager().GetCurrentDevice().isopen);
    EXPECT_EQ(rig.Manager().GetCurrentDevice().name, kVirtual);
    // A chosen device stays chosen, whatever the next Start names.
    ASSERT_TRUE(rig.Manager().Start(kFake));
    EXPECT_EQ(rig.Manager().GetCurrentDevice().name, kVirtual);
  }
}

TEST(DeviceChoice, NamingFolderOpensOnlyWhenItExists) {
  DeviceRig rig;
  // With no device loaded there is no naming folder, so the call fails with kOpenDirectoryFailed.
  auto status = rig.Manager().OpenIONamingDirectory();  // no device loaded: no folder
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kOpenDirectoryFailed));
  EXPECT_TRUE(status.error().Text().starts_with("Failed to open directory "))
      << status.error().Text();
}

// Each case makes the fake driver fail at a different step. Start fails and leaves no engine
// instance, Stop still succeeds, and every driver object created is released. The texts are
// compared exactly, including the parentheses that only configure failures have.
TEST(DeviceLoad, Failures) {
  struct Case {
    const char* what;
    void (*script)(trel_fake_script&);
    const char* text;
  } cases[] = {
      {"init", [](trel_fake_script& s) { s.init_ok = 0; },
       "Failed to load ASIO device \"TREL Fake\"\nASIO error -1000 (0x-3e8)"},
      {"rate", [](trel_fake_script& s) { s.can_sample_rate_result = -995; },
       "Failed to configure ASIO device \"TREL Fake\"\n(ASIO error -995 (0x-3e3))"},
      // The core refuses a buffer of no frames when it configures the driver.
      {"size", [](trel_fake_script& s) { s.preferred_size = 0; },
       "Failed to configure ASIO device \"TREL Fake\"\n(ASIO error -1 (0x-1))"},
  };
  for (const Case& c : cases) {
    DeviceRig rig;
    // The script is set after the rig is built, because the rig's constructor calls FakeReset.
    c.script(FakeScript());
    auto status = rig.Manager().Start(kFake);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().Text(), c.text) << c.what;
    EXPECT_EQ(rig.main.InstanceCount(), 0u) << c.what;
    ASSERT_TRUE(rig.Manager().Stop());
    EXPECT_FALSE(rig.Manager().GetCurrentDevice().isopen) << c.what;
    EXPECT_EQ(FakeCounters().created, FakeCounters().released) << c.what;
  }
}

TEST(DeviceLoad, NeedsAWindowHandle) {
  DeviceRig rig;
  // This manager is made directly, without the SetWebView call that Manager() makes, so Start
  // refuses with kWebviewInvalid.
  DriverDeviceManager m(rig.product, rig.main);
  auto status = m.Start(kVirtual);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kWebviewInvalid));
  EXPECT_EQ(status.error().Text(), "webview invalid");
}

// Without Displaymute, the whole set falls back to the defaults, even with WebHTTPPort and the
// interface stored. With every value present, the stored values are read.
TEST(DeviceParameters, StoredAndDefault) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, uint32_t>> dwords;
    bool defaults;
  } cases[] = {
      {"no Displaymute", {{"Displayoperate", 0}, {"WebHTTPPort", 1234}}, true},
      {"all",
       {{"Displaymute", 0},
        {"Displayoperate", 1},
        {"WebHTTPPort", 1234},
        {"WebHTTPEnable", 2},
        {"AllowPresetChange", 2}},
       false},
  };
  for (const Case& c : cases) {
    DeviceRig rig;
    auto key = HKCU(DeviceKey(kVirtual));
    for (auto [name, value] : c.dwords) ASSERT_TRUE(key.SetDword(name, value));
    ASSERT_TRUE(key.SetString("WebHTTPInterface", "10.0.0.1"));
    ASSERT_TRUE(rig.Manager().Start(kVirtual));
    DeviceParameters p = rig.Manager().GetParameters();
    if (c.defaults) {
      EXPECT_EQ(p, DefaultDeviceParameters(rig.product)) << c.what;
      continue;
    }
    EXPECT_FALSE(p.DisplayButtons[0].Display);
    EXPECT_EQ(p.WebHTTPPort, 1234u);
    EXPECT_EQ(p.WebHTTPInterface, "10.0.0.1");
    EXPECT_FALSE(p.WebHTTPEnable);  // only 1 turns it on
    // Here 2 counts as on, unlike with WebHTTPEnable.
    EXPECT_TRUE(p.AllowPresetChange);
  }
}

// SetParameters copies the display flags by position onto the device's own buttons, mute and
// operate, and ignores the names given. A single entry only changes mute. Extra entries are
// dropped, so "Displayc" is never written.
TEST(DeviceParameters, SetCopiesTheDisplayFlagsItHas) {
  DeviceRig rig;
  auto& m = rig.Manager();
  ASSERT_TRUE(m.Start(kVirtual));
  DeviceParameters p = m.GetParameters();
  p.DisplayButtons = {{"other", false}};
  p.WebHTTPPort = 8000;
  ASSERT_TRUE(m.SetParameters(p));
  const std::string dev = DeviceKey(kVirtual);
  EXPECT_EQ(m.GetParameters().DisplayButtons,
            (std::vector<ButtonsDisplay>{{"mute", false}, {"operate", true}}));
  EXPECT_EQ(Dword(dev, "Displaymute"), 0u);
  EXPECT_EQ(Dword(dev, "Displayoperate"), 1u);
  EXPECT_EQ(Dword(dev, "WebHTTPPort"), 8000u);
  p.DisplayButtons = {{"a", true}, {"b", false}, {"c", false}};
  ASSERT_TRUE(m.SetParameters(p));
  EXPECT_EQ(m.GetParameters().DisplayButtons,
            (std::vector<ButtonsDisplay>{{"mute", true}, {"operate", false}}));
  EXPECT_EQ(Dword(dev, "Displayoperate"), 0u);
  EXPECT_EQ(Dword(dev, "Displayc"), 999999u);
}

// Turning AutoRun on writes a desktop entry under the configuration folder's autostart folder,
// whose Exec line runs the program for this device. After a restart, AutoRun is read back as on,
// and turning it off deletes the file.
TEST(DeviceParameters, StartAtLoginFollowsTheEntry) {
  DeviceRig rig;
  auto& m = rig.Manager();
  ASSERT_TRUE(m.Start(kVirtual));
  const std::string entry =
      rig.ConfigDir() + "/autostart/VELDOR_HALDRIN_Asio_Mode_TREL_Virtual.desktop";
  DeviceParameters p = m.GetParameters();
  EXPECT_FALSE(p.AutoRun);
  p.AutoRun = true;
  ASSERT_TRUE(m.SetParameters(p));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(trel::testing::ReadFile(entry).find(
                "Exec=\"/opt/trel/haldrin-trel\" \"-m\" \"-e\" \"TREL Virtual\"\n"),
            std::string::npos)
      << trel::testing::ReadFile(entry);
  ASSERT_TRUE(m.Start(kVirtual));
  EXPECT_TRUE(m.GetParameters().AutoRun);
  p.AutoRun = false;
  ASSERT_TRUE(m.SetParameters(p));
  EXPECT_FALSE(fs::exists(entry));
}

// A listening socket on every interface that keeps a port taken.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address means any interface and port 0, so bind picks a free port, which
    // getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening keeps the port taken for as long as the object lives.
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  uint32_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

// The socket closes on return, so the port is free again unless another process takes it in the
// meantime.
uint32_t FreePort() {
  TakenPort p;
  return p.Port();
}

// Connecting on loopback succeeds only while something listens on the port.
bool Serves(uint32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(DeviceInstances, UpdatePort) {
  DeviceRig rig;
  auto& m = rig.Manager();
  // Before Start there are no instances to update.
  EXPECT_EQ(m.UpdatePort(FreePort(), 0).error().Text(), "No device instances");
  const std::string dev = DeviceKey(kVirtual);
  const uint32_t first = FreePort();
  ASSERT_TRUE(HKCU(dev + "\\INSTANCE#0001").SetDword("HttpPort", first));
  // Instance 2 is stored with port 0, so it starts without a web server.
  ASSERT_TRUE(HKCU(dev + "\\INSTANCE#0002").SetDword("HttpPort", 0));
  ASSERT_TRUE(m.Start(kVirtual));
  ASSERT_TRUE(Serves(first));

  {  // a taken port: the error names it and the old port serves again
    TakenPort taken;
    auto status = m.UpdatePort(taken.Port(), 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "HTTP port " + std::to_string(taken.Port()) + " already used");
    EXPECT_TRUE(Serves(first));
    EXPECT_EQ(rig.main.HttpPort(0), first);
    EXPECT_EQ(Dword(dev + "\\INSTANCE#0001", "HttpPort"), first);
  }
  // An instance without a web server gets one.
  EXPECT_EQ(rig.main.HttpPort(1), 0u);
  const uint32_t second = FreePort();
  ASSERT_TRUE(m.UpdatePort(second, 1));
  EXPECT_TRUE(Serves(second));
  EXPECT_EQ(Dword(dev + "\\INSTANCE#0002", "HttpPort"), second);
  // The device has four instances, so valid indexes run from 0 to 3.
  EXPECT_EQ(m.UpdatePort(second, 4).error().Text(), "Invalid instance index");
  EXPECT_EQ(m.UpdatePort(second, -1).error().Text(), "Invalid instance index");
}

// With two instances, both state files go to the shared common folder, named channel_1 and
// channel_2 from indexes 0 and 1. Index 2 is invalid for saving and for new clients.
TEST(DeviceInstances, StateFilesShareTheStorageFolder) {
  DeviceRig rig;
  ASSERT_TRUE(HKCU(DeviceKey(kVirtual)).SetDword("Instances", 2));
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  ASSERT_EQ(rig.main.InstanceCount(), 2u);
  EXPECT_EQ(rig.main.StorageFolder(), rig.ConfigDir() + "/VELDOR/HALDRIN TREL/common");
  for (int i : {0, 1}) ASSERT_TRUE(rig.main.SaveInstance(i));
  for (const char* name : {"TREL Virtual channel_1", "TREL Virtual channel_2"}) {
    EXPECT_TRUE(fs::exists(rig.main.StorageFolder() + "/" + name + ".state.json")) << name;
  }
  EXPECT_EQ(rig.main.SaveInstance(2).error().Text(), "Invalid instance index");
  for (int i : {-1, 2}) {
    auto client = rig.main.NewClient(i);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), "NewClient Invalid instance index");
  }
  // SetupAdmin accepts both an empty and a non-empty value.
  EXPECT_TRUE(rig.main.SetupAdmin(""));
  EXPECT_TRUE(rig.main.SetupAdmin("secret"));
}

TEST(DeviceInstances, StopClosesTheConnectionsClients) {
  DeviceRig rig;
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  auto connection = rig.product.CreateProcessConnection();
  // The connection is registered with the main process, so that Stop can reach its clients.
  rig.main.RegisterConnection(connection);
  auto r = rig.Manager().AnalyzeJSON(*connection, "NewClient", R"({"Idx":1})");
  ASSERT_TRUE(r.handled && !r.error);
  EXPECT_EQ(connection->GetClientCount(), 1u);  // appended as the first slot
  ASSERT_TRUE(rig.Manager().Stop());
  // Stop empties the client slots of every registered connection.
  EXPECT_EQ(connection->GetClientCount(), 0u);
  rig.main.UnregisterConnection(connection);
}

}  // namespace
}  // namespace trel::devices::testing
