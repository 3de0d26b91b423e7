// Several processes on one hive: a writer killed at random moments loses no
// acknowledged write and leaves a sound database; two writers at once both
// succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/temp_registry.h"

// Passed to posix_spawn so the writer inherits this process's environment, including
// TREL_REGISTRY_DIR set by TempRegistry and so the same temporary hive.
extern char** environ;

namespace trel::registry {
namespace {

// TREL_TEST_BIN_DIR names the folder holding the registry_writer binary; when unset, the current
// folder is used.
std::string WriterPath() {
  const char* dir = std::getenv("TREL_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/registry_writer";
}

// A running registry_writer whose standard output is our pipe.
class Writer {
 public:
  // Starts "registry_writer KEY FIRST COUNT" with the pipe's write end as its standard output;
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto descriptor 1. If
  // the spawn fails, pid_ stays -1, so Started() is false and Kill, Wait and the destructor skip
  // the child.
  Writer(const std::string& key, long first, long count) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string path = WriterPath(), a = std::to_string(first), c = std::to_string(count);
    char* argv[] = {path.data(), const_cast<char*>(key.c_str()), a.data(), c.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // Kills and reaps a child that is still running, so a failed assertion leaves neither a writer
  // nor a zombie behind.
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads what is there within `ms` milliseconds (until end of file when
  // ms < 0) and returns the acknowledged indexes.
  std::vector<long> Read(int ms) {
    std::vector<long> acked;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // -1 makes poll wait without limit, used only for the read-to-end mode.
      int wait = -1;
      if (ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wait = static_cast<int>(left.count());
      }
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout (0) or error ends this read with whatever lines are complete so far.
      if (::poll(&p, 1, wait) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero bytes means end of file: the child is gone and the only write end, which was closed
      // in the parent, no longer exists.
      if (n <= 0) break;
      // pending_ keeps an unfinished line across reads and across calls, so a number split over
      // two reads, such as "12" then "3\n", is parsed once as 123.
      pending_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        acked.push_back(std::stol(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
      }
    }
    return acked;
  }

  // Repeats 20 ms reads until the first acknowledgement or the deadline, so the kill that follows
  // lands after the writer has opened the database and begun writing.
  std::vector<long> ReadAtLeastOne(int timeout_ms) {
    std::vector<long> acked;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (acked.empty() && std::chrono::steady_clock::now() < deadline) acked = Read(20);
    return acked;
  }

  bool Started() const { return pid_ > 0; }
  // Only ever signals the child itself: a pid of -1 would mean every process.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Reaps the child and clears pid_, so later Kill calls and the destructor leave the pid alone;
  // returns the raw waitpid status, or -1 if nothing was started.
  int Wait() {
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

std::string IntegrityCheck(const std::string& file) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      verdict = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  // Called even when the open failed, since sqlite3_open_v2 can hand back a handle in that case
  // too.
  sqlite3_close(db);
  return verdict;
}

TEST(RegistryProcessTest, KilledWriterLosesNoAcknowledgedWrite) {
  trel::testing::TempRegistry temp;
  std::mt19937 rng(std::random_device{}());
  // early_ms kills within the first 40 ms, perhaps during startup; writing_ms lets 5 to 150 ms of
  // writes pass after the first acknowledgement.
  std::uniform_int_distribution<int> early_ms(0, 40), writing_ms(5, 150);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
  std::set<long> acked;
  long next = 0;
  int rounds = 0;
  // Enough kills and writes, within a bounded time (sanitizer builds are slow).
  for (; (rounds < 40 || acked.size() < 3000) && elapsed() < std::chrono::seconds(40); ++rounds) {
    // A count of one million means the writer never finishes on its own within a round; the kill
    // always ends it.
    Writer writer("durable", next, 1000000);
    ASSERT_TRUE(writer.Started()) << WriterPath();
    std::vector<long> got;
    // Every fifth round (rounds 4, 9, 14, ...) kills early, often before any acknowledgement.
    if (rounds % 5 == 4) {
      got = writer.Read(early_ms(rng));  // perhaps while it opens the database
    } else {
      got = writer.ReadAtLeastOne(10000);  // then at a random moment while writing
      auto more = writer.Read(writing_ms(rng));
      got.insert(got.end(), more.begin(), more.end());
    }
    writer.Kill();
    writer.Wait();
    // Lines written before the kill may still sit in the pipe; reading to end of file collects
    // them, and each is an acknowledged write.
    auto rest = writer.Read(-1);  // reported before the kill, still in the pipe
    got.insert(got.end(), rest.begin(), rest.end());
    for (long i : got) acked.insert(i);
    // The next writer continues after the last acknowledged index, e.g. got ending at 57 starts
    // the next round at v58; writes that landed without an acknowledgement may be rewritten then.
    if (!got.empty()) next = got.back() + 1;

    const std::string file = temp.File("HKEY_CURRENT_USER");
    if (!std::filesystem::exists(file)) {  // killed before it made the database
      // Without a database file no writer can have acknowledged anything, so an acknowledged index
      // here would mean a lost write.
      ASSERT_TRUE(acked.empty());
      continue;
    }
    ASSERT_EQ(IntegrityCheck(file), "ok") << "round " << rounds;
    auto key = Key::Open(Hive::kCurrentUser, "durable", kRead);
    // Before any acknowledgement the key may not exist yet, so only the integrity check applies.
    if (acked.empty()) continue;
    ASSERT_TRUE(key) << key.error().Text();
    auto values = key->Values();
    ASSERT_TRUE(values);
    std::set<std::string> names;
    for (const auto& v : *values) names.insert(v.name);
    // Every index acknowledged in any earlier round must still be present by name.
    for (long i : acked) ASSERT_TRUE(names.count("v" + std::to_string(i))) << i;
    // For this round's acknowledgements the value must hold its index, and for multiples of ten
    // the subkey k<i> must exist with its default string set to i.
    for (long i : got) {
      ASSERT_EQ(*key->GetInteger("v" + std::to_string(i)), static_cast<uint64_t>(i));
      if (i % 10 == 0) {
        auto sub = key->OpenSubKey("k" + std::to_string(i), kRead);
        ASSERT_TRUE(sub) << i;
        ASSERT_EQ(*sub->GetString(""), std::to_string(i));
      }
    }
  }
  std::printf("%d kills, %zu acknowledged writes\n", rounds, acked.size());
  // Both floors make sure the time limit did not cut the test down to too few kills or writes to
  // mean anything.
  EXPECT_GE(rounds, 30);
  EXPECT_GE(acked.size(), 1000u) << "too few writes were acknowledged to test anything";
}

TEST(RegistryProcessTest, TwoWritersOnOneHiveBothSucceed) {
  trel::testing::TempRegistry temp;  // no database yet: both create it
  constexpr long kCount = 400;
  Writer a("Software\\one", 0, kCount);
  Writer b("Software\\two", 0, kCount);
  ASSERT_TRUE(a.Started() && b.Started()) << WriterPath();
  // Reading to end of file waits for each writer to exit, so both ran at the same time and each
  // acknowledged all 400 writes.
  EXPECT_EQ(a.Read(-1).size(), size_t{kCount});
  EXPECT_EQ(b.Read(-1).size(), size_t{kCount});
  int sa = a.Wait(), sb = b.Wait();
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  for (const char* path : {"Software\\one", "Software\\two"}) {
    auto key = Key::Open(Hive::kCurrentUser, path, kRead);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Values()->size(), size_t{kCount});
    // 40 subkeys per key, one for each multiple of ten from 0 to 390.
    EXPECT_EQ(key->SubKeyNames()->size(), size_t{kCount / 10});
  }
  EXPECT_EQ(IntegrityCheck(temp.File("HKEY_CURRENT_USER")), "ok");
}

}  // namespace
}  // namespace trel::registry
