// Devices with a mono engine (run with HALDRIN_CHANNELS=1).
#include "device_rig.h"

namespace trel::devices::testing {
namespace {

TEST(MonoEngine, SixteenBySixteenRunsSix) {
  // With one channel per instance, 16 inputs and 16 outputs allow 16 instances and the device
  // lists all 16, yet six are stored and started. Record 16 still gets its HttpPort, 52016.
  ASSERT_EQ(Engine()->GetChannelCount(), 1u) << "run with HALDRIN_CHANNELS=1";
  DeviceRig rig;
  auto settings = VirtualSettings();
  ASSERT_TRUE(settings.SetDword("Inputs", 16));
  ASSERT_TRUE(settings.SetDword("Outputs", 16));
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  EXPECT_EQ(rig.Manager().GetMaxInstances(), 16);
  EXPECT_EQ(rig.Manager().GetUsedInstances(), 6);
  EXPECT_EQ(*HKCU(DeviceKey(kVirtual)).GetInteger("Instances"), 6u);
  EXPECT_EQ(rig.Manager().GetCurrentDevice().Instances.size(), 16u);
  EXPECT_EQ(rig.main.InstanceCount(), 6u);
  EXPECT_EQ(*HKCU(DeviceKey(kVirtual) + "\\INSTANCE#0016").GetInteger("HttpPort"), 52016u);
}

TEST(MonoEngine, FourMonoGroupsStoreTheirIndexes) {
  ASSERT_EQ(Engine()->GetChannelCount(), 1u) << "run with HALDRIN_CHANNELS=1";
  DeviceRig rig;
  auto settings = VirtualSettings();
  ASSERT_TRUE(settings.SetDword("Inputs", 4));
  ASSERT_TRUE(settings.SetDword("Outputs", 4));
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  // The routing folder is named from the channel counts. With mono instances, record i holds group
  // i - 1 on both sides, because records count from 1 and groups from 0.
  const std::string routing = DeviceKey(kVirtual) + "\\Routing\\In4Out4";
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(*HKCU(routing + "\\Inputs").GetString(InstanceKeyName(i)), std::to_string(i - 1));
    EXPECT_EQ(*HKCU(routing + "\\Outputs").GetString(InstanceKeyName(i)), std::to_string(i - 1));
  }
  EXPECT_EQ(rig.Manager().GetIOOutputsName(),
            (std::vector<std::string>{"Virtual Out 1", "Virtual Out 2", "Virtual Out 3",
                                      "Virtual Out 4"}));
}

}  // namespace
}  // namespace trel::devices::testing
