// The journal reader on journal files written for the test.
#include "platform/journal/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "journal_files.h"
#include "test_support.h"

namespace trel::journal {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::JournalEntry;

// Written as SYSLOG_IDENTIFIER and passed to OpenLog; entries with any other identifier must be
// skipped.
constexpr const char* kSource = "HALDRIN.asio";

// Collects what the watch delivers and lets the test wait for a count.
class Collected {
 public:
  // Notifies while holding the lock, so a waiting WaitFor rechecks the count against the updated
  // list.
  void Add(const EventRecord& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    cv_.notify_all();
  }
  // The records once there are at least `n` (fails the test after 20 s).
  std::vector<EventRecord> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // EXPECT rather than ASSERT, so on timeout the records that did arrive are still returned and
    // the caller's size check reports them.
    EXPECT_TRUE(cv_.wait_for(lock, seconds(20), [&] { return records_.size() >= n; }))
        << "only " << records_.size() << " of " << n << " records arrived";
    return records_;
  }
  // Returns a copy taken under the lock, as the watch may add records from its own thread.
  std::vector<EventRecord> Now() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventRecord> records_;
};

class JournalTest : public ::testing::Test {
 protected:
  // Each test gets a fresh empty folder, so the reader sees only the files that test wrote.
  void SetUp() override { setenv("TREL_JOURNAL_DIR", dir_.Path().c_str(), 1); }
  void TearDown() override { unsetenv("TREL_JOURNAL_DIR"); }
  void Write(const std::string& name, const std::vector<JournalEntry>& entries) {
    // The ".journal" suffix is required by WriteJournalFile.
    ASSERT_TRUE(testing::WriteJournalFile(dir_ / (name + ".journal"), entries));
  }
  testing::TempDir dir_;
};

TEST(JournalLevels, PrioritiesMapToTheEventLogLevels) {
  struct Case {
    std::optional<int> priority;
    int level;
    std::string_view text;
  };
  for (const Case& c : {Case{0, kLevelError, "ERROR"}, Case{3, kLevelError, "ERROR"},
                        Case{4, kLevelWarning, "WARNING"}, Case{5, kLevelInfo, "INFO"},
                        Case{6, kLevelInfo, "INFO"}, Case{7, kLevelOther, "??"},
                        Case{std::nullopt, kLevelInfo, "INFO"}, Case{12, kLevelOther, "??"}}) {
    EXPECT_EQ(LevelFromPriority(c.priority), c.level) << c.priority.value_or(-1);
    EXPECT_EQ(LevelText(LevelFromPriority(c.priority)), c.text);
  }
}

TEST_F(JournalTest, NotifyDeliversRecentEntriesOfTheSourceThenNewOnes) {
  const auto now = system_clock::now();
  Write("old", {{now - minutes(2), kSource, 3, "two minutes ago"},
                {now - seconds(40), "other.source", 3, "not ours"},
                {now - seconds(30), kSource, 7, "say \"hi\"\nsecond line"},
                {now - seconds(20), kSource, 4, "  padded  "}});
  auto log = OpenLog(kSource);
  ASSERT_TRUE(log) << log.error().Text();
  Collected got;
  // Starting 60 s back leaves out the entry from two minutes ago; the other source's entry is
  // skipped. That leaves two.
  ASSERT_TRUE((*log)->Notify(now - seconds(60), [&](const EventRecord& r) { got.Add(r); }));
  // Existing entries are delivered before Notify returns.
  std::vector<EventRecord> first = got.Now();
  ASSERT_EQ(first.size(), 2u);
  // The line break survives, since the export writer uses the binary field form for it.
  EXPECT_EQ(first[0].message, "say \"hi\"\nsecond line");
  EXPECT_EQ(LevelText(first[0].level), "??");
  EXPECT_EQ(first[1].message, "  padded  ");
  EXPECT_EQ(first[1].level, kLevelWarning);

  // A second call starts no second watch: entries would arrive twice.
  ASSERT_TRUE((*log)->Notify(now - seconds(60), [&](const EventRecord& r) { got.Add(r); }));

  // New entries arrive as they are written; the other source's entry,
  // written before ours in the same file, never does.
  Write("new", {{system_clock::now(), "other.source", 2, "still not ours"},
                {system_clock::now(), kSource, 2, "written later"}});
  // Only our new entry is expected, making three; a second watch would deliver it twice.
  std::vector<EventRecord> all = got.WaitFor(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].message, "written later");
  EXPECT_EQ(all[2].level, kLevelError);
  (*log)->Close();
  (*log)->Close();
}

TEST_F(JournalTest, ReadsForwardsAndBackwardsOverTheSourceOnly) {
  const auto now = system_clock::now();
  Write("a", {{now - seconds(3), kSource, 6, "one"},
              {now - seconds(2), "other", 6, "skip"},
              {now - seconds(1), kSource, 6, "two"}});
  auto forwards = OpenLog(kSource);
  ASSERT_TRUE(forwards);
  std::vector<std::string> seen;
  while (auto r = (*forwards)->GetNext()) seen.push_back(r->message);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));

  // A fresh reader read with GetPrevious starts at the newest entry.
  auto backwards = OpenLog(kSource);
  ASSERT_TRUE(backwards);
  seen.clear();
  while (auto r = (*backwards)->GetPrevious()) seen.push_back(r->message);
  EXPECT_EQ(seen, (std::vector<std::string>{"two", "one"}));
}

TEST_F(JournalTest, CloseDuringTheWaitEndsTheWatch) {
  Write("a", {{system_clock::now(), kSource, 6, "one"}});
  // Repeated to catch a watch that misses the wake-up.
  for (int i = 0; i < 5; ++i) {
    auto log = OpenLog(kSource);
    ASSERT_TRUE(log);
    Collected got;
    ASSERT_TRUE((*log)->Notify(system_clock::now() - minutes(1),
                               [&](const EventRecord& r) { got.Add(r); }));
    // The single entry, written just now, lies within the last minute.
    EXPECT_EQ(got.Now().size(), 1u);
    (*log)->Close();  // the watch is waiting: it must wake and end
    EXPECT_FALSE((*log)->GetNext());
  }
}

TEST_F(JournalTest, AnUnreadableFolderFailsToOpen) {
  // The folder is never created, so opening must fail with kOpenFailed.
  setenv("TREL_JOURNAL_DIR", (dir_ / "missing").c_str(), 1);
  auto log = OpenLog(kSource);
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().Is(kOpenFailed));
}

}  // namespace
}  // namespace trel::journal
