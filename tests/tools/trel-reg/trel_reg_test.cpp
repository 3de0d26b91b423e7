// trel-reg as its users run it: the built program against a private
// registry folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/registry/registry.h"
#include "platform/registry/temp_registry.h"

extern char** environ;

namespace trel::registry {

// Lets EXPECT_EQ and the Tree comparisons below compare values: two values are equal only when
// both the type and every data byte match.
bool operator==(const RawValue& a, const RawValue& b) {
  return a.type == b.type && a.data == b.data;
}

namespace {

// Result of one trel-reg run. code stays -1 when the program could not be started or did not exit
// normally (for example, killed by a signal).
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads a whole file as bytes. A file that cannot be opened yields an empty string, because the
// stream fails and the iterator starts at its end.
std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both folders fall back to "." when the variable is unset, so the program is then looked for
// relative to the current folder.
std::string BinDir() { return std::getenv("TREL_BIN_DIR") ? std::getenv("TREL_BIN_DIR") : "."; }
std::string TestBinDir() {
  return std::getenv("TREL_TEST_BIN_DIR") ? std::getenv("TREL_TEST_BIN_DIR") : ".";
}

class TrelRegTest : public ::testing::Test {
 protected:
  // Runs the built trel-reg with `args` and this process's environment, then waits for it.
  // Standard output goes through a pipe and standard error into a file under the registry's
  // folder. Only one pipe is read, to its end, so a child that writes a lot to standard error
  // cannot block while this side waits on standard output.
  RunResult Reg(std::vector<std::string> args) {
    std::string program = BinDir() + "/trel-reg";
    std::string err_file = temp_.Dir() + "/stderr.txt";
    // The pointers point into `args`, which is taken by value so that data() is writable. The
    // strings must stay alive until posix_spawn has copied them.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The dup2 onto descriptor 1 gives the
    // child a copy without that flag, so only its standard output stays open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    RunResult run;
    // posix_spawn takes `program` as a path and does no PATH search.
    bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    EXPECT_TRUE(started) << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Reading stops at end of file only because this side's write end was closed just above.
    // Otherwise read would wait for ever after the child exits.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (started && pid > 0) ::waitpid(pid, &status, 0);
    run.code = started && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after waitpid, so the file holds everything the child wrote.
    run.err = Slurp(err_file);
    return run;
  }

