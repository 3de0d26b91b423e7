// The JACK driver as a device: with a private jackd (dummy backend) the
// device manager loads "TREL JACK", and a tone played into its first
// capture port comes out of its first playback port through the engine.
#include <cmath>

#include "device_rig.h"
#include "jack/jack_test_support.h"

namespace trel::devices::testing {
namespace {

using jack::testing::JackServer;
using jack::testing::TestClient;

TEST(DeviceJack, LoadsAndPlays) {
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  DeviceRig rig;
  jack::testing::UseJackDriver();
  auto& m = rig.Manager();
  ASSERT_EQ(m.GetAllDevices(), std::vector<std::string>{"TREL JACK"});
  rig.RunLoop("TREL JACK");
  EXPECT_EQ(m.GetMaxInstances(), 4);
  EXPECT_EQ(rig.main.InstanceCount(), 4u);

  TestClient player("player", TestClient::Role::kPlayer);
  TestClient recorder("recorder", TestClient::Role::kRecorder, 48000);
  ASSERT_TRUE(player.Ok() && recorder.Ok());
  ASSERT_TRUE(player.Connect(player.PortName(), "haldrin-trel:capture_1"));
  ASSERT_TRUE(recorder.Connect("haldrin-trel:playback_1", recorder.PortName()));
  recorder.Record();
  ASSERT_TRUE(recorder.WaitFull(std::chrono::seconds(30)));
  double energy = 0;
  for (float v : recorder.Values()) energy += v * v;
  EXPECT_GT(std::sqrt(energy / 48000), 0.01) << "no audio came through the engine";
  EXPECT_GT(m.GetSwitchStats_ms().total, 0.0);
  player.Close();
  recorder.Close();
  rig.StopLoop();
  EXPECT_FALSE(m.GetCurrentDevice().isopen);
}

}  // namespace
}  // namespace trel::devices::testing
