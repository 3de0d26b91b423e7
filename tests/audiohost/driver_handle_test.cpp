// The driver handle: error texts, the result rule, Load and Close, the
// reset latch and the routing rendezvous, the control panel, DeviceList.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audiohost/callbacks.h"
#include "audiohost/driver_calls.h"
#include "host_fixture.h"
#include "log_capture.h"
#include "test_support.h"

namespace trel::audiohost::testing {
namespace {

// Each case pins the text MakeAsioError builds: the decimal code, then the hex form with the sign
// before the magnitude. For example, -1000 gives 0x-3e8 because 1000 is 0x3e8, and 255 gives 0xff.
// The code and the kAsioError kind must also come back unchanged.
TEST(DriverError, Texts) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {{-1000, "ASIO error -1000 (0x-3e8)"},
               {-998, "ASIO error -998 (0x-3e6)"},
               {-1, "ASIO error -1 (0x-1)"},
               {255, "ASIO error 255 (0xff)"}};
  for (const Case& c : cases) {
    Error e = MakeAsioError(c.code);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_TRUE(e.Is(kAsioError));
  }
}

// CheckAsio accepts exactly 0 and 0x3F4847A0 among the codes tried. It rejects negatives, 1 and
// the value one above that constant, so a rule such as "non-negative means success" would fail
// here.
TEST(DriverError, ResultRule) {
  EXPECT_TRUE(CheckAsio(0));
  EXPECT_TRUE(CheckAsio(0x3F4847A0));
  for (int32_t code : {-1, -998, -1000, 1, 0x3F4847A1}) EXPECT_FALSE(CheckAsio(code)) << code;
}

// A successful Load must create both the reset latch and the routing signal and fill the core's
// info from the fake driver. Close drops the core and the current driver object.
TEST(DriverHandle, LoadOpensAndCloseIsIdempotent) {
  Rig rig;
  EXPECT_FALSE(rig.driver.IsOpen());
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  EXPECT_TRUE(rig.driver.IsOpen());
  ASSERT_NE(rig.driver.Reset(), nullptr);
  ASSERT_NE(rig.driver.DoUpdateRouting(), nullptr);
  EXPECT_EQ(rig.driver.Core()->info.driver_version, 1);
  EXPECT_STREQ(rig.driver.Core()->info.name, "TREL Fake");
  EXPECT_STREQ(rig.driver.Core()->info.error_message, "No ASIO Driver Error");
  rig.driver.Close();
  EXPECT_FALSE(rig.driver.IsOpen());
  EXPECT_EQ(rig.driver.Core(), nullptr);
  // A second Close on a handle that is already closed; the counter check below proves it released
  // the fake only once.
  rig.driver.Close();
  EXPECT_EQ(rig.fake.counters()->released, 1);
  EXPECT_EQ(CurrentDriverObject(), nullptr);
}

// Each name differs from the listed "TREL Fake" only by case or a trailing space, so the name
// lookup must be exact. Each failure must return kLoadDriverFailed and also log the same text at
// ERROR level.
TEST(DriverHandle, UnknownNameFails) {
  Rig rig;
  for (const char* name : {"Nope", "trel fake", "TREL Fake "}) {
    // A fresh capture for each name, so each log check sees only that attempt's lines.
    LogCapture log;
    auto status =
        rig.driver.Load(name, nullptr, rig.engine.process, rig.engine.from, rig.engine.to);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), std::string("LoadDriver '") + name + "' failed");
    EXPECT_TRUE(status.error().Is(kLoadDriverFailed));
    EXPECT_TRUE(log.Has(std::string("ERROR LoadDriver '") + name + "' failed")) << log.Text();
    EXPECT_FALSE(rig.driver.IsOpen());
  }
}

// When the driver's init step fails, Load returns the driver's own code, -1000, not
// kLoadDriverFailed. No current driver object is left, and no LoadDriver line is logged at all.
TEST(DriverHandle, InitFailureClosesWithoutLoadLine) {
  Rig rig;
  rig.Script().init_ok = 0;
  std::strcpy(rig.Script().init_error, "device unplugged");
  LogCapture log;
  auto status =
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), -1000);
  EXPECT_EQ(status.error().Text(), "ASIO error -1000 (0x-3e8)");
  EXPECT_FALSE(rig.driver.IsOpen());
  EXPECT_FALSE(log.Has("LoadDriver")) << log.Text();
  EXPECT_EQ(CurrentDriverObject(), nullptr);
}

// Calls LoadDriver directly to see what the handle discards: the core object still comes back
// after a failed init. It carries the code -1000 and the script's error text, and its name reads
// "No ASIO Driver". The caller must release it with FreeDriver.
TEST(DriverHandle, InitFailureLeavesACoreObjectWithItsError) {
  Rig rig;
  rig.Script().init_ok = 0;
  std::strcpy(rig.Script().init_error, "device unplugged");
  CDriver* c =
      LoadDriver("TREL Fake", nullptr, 7, rig.engine.process, rig.engine.from, rig.engine.to);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetError(c), -1000);
  EXPECT_STREQ(c->info.error_message, "device unplugged");
  EXPECT_STREQ(c->info.name, "No ASIO Driver");
  EXPECT_EQ(ControlPanel(c), -1000);  // no driver loaded any more
  FreeDriver(c);
}

// A non-zero creation result in the script is enough to make Load fail.
TEST(DriverHandle, CreationFailureFails) {
  Rig rig;
  rig.Script().create_result = -3;
  EXPECT_FALSE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
}

