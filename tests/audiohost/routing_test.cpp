// Routing tables: defaults of AddInstance, edits and their range rules, the
// lists derived by UpdateRouting and the double-buffered commit.
#include <gtest/gtest.h>

#include <vector>

#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

using V = std::vector<int32_t>;

RoutingTable& ActiveTable(Rig& rig) { return rig.driver.Core()->Active(); }

TEST(Routing, AddInstanceRoutesChannelsInOrder) {
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 256);
  EXPECT_EQ(rig.driver.GetInstanceCount(), 2);
  EXPECT_EQ(rig.driver.GetInputRouting(0, 0), 0);
  EXPECT_EQ(rig.driver.GetInputRouting(0, 1), 1);
  EXPECT_EQ(rig.driver.GetInputRouting(1, 0), 2);
  EXPECT_EQ(rig.driver.GetInputRouting(1, 1), 3);
  for (int d = 0; d < 4; ++d) EXPECT_EQ(GetOutputRouting(rig.driver.Core(), d), d);
  // Both tables hold the same edits.
  CDriver* c = rig.driver.Core();
  EXPECT_EQ(c->tables[0].output_routing, c->tables[1].output_routing);
  EXPECT_EQ(c->tables[0].input_routing, c->tables[1].input_routing);
}

TEST(Routing, ThirdInstanceHasNoDefaultOutputsOnFourOutputs) {
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 3, 256);
  EXPECT_EQ(ActiveTable(rig).output_routing, (V{0, 1, 2, 3}));
  EXPECT_EQ(rig.driver.GetInputRouting(2, 0), 4);  // beyond the inputs: none
  rig.Start(256);
  EXPECT_EQ(ActiveTable(rig).needed, (V{2, 2, 0}));
  EXPECT_EQ(ActiveTable(rig).output_lists[4], V{});
}

struct RangeCase {
  const char* what;
  int instance, channel, value;
  int32_t code;
};

TEST(Routing, ChangeInputRangeRules) {
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 256);
  const RangeCase cases[] = {
      {"input equal to p", 0, 0, 4, -998},
      {"instance equal to n", 2, 0, 0, -998},
      {"negative instance", -1, 0, 0, -998},
      {"channel equal to q", 0, 2, 0, -998},
      {"none", 0, 0, -1, 0},
      {"any negative is none", 1, 1, -7, 0},
      {"last input", 1, 0, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangeInput(rig.driver.Core(), c.instance, c.channel, c.value), c.code) << c.what;
  }
  auto status = rig.driver.ChangeInput(0, 0, 4);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kAsioError));
  EXPECT_EQ(status.error().Code(), -998);
}

TEST(Routing, ChangeOutputRangeRules) {
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 256);
  const RangeCase cases[] = {
      {"output equal to s", 4, 0, 0, -998},
      {"negative output", -1, 0, 0, -998},
      {"instance equal to n", 0, 2, 0, -998},
      {"channel equal to r", 0, 0, 2, -998},
      {"none", 1, -1, 0, 0},
      {"instance 1 channel 1", 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ChangeOutput(rig.driver.Core(), c.instance, c.channel, static_cast<uint32_t>(c.value)),
        c.code)
        << c.what;
  }
  rig.driver.UpdateRouting();
  EXPECT_EQ(GetOutputRouting(rig.driver.Core(), 1), -2);  // channel 0 + instance -1 * r
  EXPECT_EQ(rig.driver.GetOutputRouting(1), std::make_pair(-1, -1));
  EXPECT_EQ(GetOutputRouting(rig.driver.Core(), 0), 3);
  EXPECT_EQ(rig.driver.GetOutputRouting(0), std::make_pair(1, 1));
  EXPECT_EQ(rig.driver.GetOutputRouting(2), std::make_pair(1, 0));
}

TEST(Routing, GettersOutOfRangeGiveMinusOne) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 2;
  rig.Prepare(1, 1, 1, 256);
  EXPECT_EQ(rig.driver.GetInputRouting(1, 0), -1);
  EXPECT_EQ(rig.driver.GetInputRouting(0, 1), -1);
  EXPECT_EQ(rig.driver.GetInputRouting(-1, 0), -1);
  EXPECT_EQ(GetOutputRouting(rig.driver.Core(), 2), -1);
  EXPECT_EQ(GetOutputRouting(rig.driver.Core(), -1), -1);
}