  // The private registry that every Reg run and every direct Key call in these tests work on. Its
  // Dir() also holds the scratch files.
  trel::testing::TempRegistry temp_;
};

// For each case, adds a value, then checks both the stored type and bytes and the line that query
// prints. For example, "-t REG_DWORD -d 0x10" is stored as {16,0,0,0} (low byte first) and shown
// as 0x10. 4294967295 is stored as four 255 bytes and shown as 0xffffffff. Binary "00ff10" is
// shown in upper case as 00FF10.
TEST_F(TrelRegTest, AddAndQueryEveryType) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    RawValue stored;
    const char* shown;
  };
  // The last case splits "a|b|" on the separator "|" into three strings, with an empty last one.
  // Query prints each string followed by \0, giving a\0b\0.
  const std::vector<Case> cases = {
      {{"-d", "hello \"x\""},
       "Sz",
       {kSz, {'h', 'e', 'l', 'l', 'o', ' ', '"', 'x', '"'}},
       "Sz    REG_SZ    hello \"x\""},
      {{"-t", "REG_EXPAND_SZ", "-d", "%H%"},
       "Exp",
       {kExpandSz, {'%', 'H', '%'}},
       "Exp    REG_EXPAND_SZ    %H%"},
      {{"-t", "REG_DWORD", "-d", "0x10"}, "D", {kDword, {16, 0, 0, 0}}, "D    REG_DWORD    0x10"},
      {{"-t", "REG_DWORD", "-d", "4294967295"},
       "Dmax",
       {kDword, {255, 255, 255, 255}},
       "Dmax    REG_DWORD    0xffffffff"},
      {{"-t", "REG_QWORD", "-d", "1"},
       "Q",
       {kQword, {1, 0, 0, 0, 0, 0, 0, 0}},
       "Q    REG_QWORD    0x1"},
      {{"-t", "REG_BINARY", "-d", "00ff10"},
       "B",
       {kBinary, {0, 255, 16}},
       "B    REG_BINARY    00FF10"},
      {{"-t", "REG_MULTI_SZ", "-d", "a\\0b"},
       "M",
       {kMultiSz, EncodeStrings({"a", "b"})},
       "M    REG_MULTI_SZ    a\\0b"},
      {{"-t", "REG_MULTI_SZ", "-d", "a|b|", "-s", "|"},
       "M2",
       {kMultiSz, EncodeStrings({"a", "b", ""})},
       "M2    REG_MULTI_SZ    a\\0b\\0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKCU\\Software\\Test", "-v", c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Reg(args);
    ASSERT_EQ(run.code, 0) << c.name << ": " << run.err;
    auto key = Key::Open(Hive::kCurrentUser, "Software\\Test", kRead);
    ASSERT_TRUE(key);
    auto value = key->GetValue(c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->type, c.stored.type) << c.name;
    EXPECT_EQ(value->data, c.stored.data) << c.name;
    // The query uses a lower-case hive and path. The output still shows the full hive name and the
    // key's stored case, "Software\Test".
    auto query = Reg({"query", "hkcu\\software\\test", "-v", c.name});
    ASSERT_EQ(query.code, 0);
    EXPECT_EQ(query.out, "HKEY_CURRENT_USER\\Software\\Test\n    " + std::string(c.shown) + "\n\n");
  }
}

// A flat query prints the key's values, then only the full names of its direct subkeys. With -s,
// every key below is printed with its values, each block followed by an empty line, even for B2,
// which has none.
TEST_F(TrelRegTest, QueryListsValuesAndSubkeysRecursively) {
  ASSERT_EQ(Reg({"add", "HKLM\\a", "--ve", "-d", "top"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\a\\b", "-v", "x", "-t", "REG_DWORD", "-d", "2"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\a\\B2\\c"}).code, 0);
  auto flat = Reg({"query", "HKLM\\a"});
  ASSERT_EQ(flat.code, 0);
  EXPECT_EQ(flat.out,
            "HKEY_LOCAL_MACHINE\\a\n    (Default)    REG_SZ    top\n\n"
            "HKEY_LOCAL_MACHINE\\a\\b\nHKEY_LOCAL_MACHINE\\a\\B2\n");
  auto deep = Reg({"query", "HKLM\\a", "-s"});
  ASSERT_EQ(deep.code, 0);
  EXPECT_EQ(deep.out,
            "HKEY_LOCAL_MACHINE\\a\n    (Default)    REG_SZ    top\n\n"
            "HKEY_LOCAL_MACHINE\\a\\b\n    x    REG_DWORD    0x2\n\n"
            "HKEY_LOCAL_MACHINE\\a\\B2\n\n"
            "HKEY_LOCAL_MACHINE\\a\\B2\\c\n\n");
}

// Usage and argument errors end with code 2. Lookups that find nothing, and failed operations, end
// with code 1. Each case only needs its text to appear somewhere in standard error.
TEST_F(TrelRegTest, ErrorsAndExitCodes) {
  ASSERT_EQ(Reg({"add", "HKCU\\k", "-v", "v", "-d", "1"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;  // a part of standard error
  };
  // 4294967296 is one more than the largest DWORD, and the binary data "0" has an odd number of
  // hex digits; both are refused as invalid data.
  const std::vector<Case> cases = {
      {{}, 2, "subcommand"},
      {{"query"}, 2, "key"},
      {{"query", "HKXX\\k"}, 2, "Invalid key name"},
      {{"query", "HKCU\\missing"}, 1, "unable to find"},
      {{"query", "HKCU\\k", "-v", "missing"}, 1, "unable to find"},
      {{"add", "HKCU\\k", "-v", "v", "-t", "REG_WHAT"}, 2, "Invalid value type"},
      {{"add", "HKCU\\k", "-v", "v", "-t", "REG_DWORD", "-d", "x"}, 2, "invalid data"},
      {{"add", "HKCU\\k", "-v", "v", "-t", "REG_DWORD", "-d", "4294967296"}, 2, "invalid data"},
      {{"add", "HKCU\\k", "-v", "v", "-t", "REG_BINARY", "-d", "0"}, 2, "invalid data"},
      {{"add", "HKCU\\k", "-v", "v", "--ve"}, 2, "excludes"},
      {{"delete", "HKCU\\k", "-v", "missing"}, 1, "unable to find"},
      {{"delete", "HKCU\\missing"}, 1, "unable to find"},
      {{"delete", "HKCU"}, 2, "hive"},
      {{"import", temp_.Dir() + "/none.treg"}, 2, "File does not exist"},
      {{"unregister-driver", "nobody"}, 1, "No driver named"},
      {{"unregister-driver", "a\\b"}, 2, "Invalid driver name"},
  };
  for (const auto& c : cases) {
    auto run = Reg(c.args);
    // A short label for failure messages: the subcommand and its first argument, or "(none)".
    std::string shown =
        c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(run.code, c.code) << shown << ": " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << ": " << run.err;
  }
  // Nothing was changed by the failed commands.
  EXPECT_EQ(*Key::Open(Hive::kCurrentUser, "k", kRead)->GetString("v"), "1");
}

// Counts traced: values a, b and the default give 3. Deleting "A" removes "a", because value names
// match regardless of case, leaving 2. --ve removes the default, leaving 1. Adding c gives 2
// again, and --va clears every value but keeps the subkey "sub". -f then removes the whole key.
TEST_F(TrelRegTest, DeleteValueValuesAndTree) {
  ASSERT_EQ(Reg({"add", "HKCU\\d", "-v", "a", "-d", "1"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\d", "-v", "b", "-d", "2"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\d", "--ve", "-d", "3"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\d\\sub"}).code, 0);
  ASSERT_EQ(Reg({"delete", "HKCU\\d", "-v", "A"}).code, 0);
  EXPECT_EQ(Key::Open(Hive::kCurrentUser, "d", kRead)->Values()->size(), 2u);
  ASSERT_EQ(Reg({"delete", "HKCU\\d", "--ve"}).code, 0);
  EXPECT_EQ(Key::Open(Hive::kCurrentUser, "d", kRead)->Values()->size(), 1u);
  ASSERT_EQ(Reg({"add", "HKCU\\d", "-v", "c", "-d", "2"}).code, 0);
  ASSERT_EQ(Reg({"delete", "HKCU\\d", "--va"}).code, 0);
  auto key = Key::Open(Hive::kCurrentUser, "d", kRead);
  EXPECT_TRUE(key->Values()->empty());
  EXPECT_EQ(key->SubKeyNames()->size(), 1u);
  ASSERT_EQ(Reg({"delete", "HKCU\\d", "-f"}).code, 0);
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "d", kRead).error().Is(kNotFound));
}

// Every key below `path` with its values, as raw data.
using Tree = std::map<std::string, std::vector<std::pair<std::string, RawValue>>>;

// Collects `path` and every key below it, recursively, each keyed by the path the key itself
// reports, with its values in the order Values() lists them. A key that cannot be opened adds
// nothing, so a missing tree gives an empty map. merge never meets a duplicate, because each path
// appears once.
Tree Snapshot(Hive hive, const std::string& path) {
  Tree tree;
  auto key = Key::Open(hive, path, kRead);
  if (!key) return tree;
  auto& values = tree[key->Path()];
  auto infos = key->Values();
  for (const auto& info : *infos) values.emplace_back(info.name, *key->GetValue(info.name));
  auto names = key->SubKeyNames();
  for (const auto& name : *names) tree.merge(Snapshot(hive, path + "\\" + name));
  return tree;
}

// The tree holds what an export file must carry exactly. That includes control characters, bytes
// that are not UTF-8, an empty name (the default value), names with quotes, backslashes, "=" and
// brackets, an empty binary and an empty string list, a DWORD only two bytes long, and a type
// number with no name. The snapshots compare types and bytes, not printed text.
TEST_F(TrelRegTest, ExportImportRoundTripsByteForByte) {
  auto root = Key::Create(Hive::kCurrentUser, "SOFTWARE\\VELDOR\\HALDRIN.asio", kReadWrite);
  ASSERT_TRUE(root);
  std::vector<uint8_t> every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<uint8_t>(i));
  std::string odd_text = "quote \" back \\ tab \t line\nfeed \r bell \x07 del \x7f bad \xff\xfe é";
  ASSERT_TRUE(root->SetString("", "default"));
  ASSERT_TRUE(root->SetString("Text", odd_text));
  ASSERT_TRUE(root->SetString("Empty", ""));
  ASSERT_TRUE(root->SetString("name \"with\" \\ and = [x]", "v"));
  ASSERT_TRUE(root->SetExpandString("Expand", "%HOME%\\x"));
  ASSERT_TRUE(root->SetDword("Dword", 0xdeadbeef));
  ASSERT_TRUE(root->SetQword("Qword", 0x0123456789abcdef));
  ASSERT_TRUE(root->SetBinary("Binary", every_byte));
  ASSERT_TRUE(root->SetBinary("EmptyBinary", {}));
  ASSERT_TRUE(root->SetStrings("Multi", {"a", "", "é \\ \""}));
  ASSERT_TRUE(root->SetStrings("EmptyMulti", {}));
  ASSERT_TRUE(root->SetValue("ShortDword", RawValue{kDword, {1, 2}}));
  ASSERT_TRUE(root->SetValue("Odd", RawValue{static_cast<ValueType>(0x123), {9, 8}}));
  auto device = root->CreateSubKey("devices\\Fixture Driver (x64)\\INSTANCE#0001", kReadWrite);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->SetDword("HttpPort", 52001));
  ASSERT_TRUE(root->CreateSubKey("devices\\Empty Key", kReadWrite));
  ASSERT_TRUE(
      root->CreateSubKey("Routing\\In2Out2\\Inputs", kReadWrite)->SetString("INSTANCE#0001", "0"));
  const Tree before = Snapshot(Hive::kCurrentUser, "SOFTWARE\\VELDOR\\HALDRIN.asio");

  const std::string file = temp_.Dir() + "/tree.treg";
  auto exported = Reg({"export", "HKCU\\SOFTWARE\\VELDOR\\HALDRIN.asio", file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  // Deleting the parent VELDOR, not the exported key, makes the import recreate the whole path
  // down from SOFTWARE.
  ASSERT_EQ(Reg({"delete", "HKCU\\SOFTWARE\\VELDOR"}).code, 0);
  EXPECT_TRUE(Snapshot(Hive::kCurrentUser, "SOFTWARE\\VELDOR\\HALDRIN.asio").empty());

  auto imported = Reg({"import", file});
  ASSERT_EQ(imported.code, 0) << imported.err;
  const Tree after = Snapshot(Hive::kCurrentUser, "SOFTWARE\\VELDOR\\HALDRIN.asio");
  // The size check comes first, so a missing or extra key shows up as a clearer failure than the
  // whole-map comparison.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before);

  // Exporting again gives the same file.
  const std::string again = temp_.Dir() + "/again.treg";
  // A second export of the imported tree must match the first file byte for byte, so the export's
  // output depends only on the tree's contents.
  ASSERT_EQ(Reg({"export", "HKCU\\SOFTWARE\\VELDOR\\HALDRIN.asio", again}).code, 0);
  EXPECT_EQ(Slurp(again), Slurp(file));
}

// The edit file shows what import accepts: a header ending in CR LF, ";" comment lines and empty
// lines, "[-key]" deleting a whole tree, "name"=- deleting one value, and hex data continued with
// a trailing backslash onto an indented next line. The result must be bytes 1, 2, 3.
TEST_F(TrelRegTest, ImportAppliesDeletionsAndRejectsBadLines) {
  const std::string file = temp_.Dir() + "/edit.treg";
  ASSERT_EQ(Reg({"add", "HKCU\\gone\\deep", "-v", "x", "-d", "1"}).code, 0);
  ASSERT_EQ(Reg({"add", "HKCU\\keep", "-v", "drop", "-d", "1"}).code, 0);
  std::ofstream(file) << "TREL Registry Export 1\r\n; a comment\n\n[-HKEY_CURRENT_USER\\gone]\n"
                         "[HKEY_CURRENT_USER\\keep]\n\"drop\"=-\n\"long\"=hex:01,02,\\\n  03\n";
  auto run = Reg({"import", file});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "gone", kRead).error().Is(kNotFound));
  auto keep = Key::Open(Hive::kCurrentUser, "keep", kRead);
  EXPECT_TRUE(keep->GetValue("drop").error().Is(kNotFound));
  EXPECT_EQ(*keep->GetBinary("long"), (std::vector<uint8_t>{1, 2, 3}));

  for (const auto& [text, line] : std::vector<std::pair<std::string, std::string>>{
           {"Windows Registry Editor Version 5.00\n", "line 1"},
           {"TREL Registry Export 1\n\"x\"=\"y\"\n", "line 2"},
           {"TREL Registry Export 1\n[HKXX\\a]\n", "line 2"},
           {"TREL Registry Export 1\n[HKCU\\a]\n\"x\"=dword:xyz\n", "line 3"},
           {"TREL Registry Export 1\n[HKCU\\a]\n\"x\"=\"unclosed\n", "line 3"},
           {"TREL Registry Export 1\n[HKCU\\a]\n\"x\"=hex:1,2\n", "line 3"},
           {"TREL Registry Export 1\n[HKCU\\a]\n\"x\"=\"\\q\"\n", "line 3"},
       }) {
    std::ofstream(file, std::ios::trunc) << text;
    auto bad = Reg({"import", file});
    EXPECT_EQ(bad.code, 1) << text;
    EXPECT_NE(bad.err.find(line), std::string::npos) << text << bad.err;
  }
}

// Runs SQL on a database file directly, as another program would.
void RunSql(const std::string& file, const std::string& sql) {
  // The open and exec must succeed. The message on failure comes from the database handle.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A path of `levels` keys named "k".
std::string Levels(size_t levels) {
  // Levels(3) is "k\k\k"; Levels(0) is empty.
  std::string path;
  for (size_t i = 0; i < levels; ++i) path += i ? "\\k" : "k";
  return path;
}

// "top" plus kMaxKeyDepth levels makes kMaxKeyDepth + 1 levels below the hive, one too many.
// Import reports it with code 1 at the key's line, while add refuses it with code 2 as an argument
// error.
TEST_F(TrelRegTest, KeysDeeperThanTheLimitAreRefusedWhereverTheyAreMade) {
  const std::string file = temp_.Dir() + "/deep.treg";
  const std::string too_deep = "HKCU\\top\\" + Levels(kMaxKeyDepth);
  std::ofstream(file) << "TREL Registry Export 1\n[" << too_deep << "]\n\"v\"=\"x\"\n";
  auto imported = Reg({"import", file});
  EXPECT_EQ(imported.code, 1);
  EXPECT_NE(imported.err.find("line 2: " + std::string(kKeyTooDeep.text)), std::string::npos)
      << imported.err;
  auto added = Reg({"add", too_deep});
  EXPECT_EQ(added.code, 2);
  EXPECT_NE(added.err.find(kKeyTooDeep.text), std::string::npos) << added.err;
  // Neither refused command created even the first key, "top".
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "top", kRead).error().Is(kNotFound));

  // The deepest key allowed goes out and comes back.
  const std::string deepest = "HKCU\\top\\" + Levels(kMaxKeyDepth - 1);
  ASSERT_EQ(Reg({"add", deepest, "-v", "v", "-d", "x"}).code, 0);
  auto query = Reg({"query", "HKCU\\top", "-s"});
  ASSERT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("\\k\n    v    REG_SZ    x\n"), std::string::npos);
  ASSERT_EQ(Reg({"export", "HKCU\\top", file}).code, 0);
  ASSERT_EQ(Reg({"delete", "HKCU\\top"}).code, 0);
  ASSERT_EQ(Reg({"import", file}).code, 0);
  // substr(5) drops the five characters "HKCU\", leaving a path inside the hive.
  EXPECT_EQ(*Key::Open(Hive::kCurrentUser, deepest.substr(5), kRead)->GetString("v"), "x");
}

