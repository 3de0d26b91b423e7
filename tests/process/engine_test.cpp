// The object model, the command client and the preset store against the real
// engine library (build/bin/veldor.haldrin.so).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "memory_preset_store.h"
#include "process/callbacks/preset_store.h"
#include "process/commands/client.h"
#include "process/process_commands_client.h"
#include "process/procloader/errors.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"
#include "process/procloader/webserver.h"
#include "test_support.h"

namespace trel::procloader {
namespace {

using commands::Json;
using testing::MemoryStore;
using testing::TempDir;

// The real engine from the build output, not a fixture copy.
std::string EnginePath() { return testing::BinDir() + "/veldor.haldrin.so"; }

std::shared_ptr<Process> Engine() {
  // Loaded once and shared by every test in the binary; a failed load records a failure and leaves
  // nullptr, which EngineTest::SetUp then stops on.
  static std::shared_ptr<Process> process = [] {
    auto loaded = load("Haldrin", EnginePath(), "haldrin_");
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return loaded ? *loaded : nullptr;
  }();
  return process;
}

// A loopback port that was free a moment ago.
uint32_t FreePort() {
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back
  // before the socket is closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Engine()); }

  // Each call makes a new parameter set naming its own state file, and returns nullptr after a
  // recorded failure so callers can assert on it.
  std::shared_ptr<Instance> Create(uint32_t frames = 128,
                                   const std::string& state = "Test channel_1") {
    auto params = Engine()->NewParameters();
    EXPECT_TRUE(params);
    (*params)->Set("STATE_FILENAME", state);
    auto instance = Engine()->CreateInstance2(**params, dir_.Path(), 0, frames);
    EXPECT_TRUE(instance) << instance.error().Text();
    return instance ? *instance : nullptr;
  }

  TempDir dir_;
};

TEST_F(EngineTest, Description) {
  Process& p = *Engine();
  EXPECT_FALSE(p.GetVersion().empty());
  EXPECT_GT(p.GetChannelCount(), 0u);
  EXPECT_GT(p.GetSampleRate(), 0u);
  auto sizes = p.GetPossibleChunkSizeInFrames();
  ASSERT_FALSE(sizes.empty());
  // The current chunk size must be one of the advertised sizes.
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), p.GetChunkSizeInFrames()), sizes.end());
  EXPECT_TRUE(p.HasWebServer());
}

TEST_F(EngineTest, CreateCloseTwiceWithAWebServer) {
  auto instance = Create();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetChunkFrames(), Engine()->GetChunkSizeInFrames());
  auto server = instance->Webserver(FreePort(), 0);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE((*server)->Status().first);
  instance->Close();  // stops the server, the update activity, then exits
  // After Close the native handle is null, and the second Close below must do nothing harmful.
  EXPECT_EQ(instance->Native(), nullptr);
  instance->Close();
}