// Derived lists for a routing written edit by edit: 4 inputs, 5 outputs,
// three instances of two inputs and two outputs.
TEST(Routing, UpdateRoutingDerivesEveryList) {
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 5;
  rig.Prepare(2, 2, 3, 256);
  CDriver* c = rig.driver.Core();
  // Instance 0 reads inputs 1 and 1, instance 1 reads nothing, instance 2
  // reads input 3 on its second channel only.
  ASSERT_EQ(ChangeInput(c, 0, 0, 1), 0);
  ASSERT_EQ(ChangeInput(c, 0, 1, 1), 0);
  ASSERT_EQ(ChangeInput(c, 1, 0, -1), 0);
  ASSERT_EQ(ChangeInput(c, 1, 1, -1), 0);
  ASSERT_EQ(ChangeInput(c, 2, 0, -1), 0);
  ASSERT_EQ(ChangeInput(c, 2, 1, 3), 0);
  // Outputs: 0 <- (0,1), 1 <- (0,1), 2 <- (1,0), 3 <- none, 4 <- (2,0).
  ASSERT_EQ(ChangeOutput(c, 0, 0, 1), 0);
  ASSERT_EQ(ChangeOutput(c, 1, 0, 1), 0);
  ASSERT_EQ(ChangeOutput(c, 2, 1, 0), 0);
  ASSERT_EQ(ChangeOutput(c, 3, -1, 0), 0);
  ASSERT_EQ(ChangeOutput(c, 4, 2, 0), 0);
  rig.driver.UpdateRouting();
  const RoutingTable& t = c->Active();
  EXPECT_EQ(t.input_used, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(t.active_inputs, (V{1, 3}));
  EXPECT_EQ(t.consumers, (std::vector<V>{{}, {0, 0}, {}, {2}}));
  EXPECT_EQ(t.needed, (V{2, 0, 1}));
  EXPECT_EQ(t.instance_output_flags, (std::vector<uint8_t>{0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(t.output_lists, (std::vector<V>{{}, {0, 1}, {2}, {}, {4}, {}}));
  EXPECT_EQ(t.zero_fill, (V{2, 3}));
  EXPECT_EQ(t.ready.Size(), 3u);
  EXPECT_EQ(t.pending.Size(), 4u);
}

TEST(Routing, CommitLeavesThePreviousRoutingInactive) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 2;
  rig.Prepare(1, 1, 2, 256);
  CDriver* c = rig.driver.Core();
  int before = c->table_switch.ActiveIndex();
  ASSERT_EQ(ChangeInput(c, 1, 0, 0), 0);
  EXPECT_EQ(rig.driver.GetInputRouting(1, 0), 1);  // edits are not seen before the commit
  rig.driver.UpdateRouting();
  EXPECT_NE(c->table_switch.ActiveIndex(), before);
  EXPECT_EQ(rig.driver.GetInputRouting(1, 0), 0);
  EXPECT_EQ(c->Inactive().input_routing[1][0], 1);
}

// The first cycle after a commit starts from the queues' start state: input
// queues empty, output queues holding one chunk of zeros (B 256, C 96).
TEST(Routing, TheCycleAfterACommitResetsTheQueues) {
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Prepare(1, 1, 1, 96);
  rig.Start(96);
  CDriver* c = rig.driver.Core();
  EXPECT_EQ(c->output_queues[0].Size(), 96u);
  EXPECT_EQ(c->input_queues[0].Capacity(), 256u + 96u);
  rig.fake.cycle(0);  // 256 in, two chunks used; 96 + 192 out, 256 played
  EXPECT_EQ(c->input_queues[0].Size(), 64u);
  EXPECT_EQ(c->output_queues[0].Size(), 32u);
  rig.driver.UpdateRouting();
  rig.fake.cycle(1);  // from the start state again, not 64 + 256 in and 32 + 288 out
  EXPECT_EQ(c->input_queues[0].Size(), 64u);
  EXPECT_EQ(c->output_queues[0].Size(), 32u);
  rig.fake.cycle(0);  // no commit: the queues carry over
  EXPECT_EQ(c->input_queues[0].Size(), 32u);
  EXPECT_EQ(c->output_queues[0].Size(), 64u);
}

}  // namespace
}  // namespace trel::audiohost::testing