TEST_F(TrelRegTest, DeepTreesOfAnOlderDatabaseAreReadWithoutCrashing) {
  // 20,000 levels written straight into the database, past the layer's
  // checks, as a database from before the limit may hold them.
  ASSERT_TRUE(Key::Create(Hive::kCurrentUser, "old", kReadWrite));
  // The recursive SQL inserts rows 1000001 to 1020000, all named 'd'. The first one's parent is
  // the row of "old", found by parent 0 and that name, and each later row's parent is the row
  // before it.
  RunSql(temp_.File("HKEY_CURRENT_USER"), R"sql(
      WITH RECURSIVE level(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM level WHERE n < 20000)
      INSERT INTO keys(id, parent, name)
        SELECT 1000000 + n,
               CASE n WHEN 1 THEN (SELECT id FROM keys WHERE parent = 0 AND name = 'old')
                      ELSE 1000000 + n - 1 END,
               'd'
        FROM level;)sql");
  const std::string file = temp_.Dir() + "/old.treg";
  // A recursive query and an export must both stop with code 1 and the too-deep text instead of
  // walking the whole chain. The messages are cut to 200 characters because they may be long.
  for (const auto& args : std::vector<std::vector<std::string>>{{"query", "HKCU\\old", "-s"},
                                                                {"export", "HKCU\\old", file}}) {
    auto run = Reg(args);
    EXPECT_EQ(run.code, 1) << args[0] << ": " << run.err.substr(0, 200);
    EXPECT_NE(run.err.find(kKeyTooDeep.text), std::string::npos) << run.err.substr(0, 200);
  }
  // The failed export left no file behind, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(file));
  // The keys within the limit are listed, and the tree can still be deleted.
  auto flat = Reg({"query", "HKCU\\old\\d"});
  EXPECT_EQ(flat.code, 0);
  // A flat query, which does not go deeper, still works: it lists "old\d" and its one subkey.
  EXPECT_EQ(flat.out, "HKEY_CURRENT_USER\\old\\d\n\nHKEY_CURRENT_USER\\old\\d\\d\n");
  ASSERT_EQ(Reg({"delete", "HKCU\\old"}).code, 0);
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "old", kRead).error().Is(kNotFound));
}