TEST_F(EngineTest, EveryPossibleChunkSizeAndARefusedOne) {
  for (uint32_t frames : Engine()->GetPossibleChunkSizeInFrames()) {
    auto instance = Create(frames);
    ASSERT_TRUE(instance) << frames;
    EXPECT_EQ(instance->GetChunkFrames(), frames);
    // The buffer holds frames times channel count floats; with 128 frames and 2 channels that
    // would be 256.
    EXPECT_EQ(instance->BufferInFloats().size(), size_t{frames} * Engine()->GetChannelCount());
  }
  auto params = Engine()->NewParameters();
  // Relies on 100 not being an advertised size; the engine refuses it with the plain text
  // "failed".
  auto refused = Engine()->CreateInstance2(**params, dir_.Path(), 0, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed");
}

TEST_F(EngineTest, UnknownParameterIsEmpty) {
  auto params = Engine()->NewParameters();
  (*params)->Set("STATE_FILENAME", "état");
  EXPECT_EQ((*params)->Get("STATE_FILENAME"), "état");
  // A key the library does not know reads as empty text, not as an error.
  EXPECT_EQ((*params)->Get("NO_SUCH_KEY_FOR_SURE"), "");
}

TEST_F(EngineTest, MetadataAndSaveState) {
  auto instance = Create();
  // Non-ASCII metadata must round-trip; SaveState and Terminate are then expected to succeed on
  // the live instance.
  ASSERT_TRUE(instance->SetMetadata("device", "Carte « A »"));
  EXPECT_EQ(instance->GetMetadataInfos()["device"], "Carte « A »");
  EXPECT_TRUE(instance->SaveState());
  EXPECT_TRUE(instance->Terminate());
}

TEST_F(EngineTest, RawEntriesAreTheBoundOnes) {
  // RTLD_NOLOAD only finds the module Engine() already loaded; the dlclose at the end drops just
  // the reference this adds.
  void* module = dlopen(EnginePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  Process& p = *Engine();
  // The native entry points must be exactly the haldrin_-prefixed exports, showing that the prefix
  // passed to load is used for binding.
  EXPECT_EQ(reinterpret_cast<void*>(p.GetProcessAudio_Planar_Native()),
            dlsym(module, "haldrin_ProcessAudio_Planar"));
  EXPECT_EQ(reinterpret_cast<void*>(p.GetAudioConvertFrom_Native()),
            dlsym(module, "haldrin_AudioConvertFrom"));
  EXPECT_EQ(reinterpret_cast<void*>(p.GetAudioConvertTo_Native()),
            dlsym(module, "haldrin_AudioConvertTo"));
  dlclose(module);
}

TEST_F(EngineTest, ProcessAudioStreamsThroughTheEngine) {
  auto instance = Create();
  size_t chunk_bytes = instance->BufferInFloats().size_bytes();
  // Input is one and a half chunks of zero bytes; with a 1024-byte chunk that is 1536 bytes in,
  // and two full chunks, 2048 bytes, are expected out, so the partial last chunk still yields a
  // whole one.
  std::vector<std::byte> input(chunk_bytes * 3 / 2, std::byte{0});
  size_t offset = 0;
  size_t written = 0;
  auto status = instance->ProcessAudio(
      [&](std::span<std::byte> buffer) -> Result<size_t> {
        // Hands out at most what the buffer can take, and 0 once the input is used up, which is
        // where the stream is expected to end.
        size_t n = std::min(buffer.size(), input.size() - offset);
        std::copy_n(input.begin() + static_cast<ptrdiff_t>(offset), n, buffer.begin());
        offset += n;
        return n;
      },
      [&](std::span<const std::byte> chunk) -> Status {
        written += chunk.size();
        return Ok();
      });
  ASSERT_TRUE(status);
  EXPECT_EQ(written, chunk_bytes * 2);
}

TEST_F(EngineTest, CommandClientOperations) {
  auto instance = Create();
  auto client = commands::NewClient(*instance);
  ASSERT_TRUE(client) << client.error().Text();
  commands::Client& c = **client;

  auto info = c.GetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE(info->product.empty());
  EXPECT_TRUE(info->use_presets);

  ASSERT_TRUE(c.SetProcessorName("Voix « Ω »"));
  EXPECT_EQ(*c.GetProcessorName(), "Voix « Ω »");

  auto status = c.GetStatus();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->version.empty());

  auto factories = c.GetFactoryList();
  ASSERT_TRUE(factories) << factories.error().Text();
  ASSERT_FALSE(factories->empty());
  // The first factory preset drives the load, export and import steps below.
  const std::string factory = (*factories)[0].name;

  ASSERT_TRUE(c.LoadPreset(factory)) << factory;
  auto on_air = c.GetOnAirPresetInfo();
  ASSERT_TRUE(on_air) << on_air.error().Text();
  EXPECT_EQ(on_air->name, factory);
  // Loading puts the preset on air under its own name with a set creation time.
  EXPECT_FALSE(on_air->create.IsZero());

  auto exported_factory = c.ExportFactoryPreset(factory);
  ASSERT_TRUE(exported_factory) << exported_factory.error().Text();
  // The factory preset's export is imported under a new non-ASCII name, then listed, exported and
  // deleted again.
  ASSERT_TRUE(c.ImportPreset("Mine été", Json::parse(*exported_factory)));
  auto list = c.GetPresetList();
  ASSERT_TRUE(list) << list.error().Text();
  bool found = false;
  for (const auto& p : *list) found |= p.name == "Mine été";
  EXPECT_TRUE(found);
  auto exported = c.ExportPreset("Mine été");
  ASSERT_TRUE(exported) << exported.error().Text();
  EXPECT_TRUE(Json::parse(*exported).is_object());
  ASSERT_TRUE(c.DeletePreset("Mine été"));

  // An unknown preset is an error answer from the engine whose text names the preset.
  auto missing = c.LoadPreset("no such preset here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(commands::kErrorAnswer));
  EXPECT_NE(missing.error().Text().find("no such preset here"), std::string::npos);
  EXPECT_FALSE(c.ExportPreset("no such preset here"));

  // Get fills the keys already present in target with the engine's current values, nested ones
  // included.
  Json target = Json::parse(R"({"processorname":"","status":{"version":""}})");
  ASSERT_TRUE(c.Get(target));
  EXPECT_EQ(target["processorname"], "Voix « Ω »");
  EXPECT_FALSE(target["status"]["version"].get<std::string>().empty());
  Json changes = Json::parse(R"({"processorname":"kept"})");
  ASSERT_TRUE(c.Change(changes));  // nothing changed since the last get: kept
  EXPECT_EQ(changes["processorname"], "kept");

  // Set reports success through its flag; the new name is what the raw command at the end reads
  // back.
  auto flag = c.Set(Json::parse(R"({"processorname":"Autre"})"));
  ASSERT_TRUE(flag) << flag.error().Text();
  EXPECT_TRUE(*flag);

  // Sets an admin account, limits unlogged access to loading presets, then calls SetupAdmin again
  // with no account.
  ASSERT_TRUE(c.SetupAdmin(commands::SetupAccount{"admin", "s3cret"}, true));
  perm::Access load_only;
  load_only.LoadPreset = true;
  ASSERT_TRUE(c.SetupUnloggedAccess(load_only));
  ASSERT_TRUE(c.SetupAdmin(std::nullopt, false));

  // A raw command string bypasses the typed calls; its answer text must carry the name set by Set
  // above.
  auto raw = c.SendCommand("{\"get\":{\"processorname\":null}}");
  EXPECT_NE(raw.text.find("Autre"), std::string::npos);
  c.Close();
  // Closing a second time must be harmless.
  c.Close();
}

// Pages poll their instances through their connections' pools while the
// device stops and closes every client: a request and a close on one client
// never overlap, and a client closed under a poller answers nothing.
TEST_F(EngineTest, PollingWhileTheDeviceClosesEveryClient) {
  constexpr int kInstances = 2;
  constexpr int kConnections = 3;
  constexpr int kPollers = 4;
  constexpr int kPollsBeforeStop = 40;
  std::vector<std::shared_ptr<Instance>> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(Create(128, "poll_" + std::to_string(i)));
    ASSERT_TRUE(instances.back());
  }
  // Each of the three pools holds its own client for each of the two instances, six clients in
  // all, and every poller walks every pool.
  std::vector<process::ProcessCommandsClient> pools(kConnections);
  for (auto& pool : pools) {
    for (int i = 0; i < kInstances; ++i) {
      auto client = commands::NewClient(*instances[static_cast<size_t>(i)]);
      ASSERT_TRUE(client) << client.error().Text();
      pool.AddClient(i, *client);
    }
  }

  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < kPollers; ++t) {
    pollers.emplace_back([&] {
      // A poller keeps going while any pool still hands out a client, so it ends only after
      // CloseAllClient has emptied them all.
      for (bool any = true; any;) {
        any = false;
        for (auto& pool : pools) {
          for (int i = 0; i < kInstances; ++i) {
            auto client = pool.GetClient(i);
            // Skipped when the pool no longer has the client or hands out an empty pointer.
            if (!client || !*client) continue;  // closed and removed
            any = true;
            // The page's poll: two requests on the client it was handed.
            auto status = (*client)->GetStatus();
            auto name = (*client)->GetProcessorName();
            // A request that meets a close may only fail with an empty answer; any other error
            // fails the test.
            if (!status) {
              EXPECT_TRUE(status.error().Is(commands::kEmptyAnswer));
            }
            if (!name) {
              EXPECT_TRUE(name.error().Is(commands::kEmptyAnswer));
            }
            if (status) {
              // Only successful status requests count, and notify_all wakes the main thread
              // waiting below.
              polls.fetch_add(1);
              polls.notify_all();
            }
          }
        }
      }
    });
  }
  // The atomic wait blocks until polls differs from seen; the loop re-reads until 40 successful
  // polls, so the close lands while polling is busy.
  for (int seen = polls.load(); seen < kPollsBeforeStop; seen = polls.load()) polls.wait(seen);
  for (auto& pool : pools) pool.CloseAllClient();  // the device stops
  for (auto& poller : pollers) poller.join();
  // After the pollers stop, no pool may keep a client.
  for (const auto& pool : pools) EXPECT_EQ(pool.GetClientCount(), 0u);

  // A client handed out before the close answers nothing afterwards.
  process::ProcessCommandsClient pool;
  auto client = commands::NewClient(*instances[0]);
  ASSERT_TRUE(client);
  pool.AddClient(0, *client);
  // The client pointer is copied out of the pool before the close and is still used afterwards.
  auto handed_out = *pool.GetClient(0);
  ASSERT_TRUE(handed_out->GetStatus());
  pool.CloseAllClient();
  auto after = handed_out->GetStatus();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(commands::kEmptyAnswer));
  // Instances are closed last, after every client that used them.
  for (auto& instance : instances) instance->Close();
}

