/*
 * Tests how the installation password keys are loaded, either from a 64-byte key file made on
 * first use or from three hex environment variables. LoadOrCreateKeyFile must make the file with
 * mode 0600 in a 0700 folder and return the same bytes on later calls. It must refuse a file of
 * the wrong size or mode, a link or a folder, and leave each one untouched. LoadInstallationKeys
 * takes the variables before the file beside the TREL_REGISTRY_DIR folder, and it logs bad input
 * and returns kKeysUnavailable. The fixture clears the variables around each test, because
 * leftover variables would make a file test read the environment instead.
 */
#include "config/crypto/password_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audiohost/log_capture.h"
#include "test_support.h"

namespace trel::crypto {
namespace {

namespace fs = std::filesystem;
using trel::testing::ReadFile;
using trel::testing::TempDir;
using trel::testing::WriteFile;

// Masks with 07777 so only the permission and special bits are compared, not the file-type bits.
// lstat reports a link's own mode rather than its target's. If lstat fails, the failure is
// recorded and the zeroed mode is returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Joins key, iv and filler in that order, which is the byte layout the tests expect in the file.
// The variable lengths of 64, 32 and 32 hex digits give 32 + 16 + 16 = 64 bytes, the required file
// size.
std::string KeyBytes(const PasswordKeys& k) {
  std::string bytes(k.key.begin(), k.key.end());
  bytes.append(k.iv.begin(), k.iv.end());
  bytes.append(k.filler.begin(), k.filler.end());
  return bytes;
}

class EnvironmentKeys : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    ::unsetenv(kKeyVariable);
    ::unsetenv(kIvVariable);
    ::unsetenv(kFillerVariable);
  }
};

using KeyFile = EnvironmentKeys;

// The first call makes the missing parent folders and the file. The second call must return the
// same keys and leave exactly one entry in the folder. A key file in a different folder must get
// different keys. The keys are also checked to differ from a default-constructed PasswordKeys.
TEST_F(KeyFile, FirstStartMakesAPrivateFileThatIsKept) {
  TempDir dir;
  const std::string folder = dir / "VELDOR/registry";
  const std::string path = folder + "/password.key";
  auto first = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ReadFile(path), KeyBytes(*first));
  EXPECT_NE(*first, PasswordKeys{});

  auto again = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  TempDir other;
  EXPECT_NE(*LoadOrCreateKeyFile(other / "password.key"), *first);
}

// With umask 0, the umask removes no permission bits, so the 0600 result must come from the mode
// the loader sets itself. The old umask is restored before any ASSERT, so a failing test cannot
// leave umask 0 for later tests.
TEST_F(KeyFile, ModeIsPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  auto keys = LoadOrCreateKeyFile(dir / "password.key");
  ::umask(old);
  ASSERT_TRUE(keys);
  EXPECT_EQ(ModeOf(dir / "password.key"), 0600u);
}

// Sizes 63 and 65 bracket the required 64. Each refusal must name the path and the reason, and it
// must leave both content and mode exactly as they were written. The group-write case only checks
// that the mode is named.
TEST_F(KeyFile, UnsafeOrDamagedFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    size_t size;
    mode_t mode;
    const char* reason;
  };
  for (const Case& c : {Case{"one byte short", 63, 0600, "holds 63 bytes, must hold 64"},
                        Case{"one byte long", 65, 0600, "holds 65 bytes, must hold 64"},
                        Case{"empty", 0, 0600, "holds 0 bytes"},
                        Case{"group may read", 64, 0640, "mode 0640 lets other users in"},
                        Case{"others may read", 64, 0604, "mode 0604 lets other users in"},
                        Case{"group may write", 64, 0620, "mode 0620"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "password.key";
    const std::string content(c.size, 'k');
    WriteFile(path, content);
    // chmod sets the exact mode under test, whatever mode WriteFile gave the file.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto keys = LoadOrCreateKeyFile(path);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Is(kKeysUnavailable));
    EXPECT_NE(keys.error().Text().find(path), std::string::npos) << keys.error().Text();
    EXPECT_NE(keys.error().Text().find(c.reason), std::string::npos) << keys.error().Text();
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(ModeOf(path), c.mode);
  }
}

// A symlink pointing at a valid key file is still refused and is left in place. A directory with a
// key-file name is refused too.
TEST_F(KeyFile, LinksAndFoldersAreRefused) {
  TempDir dir;
  auto good = LoadOrCreateKeyFile(dir / "good.key");
  ASSERT_TRUE(good);
  fs::create_symlink(dir / "good.key", dir / "link.key");
  fs::create_directory(dir / "folder.key");
  for (const char* name : {"link.key", "folder.key"}) {
    SCOPED_TRACE(name);
    auto keys = LoadOrCreateKeyFile(dir / name);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Is(kKeysUnavailable));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.key"));
}

// Processes that start at the same moment on an empty folder all end up with
// the one file that was linked first.
TEST_F(KeyFile, ProcessesStartingTogetherShareOneFile) {
  constexpr int kRounds = 20, kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string path = dir / "registry/password.key";
    // The children block reading start until the parent closes its write end after all forks, so
    // they all get EOF at once. The results pipe collects 64 bytes from each child.
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
        auto keys = LoadOrCreateKeyFile(path);
        // A failing child still writes 64 zero bytes, so the total size stays fixed and the
        // mismatch shows in the comparison. Its exit status of 1 also flags it. Each write of 64
        // bytes is below PIPE_BUF, so POSIX keeps it whole and answers cannot interleave.
        std::string answer = keys ? KeyBytes(*keys) : std::string(kKeyFileSize, '\0');
        (void)!::write(results[1], answer.data(), answer.size());
        ::_exit(keys ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(results[1]);
    std::string all;
    char buf[4096];
    // EOF arrives only once every child has exited and closed its inherited write end, since the
    // parent closed its own end above.
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Six answers of 64 bytes each make 384 bytes.
    ASSERT_EQ(all.size(), kProcesses * kKeyFileSize);
    const std::string stored = ReadFile(path);
    for (int i = 0; i < kProcesses; ++i) {
      EXPECT_EQ(all.substr(i * kKeyFileSize, kKeyFileSize), stored) << "round " << round;
    }
    EXPECT_EQ(ModeOf(path), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "registry"), fs::directory_iterator()), 1);
  }
}