// Import and add must accept the same key names, and everything imported must come back unchanged
// through export.
TEST_F(TrelRegTest, ImportAndExportAcceptTheSameKeyNames) {
  const std::string file = temp_.Dir() + "/names.treg";
  const std::string header = "TREL Registry Export 1\n";
  // Names that the line-based file cannot carry are refused on import and
  // on add, before anything is written.
  for (const std::string name : {"a\rb", "end\r", "\r"}) {
    std::ofstream(file, std::ios::trunc) << header << "[HKCU\\names\\" << name << "]\n";
    auto run = Reg({"import", file});
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_NE(run.err.find("line 2: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("line break"), std::string::npos) << run.err;
    EXPECT_EQ(Reg({"add", "HKCU\\names\\" + name}).code, 2);
  }
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "names", kRead).error().Is(kNotFound));

  // Every name that imports exports, and comes back the same.
  const std::vector<std::string> names = {
      "tab\there", " spaces ", "[brackets]]",  "\"quoted\"=x",       ";not a comment",
      "-dash",     "@",        "\x01\x1b\x7f", "\xff\xfe not UTF-8", "é CJK 音",
  };
  {
    // The file is written in binary mode, so the name bytes, including \xff and \x1b, reach the
    // file untranslated.
    std::ofstream out(file, std::ios::trunc | std::ios::binary);
    out << header;
    for (const auto& name : names)
      out << "[HKCU\\names\\" << name << "]\n\"v\"=\""
          << "x\"\n";
  }
  auto imported = Reg({"import", file});
  ASSERT_EQ(imported.code, 0) << imported.err;
  // Both lists are sorted, so the check does not depend on the order SubKeyNames returns.
  std::vector<std::string> stored = *Key::Open(Hive::kCurrentUser, "names", kRead)->SubKeyNames();
  std::vector<std::string> expected = names;
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  const Tree before = Snapshot(Hive::kCurrentUser, "names");
  auto exported = Reg({"export", "HKCU\\names", file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  ASSERT_EQ(Reg({"delete", "HKCU\\names"}).code, 0);
  ASSERT_EQ(Reg({"import", file}).code, 0);
  EXPECT_TRUE(Snapshot(Hive::kCurrentUser, "names") == before);
}

// A hive file that is an SQLite database with other tables must make every command fail with code
// 1 and the same message. The file must stay unchanged: same bytes, same 0644 mode, and no "-wal"
// file beside it.
TEST_F(TrelRegTest, AForeignDatabaseIsLeftAsItWas) {
  const std::string hive = temp_.File("HKEY_CURRENT_USER");
  RunSql(hive, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine');");
  ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
  const std::string bytes = Slurp(hive);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"query", "HKCU"},
                                             {"query", "HKCU\\x", "-s"},
                                             {"export", "HKCU", temp_.Dir() + "/out.treg"},
                                             {"add", "HKCU\\x"}}) {
    auto run = Reg(args);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_NE(run.err.find(hive + ": not a registry database: an SQLite database of another"),
              std::string::npos)
        << run.err;
    // "not an error" is SQLite's text for a success code. It must not end up in the message as the
    // reason for the failure.
    EXPECT_EQ(run.err.find("not an error"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(Slurp(hive) == bytes);
  struct stat st {};
  ASSERT_EQ(::stat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(hive + "-wal"));
}

// Registering writes, under HKLM, software\asio\<driver name> with REG_SZ clsid and description
// values. Under HKCR it writes clsid\<clsid>\InprocServer32, whose default value is the library's
// canonical path. The lookups here use other letter case than the program writes.
TEST_F(TrelRegTest, RegisterAndUnregisterDriver) {
  const std::string so = TestBinDir() + "/fixture_driver_1.so";
  auto run = Reg({"register-driver", so});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string name = "Fixture Driver (x64)";
  const std::string clsid = "{12345678-9ABC-DEF0-1234-56789abcdef0}";
  auto driver = Key::Open(Hive::kLocalMachine, "software\\asio\\" + name, kRead);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->GetValue("clsid")->type, kSz);
  EXPECT_EQ(*driver->GetString("clsid"), clsid);
  EXPECT_EQ(*driver->GetString("description"), name);
  auto server = Key::Open(Hive::kClassesRoot, "clsid\\" + clsid + "\\InprocServer32", kRead);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->GetValue("")->type, kSz);
  EXPECT_EQ(*server->GetString(""), std::filesystem::canonical(so).string());

  // A relative path with ".." is stored as the real absolute path.
  std::filesystem::path relative = std::filesystem::relative(
      std::filesystem::path(TestBinDir()) / ".." / "tests" / "fixture_driver_1.so");
  ASSERT_EQ(Reg({"register-driver", relative.string()}).code, 0);
  // The handle opened before the second registration still reads the rewritten value, which must
  // again be the canonical path.
  EXPECT_EQ(*server->GetString(""), std::filesystem::canonical(so).string());

  ASSERT_EQ(Reg({"unregister-driver", name}).code, 0);
  EXPECT_TRUE(
      Key::Open(Hive::kLocalMachine, "software\\asio\\" + name, kRead).error().Is(kNotFound));
  EXPECT_TRUE(Key::Open(Hive::kClassesRoot, "clsid\\" + clsid, kRead).error().Is(kNotFound));
  // Unregistering removes both the driver's key and the whole clsid key, but keeps the parent
  // "software\asio".
  EXPECT_TRUE(Key::Open(Hive::kLocalMachine, "software\\asio", kRead));
}

// The cases are a driver whose describe function returns -1, one that gives a name with a
// backslash, a library without the function, a file that does not exist, and a folder. Each must
// fail with code 1, and none may create even "software\asio".
TEST_F(TrelRegTest, RegisterDriverRejectsWhatIsNoDriver) {
  for (const auto& [file, err] : std::vector<std::pair<std::string, std::string>>{
           {TestBinDir() + "/fixture_driver_2.so", "returned -1"},
           {TestBinDir() + "/fixture_driver_3.so", "invalid driver name"},
           {TestBinDir() + "/fixture_driver_4.so", "no trel_driver_describe"},
           {TestBinDir() + "/missing.so", "No such file"},
           {temp_.Dir(), "not a driver"},
       }) {
    auto run = Reg({"register-driver", file});
    EXPECT_EQ(run.code, 1) << file;
    EXPECT_NE(run.err.find(err), std::string::npos) << file << ": " << run.err;
  }
  EXPECT_TRUE(Key::Open(Hive::kLocalMachine, "software\\asio", kRead).error().Is(kNotFound));
}

}  // namespace
}  // namespace trel::registry
