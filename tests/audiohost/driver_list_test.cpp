// Driver lists and loading by name: the listing rules applied to driver
// records, the name cut, the class id text, and the reload of the previous
// driver after a failed load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audiohost/driver_calls.h"
#include "host_fixture.h"
#include "log_capture.h"

namespace trel::audiohost::testing {
namespace {

namespace fs = std::filesystem;

// Creates a unique directory under /tmp from the XXXXXX template and removes it, with everything
// in it, when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the template in place, so it must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/trel-audiohost-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Of seven records only three are listed. Records lacking a class id or a path are dropped, as are
// those whose path is missing or is a directory. A record with no description is listed under its
// key. The 200-character description is cut to 127 characters, the kept entries get ids 0, 1 and 2
// in order, and no driver is current yet (-1).
TEST(DriverList, RulesForEachRecord) {
  TempDir dir;
  std::string file = dir.Path() + "/driver.so";
  // Writes one byte so the path exists as a regular file.
  std::ofstream(file) << "x";
  std::string missing = dir.Path() + "/missing.so";
  std::string clsid = TREL_FAKE_CLSID;
  std::string long_name(200, 'n');
  std::vector<DriverRecord> records = {
      {"NoDescription", std::nullopt, clsid, file},
      {"NoClass", std::string("x"), std::nullopt, file},
      {"NotRegistered", std::string("x"), clsid, std::nullopt},
      {"MissingFile", std::string("x"), clsid, missing},
      {"Folder", std::string("x"), clsid, dir.Path()},
      {"Described", std::string("My Card"), clsid, file},
      {"Long", long_name, clsid, file},
  };
  DriverList list = BuildDriverList(records);
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].name, "NoDescription");
  EXPECT_EQ(list.entries[1].name, "My Card");
  EXPECT_EQ(list.entries[2].name, std::string(127, 'n'));
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(list.entries[static_cast<size_t>(i)].id, i);
  EXPECT_EQ(FormatClsid(list.entries[0].clsid), clsid);
  EXPECT_EQ(list.current, -1);
}

// NameForBuffer keeps the name whole when its length is below the buffer size, leaving room for
// the terminator. Otherwise it keeps buffer minus 4 characters and appends "...". For example,
// length 10 into buffer 8 gives 4 a's plus "...", and the terminator then fills the 8th byte.
TEST(DriverList, NameForBuffer) {
  struct Case {
    size_t length, buffer;
    std::string expected;
  } cases[] = {{5, 128, "aaaaa"},
               {127, 128, std::string(127, 'a')},
               {128, 128, std::string(124, 'a') + "..."},
               {10, 8, "aaaa..."},
               {7, 8, "aaaaaaa"}};
  for (const Case& c : cases)
    EXPECT_EQ(NameForBuffer(std::string(c.length, 'a'), c.buffer), c.expected);
}

// A 300-character listed name comes back from GetDeviceName as 127 characters with no ellipsis,
// because the list already cut it when it was built. The caller frees the returned copy with
// std::free.
TEST(DriverList, LongNamesNeverNeedTheEllipsis) {
  UseFakeDriver({std::string(300, 'z')});
  char* name = GetDeviceName(0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), std::string(127, 'z'));
  std::free(name);
  EXPECT_EQ(GetDeviceCount(), 1);
}

// ParseClsid accepts the lowercase braced form, and FormatClsid writes it back as the
// TREL_FAKE_CLSID text. data1 holds the first group and data4[7] the last byte. Rejected inputs:
// empty, no braces, a short last group, a wrong separator and a non-hex digit.
TEST(DriverList, ClassIdText) {
  trel_clsid id;
  ASSERT_TRUE(ParseClsid("{7a3f0c1e-5b2d-4e8a-9c61-0f2d3b4a5c6d}", &id));
  EXPECT_EQ(FormatClsid(id), TREL_FAKE_CLSID);
  EXPECT_EQ(id.data1, 0x7A3F0C1Eu);
  EXPECT_EQ(id.data4[7], 0x6D);
  for (const char* bad :
       {"", "7A3F0C1E-5B2D-4E8A-9C61-0F2D3B4A5C6D", "{7A3F0C1E-5B2D-4E8A-9C61-0F2D3B4A5C6}",
        "{7A3F0C1E+5B2D-4E8A-9C61-0F2D3B4A5C6D}", "{zA3F0C1E-5B2D-4E8A-9C61-0F2D3B4A5C6D}"}) {
    EXPECT_FALSE(ParseClsid(bad, &id)) << bad;
  }
}