// The library copies the store's handle into each instance it creates: the
// handle stays registered while such an instance lives, even when the set
// takes another store or is closed right after the instance exists.
TEST_F(EngineTest, InstanceKeepsItsPresetStoreWhenTheSetMovesOn) {
  auto first = std::make_shared<MemoryStore>();
  auto second = std::make_shared<MemoryStore>();
  auto params = Engine()->NewParameters();
  ASSERT_TRUE(params);
  (*params)->Set("STATE_FILENAME", "kept store");
  // first is registered before the instance exists, and its handle is kept so it can be queried
  // after params is closed.
  ASSERT_TRUE((*params)->SetPresetManager(first, false));
  void* first_handle = (*params)->StoreLink()->Handle();
  auto instance = Engine()->CreateInstance(**params, dir_.Path(), 0);
  ASSERT_TRUE(instance) << instance.error().Text();
  // Swapping in second and closing params must not change the store the instance was created with.
  ASSERT_TRUE((*params)->SetPresetManager(second, false));  // for instances made later
  EXPECT_NE((*params)->StoreLink()->Handle(), first_handle);
  (*params)->Close();

  auto client = commands::NewClient(**instance);
  ASSERT_TRUE(client);
  commands::Client& c = **client;
  auto factories = c.GetFactoryList();
  ASSERT_TRUE(factories && !factories->empty());
  auto content = c.ExportFactoryPreset((*factories)[0].name);
  ASSERT_TRUE(content) << content.error().Text();
  ASSERT_TRUE(c.ImportPreset("Gardé", Json::parse(*content)));
  // The import lands in first only, the store the instance was created with.
  EXPECT_EQ(first->Snapshot().count("Gardé"), 1u);
  EXPECT_TRUE(second->Snapshot().empty());
  ASSERT_TRUE(c.LoadPreset("Gardé"));
  // go_pmgr_exists answers 0 through the saved handle here, while the instance still uses it.
  EXPECT_EQ(go_pmgr_exists(first_handle, "Gardé"), 0);

  c.Close();
  (*instance)->Close();
  EXPECT_EQ(go_pmgr_exists(first_handle, "Gardé"), -1);  // released with its last user
}