// Each hex pair becomes one byte. Sixty-four 'a' digits give key bytes of 0xaa, so key[31] is
// 0xaa. The IV's last pair "0F" gives 0x0f, which shows uppercase digits are accepted. Thirty-two
// '7' digits give filler bytes of 0x77. No key file is written when the variables are used.
TEST_F(EnvironmentKeys, VariablesReplaceTheFile) {
  TempDir dir;
  ::setenv("TREL_REGISTRY_DIR", dir.Path().c_str(), 1);
  ::setenv(kKeyVariable, std::string(64, 'a').c_str(), 1);
  ::setenv(kIvVariable, "000102030405060708090a0b0c0d0e0F", 1);
  ::setenv(kFillerVariable, std::string(32, '7').c_str(), 1);
  auto keys = LoadInstallationKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->key[31], 0xaa);
  EXPECT_EQ(keys->iv[15], 0x0f);
  EXPECT_EQ(keys->filler[0], 0x77);
  EXPECT_FALSE(fs::exists(dir / "password.key"));
}

// Without variables, the key file lies directly inside TREL_REGISTRY_DIR and is created there.
TEST_F(EnvironmentKeys, WithoutVariablesTheFileBesideTheRegistryIsUsed) {
  TempDir dir;
  ::setenv("TREL_REGISTRY_DIR", dir.Path().c_str(), 1);
  EXPECT_EQ(KeyFilePath(), dir / "password.key");
  auto keys = LoadInstallationKeys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(ReadFile(dir / "password.key"), KeyBytes(*keys));
}

TEST_F(EnvironmentKeys, BadVariablesAreReportedAndNotUsed) {
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* filler;
    const char* reason;
  };
  const std::string k64(64, '1'), k32(32, '2'), k66 = k64 + "00",
                                                bad32 = std::string(30, '0') + "zz";
  for (const Case& c :
       {Case{"iv missing", k64.c_str(), nullptr, k32.c_str(), "must be set together"},
        Case{"key short", "abcd", k32.c_str(), k32.c_str(), "TREL_PASSWORD_KEY must hold 64"},
        Case{"key long", k66.c_str(), k32.c_str(), k32.c_str(), "must hold 64"},
        Case{"not hexadecimal", k64.c_str(), bad32.c_str(), k32.c_str(),
             "TREL_PASSWORD_IV must hold 32"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::setenv("TREL_REGISTRY_DIR", dir.Path().c_str(), 1);
    // Clears the variables again, because those set in the previous loop pass would otherwise
    // remain.
    Clear();
    if (c.key) ::setenv(kKeyVariable, c.key, 1);
    if (c.iv) ::setenv(kIvVariable, c.iv, 1);
    if (c.filler) ::setenv(kFillerVariable, c.filler, 1);
    audiohost::testing::LogCapture log;
    auto keys = LoadInstallationKeys();
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Is(kKeysUnavailable));
    EXPECT_NE(keys.error().Text().find(c.reason), std::string::npos) << keys.error().Text();
    EXPECT_TRUE(log.Has("ERROR password keys unavailable: ")) << log.Text();
    // A bad or partial set of variables does not fall back to creating a key file.
    EXPECT_FALSE(fs::exists(dir / "password.key"));
  }
}

// A 0644 key file beside the registry is refused, and the refusal reason reaches the log.
TEST_F(EnvironmentKeys, RefusedFileIsReported) {
  TempDir dir;
  ::setenv("TREL_REGISTRY_DIR", dir.Path().c_str(), 1);
  WriteFile(dir / "password.key", std::string(64, 'k'));
  ASSERT_EQ(::chmod((dir / "password.key").c_str(), 0644), 0);
  audiohost::testing::LogCapture log;
  EXPECT_FALSE(LoadInstallationKeys());
  EXPECT_TRUE(log.Has("mode 0644 lets other users in")) << log.Text();
}

}  // namespace
}  // namespace trel::crypto