// Two reset requests sent from another thread must each log a warning, but the latch closes only
// once and stays closed. A third request adds nothing, and a zero-length wait returns true at
// once.
TEST(DriverHandle, ResetTwiceLogsTwiceAndClosesOnce) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  auto reset = rig.driver.Reset();
  // Starts waiting before the requests are sent; joining it below proves the requests released a
  // blocked waiter.
  std::thread waiter([&] { reset->Wait(); });
  LogCapture log;
  std::thread([&] {
    rig.fake.message(TREL_MSG_RESET_REQUEST, 0);
    rig.fake.message(TREL_MSG_RESET_REQUEST, 0);
  }).join();
  waiter.join();
  EXPECT_EQ(log.Count("WARN  ASIO Reset requested"), 2) << log.Text();
  EXPECT_TRUE(reset->IsClosed());
  rig.driver.RequestReset();  // a third request: still nothing new
  EXPECT_TRUE(reset->WaitFor(std::chrono::milliseconds(0)));

  // A new Load makes a fresh, open latch.
  rig.driver.Close();
  // Reloading must give a different latch object, and the new latch must start open even though
  // the old one is closed.
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  EXPECT_NE(rig.driver.Reset(), reset);
  EXPECT_FALSE(rig.driver.Reset()->IsClosed());
}

// A Driver that was never loaded has no latch, and RequestReset on it must not create one.
TEST(DriverHandle, RequestResetWithoutLoadDoesNothing) {
  Driver d;
  d.RequestReset();
  EXPECT_EQ(d.Reset(), nullptr);
}

// 987654321 is a handle that no loaded driver owns. Of the two messages, only one is expected to
// log a reset request, and nothing else is checked to happen.
TEST(DriverHandle, MessagesForAnUnknownHandleOnlyLog) {
  LogCapture log;
  asioDriverMessage(987654321, 0);
  asioDriverMessage(987654321, 9);
  EXPECT_EQ(log.Count("ASIO Reset requested"), 1);
}

// Send must block until a receiver takes the value. The loop spins until the sender is counted as
// waiting, or until sent shows Send returned early. The 30-second deadline makes a broken
// rendezvous fail instead of hang.
TEST(DriverHandle, DoUpdateRoutingIsARendezvous) {
  Rig rig;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  auto signal = rig.driver.DoUpdateRouting();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    signal->Send("");
    sent.store(true);
  });
  // Either the sender has handed its value over and waits, or (a broken
  // rendezvous) it has already come back without a receiver.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (signal->Waiting() == 0 && !sent.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // sent still false here proves Send did not return before anyone received.
  EXPECT_FALSE(sent.load());  // nobody has received yet
  EXPECT_EQ(signal->Waiting(), 1);
  // ReceiveFor takes the handed-over value and releases the sender, after which the waiting count
  // falls back to 0.
  auto value = signal->ReceiveFor(std::chrono::seconds(5));
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "");
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(signal->Waiting(), 0);
}

// Runs a separate probe process so its standard error can be stalled without stalling this test's
// own. The probe must print "returned dropped=N reset=R". dropped above 0 shows log records were
// discarded instead of blocking the driver thread. reset 1 shows the reset request still arrived.
TEST(DriverThreadLogging, AStalledStandardErrorNeverHoldsTheDriverThread) {
  // The probe stalls its standard error, then its fake driver's thread
  // reports a rate change, 3000 overloads and a reset request.
  auto run = trel::testing::Run({trel::testing::TestBinDir() + "/stalled_log_probe"}, "", 60000);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  unsigned long long dropped = 0;
  int reset = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "returned dropped=%llu reset=%d", &dropped, &reset), 2)
      << "the driver thread never came back: " << run.out;
  EXPECT_GT(dropped, 0u);  // the full queue dropped and counted them
  EXPECT_EQ(reset, 1);     // the reset request still got through
}

// The first call succeeds with the script's default result. Once the script answers -1000, the
// handle turns that into a fixed message. Both calls reached the driver, so the counter reads 2.
TEST(DriverHandle, ControlPanel) {
  Rig rig;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  EXPECT_TRUE(rig.driver.ControlPanel());
  rig.Script().control_panel_result = -1000;
  auto status = rig.driver.ControlPanel();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "Failed to open ASIO control panel");
  EXPECT_EQ(rig.fake.counters()->control_panels, 2);
}

// A Driver that was never loaded answers each query with a neutral value: 0 channels, 0 instances
// and the routing pair (-1, -1). Configure fails with -1000, the same code the driver-less calls
// return.
TEST(DriverHandle, ClosedHandleAnswersNeutrally) {
  Driver d;
  EXPECT_EQ(d.ChannelIn(), 0);
  EXPECT_EQ(d.GetInstanceCount(), 0);
  EXPECT_EQ(d.GetOutputRouting(0), std::make_pair(-1, -1));
  auto status = d.Configure(48000, 1, 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), -1000);
  EXPECT_FALSE(d.ControlPanel());
}

// DeviceList keeps the record order. GetDeviceName returns nullptr for an index past the end (3
// with three entries) and for a negative one.
TEST(DriverHandle, DeviceListFollowsTheDriverList) {
  UseFakeDriver({"First", "Second", "Third"});
  EXPECT_EQ(DeviceList(), (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(GetDeviceName(3), nullptr);
  EXPECT_EQ(GetDeviceName(-1), nullptr);
}

}  // namespace
}  // namespace trel::audiohost::testing