TEST_F(EngineTest, PresetStoreRoundTripKeepsNonAsciiNames) {
  auto store = std::make_shared<MemoryStore>();
  auto params = Engine()->NewParameters();
  (*params)->Set("STATE_FILENAME", "store");
  // This store is the one the instance is created with, so the import below shows up in its
  // snapshot.
  ASSERT_TRUE((*params)->SetPresetManager(store, false));
  auto instance = Engine()->CreateInstance(**params, dir_.Path(), 0);
  ASSERT_TRUE(instance) << instance.error().Text();
  auto client = commands::NewClient(**instance);
  ASSERT_TRUE(client);
  commands::Client& c = **client;

  auto factories = c.GetFactoryList();
  ASSERT_TRUE(factories && !factories->empty());
  auto content = c.ExportFactoryPreset((*factories)[0].name);
  ASSERT_TRUE(content);
  const std::string name = "Présence « été » Ω 🎤";
  ASSERT_TRUE(c.ImportPreset(name, Json::parse(*content)));
  auto stored = store->Snapshot();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, name);  // UTF-16 through the library and back

  auto list = c.GetPresetList();
  ASSERT_TRUE(list) << list.error().Text();
  bool listed = false;
  for (const auto& p : *list) listed |= p.name == name;
  EXPECT_TRUE(listed);
  ASSERT_TRUE(c.LoadPreset(name));
  // The on-air name read back must match the imported name exactly.
  EXPECT_EQ(c.GetOnAirPresetInfo()->name, name);
  ASSERT_TRUE(c.DeletePreset(name));
  // Deleting through the client also removes the entry from the store.
  EXPECT_TRUE(store->Snapshot().empty());
  // The client is closed before its instance.
  c.Close();
  (*instance)->Close();
}

}  // namespace
}  // namespace trel::procloader