// Loading a file that is not a shared object fails and logs, then the previously current driver
// "A" is loaded again. After that, current is back to 0, a driver object exists, and the fake
// shows two creations and one release. Loading "B" afterwards releases A first, so current becomes
// 2 and releases reach 2.
TEST(DriverLoading, FailedLoadReloadsThePreviousDriver) {
  TempDir dir;
  std::string broken = dir.Path() + "/broken.so";
  std::ofstream(broken) << "not a shared object";
  FakeControls fake = FakeControls::Open();
  FixtureEngine engine = FixtureEngine::Open();
  fake.reset();
  std::string path = FakeDriverPath();
  SetDriverRecordSource([=] {
    return std::vector<DriverRecord>{{"A", std::nullopt, std::string(TREL_FAKE_CLSID), path},
                                     {"Broken", std::nullopt, std::string(TREL_FAKE_CLSID), broken},
                                     {"B", std::nullopt, std::string(TREL_FAKE_CLSID), path}};
  });
  // Called after setting the source so the lists are rebuilt from the new records.
  ResetDriverListsForTesting();

  Driver a;
  ASSERT_TRUE(a.Load("A", nullptr, engine.process, engine.from, engine.to));
  EXPECT_EQ(LoaderList().current, 0);
  Driver b;
  LogCapture log;
  EXPECT_FALSE(b.Load("Broken", nullptr, engine.process, engine.from, engine.to));
  EXPECT_TRUE(log.Has("ERROR LoadDriver 'Broken' failed")) << log.Text();
  EXPECT_EQ(LoaderList().current, 0);  // A again
  EXPECT_NE(CurrentDriverObject(), nullptr);
  EXPECT_EQ(fake.counters()->created, 2);
  EXPECT_EQ(fake.counters()->released, 1);

  // Loading another driver by name unloads the current one first.
  ASSERT_TRUE(b.Load("B", nullptr, engine.process, engine.from, engine.to));
  EXPECT_EQ(LoaderList().current, 2);
  EXPECT_EQ(fake.counters()->released, 2);
  b.Close();
  a.Close();
}

// With an empty record source, the count is 0, the list is empty, and Load fails even though all
// engine entries are null.
TEST(DriverLoading, NoDriversMeansEveryLoadFails) {
  SetDriverRecordSource([] { return std::vector<DriverRecord>{}; });
  ResetDriverListsForTesting();
  EXPECT_EQ(GetDeviceCount(), 0);
  EXPECT_TRUE(DeviceList().empty());
  Driver d;
  EXPECT_FALSE(d.Load("TREL Fake", nullptr, nullptr, nullptr, nullptr));
}

// Requires that no driver is current, which holds because earlier tests close theirs. Each call
// returns -1000 and overwrites its outputs: channel and buffer figures become 0, and the channel
// info is named "None" with group -1.
TEST(DriverCalls, WithoutADriverEveryCallIsNotPresent) {
  ASSERT_EQ(CurrentDriverObject(), nullptr);
  int32_t a = 5, b = 5, c = 5, d = 5;
  EXPECT_EQ(calls::GetChannels(&a, &b), -1000);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  a = b = 5;
  EXPECT_EQ(calls::GetBufferSize(&a, &b, &c, &d), -1000);
  EXPECT_EQ(a + b + c + d, 0);
  trel_channel_info info{};
  EXPECT_EQ(calls::GetChannelInfo(&info), -1000);
  EXPECT_STREQ(info.name, "None");
  EXPECT_EQ(info.channel_group, -1);
  EXPECT_EQ(calls::Start(), -1000);
  EXPECT_EQ(calls::Future(10, nullptr), -1000);
  EXPECT_EQ(calls::OutputReady(), -1000);
}

}  // namespace
}  // namespace trel::audiohost::testing
