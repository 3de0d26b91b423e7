// Start at login as XDG autostart entries: the entry follows its file, and
// the Exec line gives a launcher exactly the program, -m, -e and the device,
// whatever the device is called (read back by a real shell, whose quoting
// rules the desktop entry format shares).
#include "config/autorun/autorun.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/autorun/desktop_entry.h"
#include "test_support.h"

namespace trel::config {
namespace {

namespace fs = std::filesystem;

// The value of `key` in a desktop entry, with the string escapes undone.
std::string EntryValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  std::string raw = text.substr(at, text.find('\n', at) - at);
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    char c = raw[++i];
    value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
  }
  return value;
}

// The arguments /bin/sh makes of an Exec value (after "%%" -> "%"), each
// followed by a NUL; any command the value smuggled in would run here.
std::string ShellArguments(const std::string& exec, const std::string& folder) {
  std::string line;
  for (size_t i = 0; i < exec.size(); ++i) {
    line += exec[i];
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  testing::WriteFile(folder + "/line", line);
  auto run = testing::Run(
      {"/bin/sh", "-c", "eval \"set -- $(cat \"$1\")\"; for a; do printf '%s\\0' \"$a\"; done",
       "sh", folder + "/line"},
      folder);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

class AutorunTest : public ::testing::Test {
 protected:
  // No other thread runs in this program.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  std::string Entry(const std::string& name) {
    return config_ / ("autostart/" + name + ".desktop");
  }
  testing::TempDir config_;
  Autorun autorun_{"/opt/trel dir/haldrin-trel"};
};

TEST_F(AutorunTest, HasCreateDelete) {
  EXPECT_FALSE(autorun_.HasAutoRun("x"));
  EXPECT_TRUE(autorun_.DeleteAutorun("x"));  // nothing to delete
  ASSERT_TRUE(autorun_.CreateAutorun("x", "TREL Virtual"));
  EXPECT_TRUE(autorun_.HasAutoRun("x"));
  const std::string text = testing::ReadFile(Entry("x"));
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_EQ(EntryValue(text, "Exec"),
            "\"/opt/trel dir/haldrin-trel\" \"-m\" \"-e\" \"TREL Virtual\"");
  ASSERT_TRUE(autorun_.CreateAutorun("x", "Other"));  // replaces
  EXPECT_NE(testing::ReadFile(Entry("x")).find("\"Other\""), std::string::npos);
  ASSERT_TRUE(autorun_.DeleteAutorun("x"));
  EXPECT_FALSE(autorun_.HasAutoRun("x"));
  EXPECT_FALSE(fs::exists(Entry("x")));
}

TEST_F(AutorunTest, NoDeviceNameAddsAnArgumentOrACommand) {
  const std::string marker = config_ / "pwned";
  const std::string names[] = {
      "TREL Virtual",
      "a \"b\" c",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "back\\slash\\\\ and \\\" quote",
      "100% %f %u %%",
      "line\nbreak\ttab\rcr",
      "'single' ; touch " + marker + " & echo",
      "${HOME} $HOME",
      "é ü 漢字",
  };
  for (const std::string& device : names) {
    ASSERT_TRUE(autorun_.CreateAutorun("entry", device)) << device;
    const std::string exec = EntryValue(testing::ReadFile(Entry("entry")), "Exec");
    const std::string expected = std::string("/opt/trel dir/haldrin-trel") + '\0' + "-m" + '\0' +
                                 "-e" + '\0' + device + '\0';
    EXPECT_EQ(ShellArguments(exec, config_.Path()), expected) << device;
    EXPECT_FALSE(fs::exists(marker)) << device;
  }
}

TEST_F(AutorunTest, Failures) {
  testing::WriteFile(config_ / "autostart", "a file where the folder goes");
  auto created = autorun_.CreateAutorun("x", "d");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(kRunKeyFailed));
  EXPECT_EQ(created.error().Text(), "Failed to open registry Run key");
  EXPECT_FALSE(autorun_.HasAutoRun("x"));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(autorun_.CreateAutorun(bad, "d")) << bad;
    EXPECT_FALSE(autorun_.HasAutoRun(bad)) << bad;
  }
}

TEST(DesktopEntry, Quoting) {
  EXPECT_EQ(QuoteExecArgument("a b"), "\"a b\"");
  EXPECT_EQ(QuoteExecArgument("\"`$\\%"), "\"\\\"\\`\\$\\\\%%\"");
  EXPECT_EQ(EscapeDesktopString("a\\b\nc"), "a\\\\b\\nc");
  EXPECT_EQ(ExecValue({"x", "$y"}), "\"x\" \"\\\\$y\"");
}

}  // namespace
}  // namespace trel::config
