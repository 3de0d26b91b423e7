/*
 * Checks registry keys kept in one SQLite file per hive inside the temporary folder that
 * TempRegistry sets up. Paths and value names match without regard to case but keep the spelling
 * first written, and values keep their raw type and bytes with typed getters on top. Failures
 * carry Windows-style error kinds, codes and texts: not found, wrong type, access denied, deleted
 * key, closed handle, too deep and store failures. Damaged or foreign files are refused and left
 * byte for byte as they were, while an empty file is taken over.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/registry/temp_registry.h"

namespace trel::registry {
namespace {

// The fixture's TempRegistry member is built before each test body, so every Key call in it uses a
// fresh folder; Make records a failure and returns a default Key so the test can go on.
class RegistryTest : public ::testing::Test {
 protected:
  Key Make(std::string_view path, Hive hive = Hive::kCurrentUser) {
    auto key = Key::Create(hive, path, kReadWrite);
    EXPECT_TRUE(key) << key.error().Text();
    return key ? *key : Key();
  }

  trel::testing::TempRegistry temp_;
};

TEST_F(RegistryTest, CreateOpenKeepsCaseAndIgnoresIt) {
  Make("Software\\VELDOR\\HALDRIN.asio");
  auto key = Key::Open(Hive::kCurrentUser, "SOFTWARE\\veldor\\haldrin.ASIO", kRead);
  ASSERT_TRUE(key) << key.error().Text();
  // The path keeps the case it was first created with, whatever case is used to open it.
  EXPECT_EQ(key->Path(), "Software\\VELDOR\\HALDRIN.asio");
  // Create on a key that already exists opens it, and Path() shows the stored spelling, not the
  // one passed in.
  auto again = Key::Create(Hive::kCurrentUser, "software\\Veldor", kReadWrite);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path(), "Software\\VELDOR");
  auto names = again->SubKeyNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"HALDRIN.asio"});
  auto sub = again->OpenSubKey("haldrin.asio", kRead);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Path(), "Software\\VELDOR\\HALDRIN.asio");
}

TEST_F(RegistryTest, MissingKeyAndValueAreNotFound) {
  auto key = Key::Open(Hive::kCurrentUser, "nothing\\here", kRead);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(kNotFound));
  EXPECT_EQ(key.error().Code(), kNotFoundCode);
  // Code 2 and this text are the Windows ERROR_FILE_NOT_FOUND pair.
  EXPECT_EQ(key.error().Text(), "The system cannot find the file specified.");

  Key k = Make("a");
  // Each operation on something missing gives the same not-found code; the Status results are
  // wrapped in Error so all five fit one list.
  for (auto result : {k.GetValue("x").error(), k.OpenSubKey("b", kRead).error(),
                      Error(k.DeleteValue("x").error()), Error(k.DeleteSubKey("b").error()),
                      Error(DeleteKeyTree(Hive::kCurrentUser, "zz").error())}) {
    EXPECT_TRUE(result.Is(kNotFound)) << result.Text();
    EXPECT_EQ(result.Code(), 2);
  }
}

TEST_F(RegistryTest, ValuesRoundTripEveryType) {
  Key k = Make("types");
  struct Case {
    const char* name;
    RawValue value;
  };
  // Covers the unnamed default value, non-ASCII bytes, empty data and an unknown type 0x99: type
  // and bytes come back exactly as stored.
  const std::vector<Case> cases = {
      {"", RawValue{kSz, {'d', 'e', 'f'}}},
      {"sz", RawValue{kSz, {'h', 0xc3, 0xa9}}},
      {"empty", RawValue{kSz, {}}},
      {"expand", RawValue{kExpandSz, {'%', 'H', '%'}}},
      {"bin", RawValue{kBinary, {0, 1, 2, 255}}},
      {"dword", RawValue{kDword, {1, 2, 3, 4}}},
      {"qword", RawValue{kQword, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"multi", RawValue{kMultiSz, {'a', 0, 0, 'b', 0, 0}}},
      {"odd type", RawValue{static_cast<ValueType>(0x99), {7}}},
  };
  for (const auto& c : cases) ASSERT_TRUE(k.SetValue(c.name, c.value)) << c.name;
  for (const auto& c : cases) {
    auto got = k.GetValue(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->type, c.value.type) << c.name;
    EXPECT_EQ(got->data, c.value.data) << c.name;
  }
  EXPECT_EQ(*k.GetString(""), "def");
  EXPECT_EQ(*k.GetString("expand"), "%H%");
  // DWORD and QWORD data are read little-endian: bytes 1, 2, 3, 4 give 0x04030201.
  EXPECT_EQ(*k.GetInteger("dword"), 0x04030201u);
  EXPECT_EQ(*k.GetInteger("qword"), 0x0807060504030201u);
  // The bytes a,0,0,b,0,0 decode to "a", "", "b": the empty middle entry survives and only the
  // final NUL ends the list.
  EXPECT_EQ(*k.GetStrings("multi"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*k.GetBinary("bin"), (std::vector<uint8_t>{0, 1, 2, 255}));
}

TEST_F(RegistryTest, TypedSettersAndGetters) {
  Key k = Make("typed");
  ASSERT_TRUE(k.SetDword("d", 0xffffffffu));
  ASSERT_TRUE(k.SetQword("q", 0x8000000000000001u));
  ASSERT_TRUE(k.SetExpandString("e", "%PATH%"));
  EXPECT_EQ(*k.GetInteger("d"), 0xffffffffu);  // zero-extended
  EXPECT_EQ(*k.GetInteger("q"), 0x8000000000000001u);
  EXPECT_EQ(k.GetValue("e")->type, kExpandSz);
  // Value names match without regard to case, so "E" finds the value stored as "e".
  EXPECT_EQ(*k.GetString("E"), "%PATH%");

  for (const auto& list :
       std::vector<std::vector<std::string>>{{}, {""}, {"one"}, {"a", "", "b"}, {"", ""}}) {
    ASSERT_TRUE(k.SetStrings("m", list));
    EXPECT_EQ(*k.GetStrings("m"), list);
  }
  // A NUL inside one string would read back as a separator, splitting it in two, so it is refused.
  EXPECT_TRUE(k.SetStrings("m", {std::string("a\0b", 3)}).error().Is(kInvalidParameter));
}

TEST_F(RegistryTest, ReadingAsAnotherTypeIsWrongType) {
  Key k = Make("wrong");
  ASSERT_TRUE(k.SetString("s", "x"));
  ASSERT_TRUE(k.SetDword("d", 1));
  // A kDword with only 2 bytes can be stored raw, but GetInteger refuses it as the wrong type
  // rather than reading past the data.
  ASSERT_TRUE(k.SetValue("short", RawValue{kDword, {1, 2}}));
  EXPECT_TRUE(k.GetInteger("s").error().Is(kWrongType));
  EXPECT_TRUE(k.GetInteger("short").error().Is(kWrongType));
  EXPECT_TRUE(k.GetString("d").error().Is(kWrongType));
  EXPECT_TRUE(k.GetStrings("s").error().Is(kWrongType));
  EXPECT_TRUE(k.GetBinary("s").error().Is(kWrongType));
}

TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveOrder) {
  Key k = Make("order");
  for (const char* name : {"b", "_x", "A", "c10", "C2", "a1"})
    ASSERT_TRUE(k.CreateSubKey(name, kRead));
  // The order matches comparing upper-cased names: "c10" comes before "C2" since '1' < '2', and
  // "_x" comes last since '_' (0x5F) sorts after 'Z' (0x5A).
  EXPECT_EQ(*k.SubKeyNames(), (std::vector<std::string>{"A", "a1", "b", "c10", "C2", "_x"}));
}

TEST_F(RegistryTest, ValuesEnumerateInWriteOrderKeepingFirstCase) {
  Key k = Make("vals");
  ASSERT_TRUE(k.SetString("Zeta", "1"));
  ASSERT_TRUE(k.SetDword("alpha", 2));
  ASSERT_TRUE(k.SetString("", "default"));
  // Writing "ZETA" replaces the value "Zeta" in place: it keeps its first position and first
  // spelling but takes the new type.
  ASSERT_TRUE(k.SetQword("ZETA", 3));  // same value, new type
  auto values = k.Values();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0].name, "Zeta");
  EXPECT_EQ((*values)[0].type, kQword);
  EXPECT_EQ((*values)[1].name, "alpha");
  EXPECT_EQ((*values)[2].name, "");
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  Key k = Make("del");
  ASSERT_TRUE(k.SetString("v", "x"));
  ASSERT_TRUE(k.DeleteValue("V"));
  EXPECT_TRUE(k.GetValue("v").error().Is(kNotFound));

  ASSERT_TRUE(k.CreateSubKey("p\\q\\r", kReadWrite));
  ASSERT_TRUE(k.OpenSubKey("p\\q", kReadWrite)->SetString("deep", "1"));
  // A key that still has subkeys cannot be deleted with DeleteSubKey; DeleteSubKeyTree removes it
  // with everything below, matching "P" regardless of case.
  EXPECT_TRUE(k.DeleteSubKey("p").error().Is(kAccessDenied));
  ASSERT_TRUE(k.DeleteSubKey("p\\q\\r"));
  ASSERT_TRUE(k.DeleteSubKeyTree("P"));
  EXPECT_TRUE(k.OpenSubKey("p", kRead).error().Is(kNotFound));
  EXPECT_TRUE(k.SubKeyNames()->empty());

  // The values of a deleted tree do not come back with a new key.
  ASSERT_TRUE(k.CreateSubKey("p\\q", kRead));
  EXPECT_TRUE(k.OpenSubKey("p\\q", kRead)->GetValue("deep").error().Is(kNotFound));
}

TEST_F(RegistryTest, KeyDeletedWhileOpen) {
  Key k = Make("gone\\child");
  ASSERT_TRUE(DeleteKeyTree(Hive::kCurrentUser, "gone"));
  Make("gone\\child");  // same path again: a new key, not the old handle's
  // The old handle reports kKeyDeleted instead of acting on the new key created at the same path.
  EXPECT_TRUE(k.SetString("x", "y").error().Is(kKeyDeleted));
  EXPECT_TRUE(k.GetValue("x").error().Is(kKeyDeleted));
  EXPECT_TRUE(k.SubKeyNames().error().Is(kKeyDeleted));
}

TEST_F(RegistryTest, AccessIsCheckedPerKey) {
  Make("acc");
  auto ro = Key::Open(Hive::kCurrentUser, "acc", kRead);
  ASSERT_TRUE(ro);
  // A kRead handle may not change anything, and a kWrite handle may not read back what it wrote.
  EXPECT_TRUE(ro->SetString("x", "y").error().Is(kAccessDenied));
  EXPECT_TRUE(ro->CreateSubKey("s", kRead).error().Is(kAccessDenied));
  EXPECT_TRUE(ro->DeleteValue("x").error().Is(kAccessDenied));
  auto wo = Key::Open(Hive::kCurrentUser, "acc", kWrite);
  ASSERT_TRUE(wo);
  ASSERT_TRUE(wo->SetString("x", "y"));
  EXPECT_TRUE(wo->GetString("x").error().Is(kAccessDenied));
}

TEST_F(RegistryTest, CloseIsIdempotentAndClosedKeysFail) {
  Key k = Make("close");
  k.Close();
  // A second Close does nothing; afterwards every call fails with kInvalidHandle.
  k.Close();
  EXPECT_FALSE(k.IsOpen());
  EXPECT_TRUE(k.GetValue("x").error().Is(kInvalidHandle));
  EXPECT_TRUE(k.OpenSubKey("", kRead).error().Is(kInvalidHandle));
}

TEST_F(RegistryTest, HivesAreSeparateFiles) {
  // Each hive gets its own file named after the hive in the registry folder, so the same path in
  // two hives holds different values.
  Make("same", Hive::kLocalMachine).SetString("hive", "lm");
  Make("same", Hive::kClassesRoot).SetString("hive", "cr");
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "same", kRead).error().Is(kNotFound));
  EXPECT_EQ(*Key::Open(Hive::kLocalMachine, "same", kRead)->GetString("hive"), "lm");
  EXPECT_EQ(*Key::Open(Hive::kClassesRoot, "same", kRead)->GetString("hive"), "cr");
  for (const char* f : {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT"}) {
    EXPECT_TRUE(std::filesystem::exists(temp_.File(f))) << f;
  }
}

TEST_F(RegistryTest, DamagedFilesAreReportedAndKept) {
  // 8192 bytes of 'x', too long to be an unfinished file and with no SQLite header.
  const std::string garbage(8192, 'x');
  const std::string file = temp_.File("HKEY_CURRENT_USER");
  std::ofstream(file, std::ios::binary) << garbage;
  auto key = Key::Open(Hive::kCurrentUser, "", kRead);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(kStoreFailed));
  // The error text names the file, so the damaged file can be found.
  EXPECT_NE(key.error().Text().find(file), std::string::npos) << key.error().Text();
  EXPECT_FALSE(Key::Create(Hive::kCurrentUser, "x", kReadWrite));
  std::ifstream in(file, std::ios::binary);
  // Neither Open nor Create may rewrite or replace the damaged file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on a database file directly, as another program would.
void RunSql(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(RegistryTest, CorruptPagesAreReported) {
  // Fill a hive in another folder, fold its log into the file, damage pages.
  trel::testing::TempRegistry other;
  Key k = Make("big", Hive::kLocalMachine);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(k.SetString("v" + std::to_string(i), std::string(300, 'v')));
  }
  const std::string file = other.File("HKEY_LOCAL_MACHINE");
  const std::string damaged = temp_.File("HKEY_LOCAL_MACHINE");
  // TRUNCATE moves every page from the write-ahead log into the main file, so the copy alone holds
  // the whole database.
  RunSql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(file, damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 8192 to 16383 of the copy with 0x5a, spoiling pages of the table while
    // keeping the header.
    f.seekp(4096 * 2);
    f << std::string(4096 * 2, '\x5a');
  }
  ::setenv("TREL_REGISTRY_DIR", temp_.Dir().c_str(), 1);
  auto key = Key::Open(Hive::kLocalMachine, "big", kRead);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(kStoreFailed));
  EXPECT_NE(key.error().Text().find(damaged), std::string::npos) << key.error().Text();
}

TEST_F(RegistryTest, FilesOfOtherProgramsAreRefusedAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;  // a part of the error
  };
  // Returns a maker that writes the given bytes as the whole file.
  auto write = [](std::string bytes) {
    return [bytes](const std::string& file) { std::ofstream(file, std::ios::binary) << bytes; };
  };
  const std::vector<Case> cases = {
      {"plain database",
       [](const std::string& file) {
         RunSql(file, "CREATE TABLE other(x); INSERT INTO other VALUES(1);");
       },
       "an SQLite database of another program"},
      {"marked database",
       [](const std::string& file) {
         // An application id of 7 shows in the error as the eight-digit hex 0x00000007.
         RunSql(file, "PRAGMA application_id=7; PRAGMA user_version=3;");
       },
       "application id 0x00000007"},
      {"text", write(std::string(8192, 'x')), "not an SQLite database"},
      {"short", write("SQLite format 3"), "not an SQLite database"},
  };
  const std::string file = temp_.File("HKEY_CURRENT_USER");
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    c.make(file);
    ::chmod(file.c_str(), 0644);
    const std::string bytes = Slurp(file);
    // Both a plain Open and a Create that would add a key must refuse the file.
    for (bool create : {false, true}) {
      auto key = create ? Key::Create(Hive::kCurrentUser, "x", kReadWrite)
                        : Key::Open(Hive::kCurrentUser, "", kRead);
      ASSERT_FALSE(key) << c.name;
      const std::string& text = key.error().Text();
      EXPECT_TRUE(key.error().Is(kStoreFailed)) << c.name;
      EXPECT_NE(text.find(file + ": not a registry database: "), std::string::npos) << text;
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
      // "not an error" is SQLite's message for success; it must not leak into the error text.
      EXPECT_EQ(text.find("not an error"), std::string::npos) << text;
    }
    // Not a byte, not the journal mode, not the permissions.
    EXPECT_TRUE(Slurp(file) == bytes) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    // No -wal file beside it means the journal mode was not switched on this file.
    EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << c.name;
  }
}

TEST_F(RegistryTest, EmptyFileBecomesARegistryDatabase) {
  const std::string file = temp_.File("HKEY_CURRENT_USER");
  // A zero-length file is not refused like the others but turned into a registry database on first
  // use.
  std::ofstream(file, std::ios::binary).flush();
  Make("x").SetString("v", "1");
  EXPECT_EQ(*Key::Open(Hive::kCurrentUser, "x", kRead)->GetString("v"), "1");
}

// A path of `levels` keys named "k".
std::string Levels(size_t levels) {
  std::string path;
  // Levels(3) gives "k\k\k"; Levels(0) gives "".
  for (size_t i = 0; i < levels; ++i) path += i ? "\\k" : "k";
  return path;
}

TEST_F(RegistryTest, KeysNestAtMostMaxKeyDepthLevels) {
  // Exactly kMaxKeyDepth levels are allowed, with depth counted below the hive root, so the root
  // "" has depth 0.
  Key deepest = Make(Levels(kMaxKeyDepth));
  EXPECT_EQ(deepest.Depth(), kMaxKeyDepth);
  EXPECT_EQ(Make("").Depth(), 0u);
  EXPECT_TRUE(deepest.CreateSubKey("more", kRead).error().Is(kKeyTooDeep));
  EXPECT_TRUE(
      Key::Create(Hive::kCurrentUser, Levels(kMaxKeyDepth + 1), kRead).error().Is(kKeyTooDeep));
  // Refused as a whole: not even the first level is created.
  auto fresh = Key::Create(Hive::kCurrentUser, "fresh\\" + Levels(kMaxKeyDepth), kRead);
  EXPECT_TRUE(fresh.error().Is(kKeyTooDeep));
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "fresh", kRead).error().Is(kNotFound));
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, Levels(kMaxKeyDepth), kRead));
}

TEST_F(RegistryTest, KeyNamesHoldNoLineBreak) {
  Key parent = Make("names");
  // Names with a carriage return or line feed anywhere are refused, both inside a full path and as
  // a subkey name.
  for (const std::string name : {"a\rb", "a\nb", "end\r", "\r\n"}) {
    EXPECT_TRUE(Key::Create(Hive::kCurrentUser, "names\\" + name + "\\below", kRead)
                    .error()
                    .Is(kInvalidParameter));
    EXPECT_TRUE(parent.CreateSubKey(name, kRead).error().Is(kInvalidParameter));
  }
  EXPECT_TRUE(parent.SubKeyNames()->empty());
  // Every other byte is a name.
  ASSERT_TRUE(parent.CreateSubKey("tab\there [x]=\"y\"; \x01\x7f\xff", kRead));
}

TEST_F(RegistryTest, ThreadsShareOneHive) {
  // Four threads each write 100 DWORDs under their own subkey through separate handles on the one
  // hive file; every write must land.
  constexpr int kThreads = 4, kWrites = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto key = Key::Create(Hive::kCurrentUser, "threads\\t" + std::to_string(t), kReadWrite);
      ASSERT_TRUE(key);
      for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(key->SetDword("v" + std::to_string(i), i));
    });
  }
  for (auto& th : threads) th.join();
  auto root = Key::Open(Hive::kCurrentUser, "threads", kRead);
  ASSERT_EQ(root->SubKeyNames()->size(), size_t{kThreads});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(root->OpenSubKey("t" + std::to_string(t), kRead)->Values()->size(), size_t{kWrites});
  }
}

TEST(RegistryDirTest, EnvironmentChoosesTheFolder) {
  // Saves TREL_REGISTRY_DIR to restore it at the end; the checks show the order: that variable,
  // then XDG_CONFIG_HOME, then HOME/.config, each with the fixed registry subfolder.
  const char* saved = std::getenv("TREL_REGISTRY_DIR");
  std::string keep = saved ? saved : "";
  ::setenv("TREL_REGISTRY_DIR", "/tmp/a", 1);
  EXPECT_EQ(RegistryDir(), "/tmp/a");
  ::unsetenv("TREL_REGISTRY_DIR");
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(RegistryDir(), "/tmp/cfg/VELDOR/registry");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(RegistryDir(), "/home/u/.config/VELDOR/registry");
  if (saved) ::setenv("TREL_REGISTRY_DIR", keep.c_str(), 1);
}

TEST(MultiStringTest, EncodingIsTheWindowsLayout) {
  // Encoding ends each string with NUL and adds one more NUL, so the empty list is a single 0;
  // decoding accepts a missing final NUL, and {0, 0} is one empty string.
  EXPECT_EQ(EncodeStrings({}), (std::vector<uint8_t>{0}));
  EXPECT_EQ(EncodeStrings({"a", "bc"}), (std::vector<uint8_t>{'a', 0, 'b', 'c', 0, 0}));
  EXPECT_EQ(DecodeStrings({}), std::vector<std::string>{});
  EXPECT_EQ(DecodeStrings({'a', 0, 'b'}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DecodeStrings({0, 0}), std::vector<std::string>{""});
}

}  // namespace
}  // namespace trel::registry
