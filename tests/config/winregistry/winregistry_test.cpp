/*
 * Exercises Save and Load, which copy a record's fields to and from a registry key; the fields are
 * declared with TREL_REGISTRY_RECORD and adjusted by Tag, Unexported and Embedded. Integers and
 * booleans are expected as DWORD or QWORD values, floats and text-encodable types as strings, and
 * plain lists as multi-strings. Record lists become numbered subkeys under a Count value, maps
 * become one subkey per key, and nested records and references become subkeys. Failed loads are
 * checked through the UnmarshalTypeError fields Value, Type, Struct and Field. The fixture tests
 * work mostly beneath SOFTWARE\Test of the current user, and the last tests cover tag parsing and
 * the number text forms on their own.
 */
#include "config/winregistry/winregistry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "platform/registry/temp_registry.h"

namespace trel::winregistry {
namespace {

using registry::Hive;
using registry::Key;

// A fixed-size identifier with a text encoding (32 hex digits).
struct Id16 {
  // Because of the MarshalText/UnmarshalText pair below, this type is stored as one string rather
  // than as a subkey, as the Id case in StoresEachKindAsItsRegistryType expects.
  std::array<uint8_t, 16> bytes{};

  // Writes each byte as two lowercase hex digits, so the text is always 32 characters long.
  Result<std::string> MarshalText() const {
    std::string text;
    for (uint8_t b : bytes) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      text += buf;
    }
    return text;
  }
  // Any length other than 32 fails with kWrongTextLength before a byte changes. A bad pair fails
  // after the bytes before it were already written.
  Status UnmarshalText(std::string_view text) {
    if (text.size() != 32) return Fail(kWrongTextLength);
    for (size_t i = 0; i < 16; ++i) {
      auto hex = ParseUint(text.substr(2 * i, 2));  // decimal digits only: enough for tests
      if (!hex) return Fail(Error("invalid identifier"));
      bytes[i] = static_cast<uint8_t>(*hex);
    }
    return Ok();
  }
  bool operator==(const Id16&) const = default;
};

// Each byte is (seed + i) % 10, so it stays below 10 and its hex pair reads the same as decimal,
// which lets UnmarshalText read it back. For example, MakeId(3) gives 3,4,...,9,0,1,...,8, whose
// text is 03040506070809000102030405060708.
Id16 MakeId(uint8_t seed) {
  Id16 id;
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>((seed + i) % 10);
  return id;
}

// A type derived from std::string, expected to be stored like a plain string, as REG_SZ "named".
struct Named : std::string {
  using std::string::string;
};

// A signed 16-bit enum with a negative member; kNegative is expected as the sign-extended DWORD fe
// ff ff ff.
enum class Mode : int16_t { kOff = 0, kOn = 1, kNegative = -2 };

// Inner is the small record used throughout: nested, in lists, in maps and behind references.
struct Inner {
  std::string Name;
  int32_t Level = 0;
  TREL_REGISTRY_RECORD(Inner, TREL_REG_FIELD(Name), TREL_REG_FIELD(Level))
  bool operator==(const Inner&) const = default;
};

// All tags this field ",embed", so Depth becomes a value of the parent key and no Embedded subkey
// or value appears.
struct Flat {
  uint32_t Depth = 0;
  TREL_REGISTRY_RECORD(Flat, TREL_REG_FIELD(Depth))
};

// Holds one field of each supported kind, so a single save and load covers every storage rule.
struct All {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  long L = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  size_t Size = 0;
  Mode M = Mode::kOff;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Named N;
  Id16 Id;
  std::vector<std::string> Strings;
  std::vector<int32_t> Ints;
  std::vector<uint8_t> Bytes;
  std::vector<double> Doubles;
  std::vector<Id16> Ids;
  std::vector<Inner> Items;
  std::map<int32_t, Inner> ByNumber;
  std::map<std::string, std::unique_ptr<Inner>> ByName;
  Inner Nested;
  Flat Embedded;
  std::unique_ptr<Inner> Ref;
  std::optional<int32_t> Maybe;
  std::string Skipped;
  std::string Renamed;
  int32_t Private = 0;

  // Skipped ("-") is never stored, and Renamed is stored under the name Other. Private is
  // unexported, so it is neither written nor read.
  TREL_REGISTRY_RECORD(
      All, TREL_REG_FIELD(B), TREL_REG_FIELD(I8), TREL_REG_FIELD(I16), TREL_REG_FIELD(I32),
      TREL_REG_FIELD(I64), TREL_REG_FIELD(L), TREL_REG_FIELD(U8), TREL_REG_FIELD(U16),
      TREL_REG_FIELD(U32), TREL_REG_FIELD(U64), TREL_REG_FIELD(Size), TREL_REG_FIELD(M),
      TREL_REG_FIELD(F32), TREL_REG_FIELD(F64), TREL_REG_FIELD(S), TREL_REG_FIELD(N),
      TREL_REG_FIELD(Id), TREL_REG_FIELD(Strings), TREL_REG_FIELD(Ints), TREL_REG_FIELD(Bytes),
      TREL_REG_FIELD(Doubles), TREL_REG_FIELD(Ids), TREL_REG_FIELD(Items), TREL_REG_FIELD(ByNumber),
      TREL_REG_FIELD(ByName), TREL_REG_FIELD(Nested), TREL_REG_FIELD(Embedded).Tag(",embed"),
      TREL_REG_FIELD(Ref), TREL_REG_FIELD(Maybe), TREL_REG_FIELD(Skipped).Tag("-"),
      TREL_REG_FIELD(Renamed).Tag("Other,omitempty"), TREL_REG_FIELD(Private).Unexported())
};

// Values sit near the limits of their types so that truncation or sign loss would show. U64
// exceeds INT64_MAX, L = 2^40 needs a QWORD, and Strings holds an empty element in the middle.
All Sample() {
  All a;
  a.B = true;
  a.I8 = -5;
  a.I16 = -300;
  a.I32 = -70000;
  a.I64 = -5000000000;
  a.L = 1L << 40;
  a.U8 = 200;
  a.U16 = 60000;
  a.U32 = 4000000000u;
  a.U64 = 18000000000000000000u;
  a.Size = 12345;
  a.M = Mode::kNegative;
  // 0.1f is not exact, so its stored text is the float's double value, 0.10000000149011612.
  a.F32 = 0.1f;
  a.F64 = 1e21;
  a.S = "text é";
  a.N = "named";
  a.Id = MakeId(3);
  a.Strings = {"a", "", "c"};
  a.Ints = {1, -2, 2147483647};
  a.Bytes = {0, 255};
  a.Doubles = {0.25, -1.5e-7};
  a.Ids = {MakeId(1), MakeId(2)};
  a.Items = {Inner{"x", 1}, Inner{"y", 2}};
  a.ByNumber = {{-1, Inner{"minus", 5}}, {7, Inner{"seven", 7}}};
  a.ByName["one"] = std::make_unique<Inner>(Inner{"1", 1});
  a.Nested = Inner{"nested", 9};
  a.Embedded.Depth = 4;
  a.Ref = std::make_unique<Inner>(Inner{"ref", 3});
  a.Maybe = 42;
  a.Skipped = "never";
  a.Renamed = "other";
  a.Private = 77;
  return a;
}

class WinRegistryTest : public ::testing::Test {
 protected:
  // Root creates or opens the base key. At creates a subkey path under it and also works when the
  // path already exists, so tests use At both to prepare keys and to inspect what Save wrote.
  Key Root() { return *Key::Create(Hive::kCurrentUser, "SOFTWARE\\Test", registry::kReadWrite); }
  Key At(std::string_view path) { return *Root().CreateSubKey(path, registry::kReadWrite); }

  trel::testing::TempRegistry temp_;
};

// Every field must come back equal, except the three kept out of the store by tags or Unexported;
// those keep a fresh All's values.
TEST_F(WinRegistryTest, RoundTripsEveryKind) {
  const All saved = Sample();
  ASSERT_TRUE(Save(Root(), "all", saved));
  All loaded;
  auto st = Load(Root(), "all", loaded);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(loaded.B, saved.B);
  EXPECT_EQ(loaded.I8, saved.I8);
  EXPECT_EQ(loaded.I16, saved.I16);
  EXPECT_EQ(loaded.I32, saved.I32);
  EXPECT_EQ(loaded.I64, saved.I64);
  EXPECT_EQ(loaded.L, saved.L);
  EXPECT_EQ(loaded.U8, saved.U8);
  EXPECT_EQ(loaded.U16, saved.U16);
  EXPECT_EQ(loaded.U32, saved.U32);
  EXPECT_EQ(loaded.U64, saved.U64);
  EXPECT_EQ(loaded.Size, saved.Size);
  EXPECT_EQ(loaded.M, saved.M);
  EXPECT_EQ(loaded.F32, saved.F32);
  EXPECT_EQ(loaded.F64, saved.F64);
  EXPECT_EQ(loaded.S, saved.S);
  EXPECT_EQ(loaded.N, saved.N);
  EXPECT_EQ(loaded.Id, saved.Id);
  EXPECT_EQ(loaded.Strings, saved.Strings);
  EXPECT_EQ(loaded.Ints, saved.Ints);
  EXPECT_EQ(loaded.Bytes, saved.Bytes);
  EXPECT_EQ(loaded.Doubles, saved.Doubles);
  EXPECT_EQ(loaded.Ids, saved.Ids);
  EXPECT_EQ(loaded.Items, saved.Items);
  EXPECT_EQ(loaded.ByNumber, saved.ByNumber);
  ASSERT_EQ(loaded.ByName.size(), 1u);
  EXPECT_EQ(*loaded.ByName["one"], *saved.ByName.at("one"));
  EXPECT_EQ(loaded.Nested, saved.Nested);
  EXPECT_EQ(loaded.Embedded.Depth, 4u);
  ASSERT_TRUE(loaded.Ref);
  EXPECT_EQ(*loaded.Ref, *saved.Ref);
  EXPECT_EQ(loaded.Maybe, saved.Maybe);
  EXPECT_EQ(loaded.Skipped, "");
  EXPECT_EQ(loaded.Renamed, "other");
  EXPECT_EQ(loaded.Private, 0);
}

// Reads the raw values back to pin down the storage format, with integers in little-endian order.
// I16 -300 is the DWORD 0xfffffed4, giving d4 fe ff ff, and Size 12345 is 0x3039, giving 39 30
// followed by six zeros.
TEST_F(WinRegistryTest, StoresEachKindAsItsRegistryType) {
  ASSERT_TRUE(Save(Root(), "all", Sample()));
  Key k = At("all");
  struct Case {
    const char* name;
    registry::ValueType type;
    std::vector<uint8_t> data;
  };
  // Expected string data is just the text bytes, with no terminating zero.
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::vector<Case> cases = {
      {"B", registry::kDword, {1, 0, 0, 0}},
      {"I8", registry::kDword, {0xfb, 0xff, 0xff, 0xff}},
      {"I16", registry::kDword, {0xd4, 0xfe, 0xff, 0xff}},
      {"I64", registry::kQword, {0x00, 0x0e, 0xfa, 0xd5, 0xfe, 0xff, 0xff, 0xff}},
      {"L", registry::kQword, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"U8", registry::kDword, {200, 0, 0, 0}},
      {"Size", registry::kQword, {0x39, 0x30, 0, 0, 0, 0, 0, 0}},
      {"M", registry::kDword, {0xfe, 0xff, 0xff, 0xff}},
      {"F32", registry::kSz, text("0.10000000149011612")},
      {"F64", registry::kSz, text("1000000000000000000000")},
      {"S", registry::kSz, text("text é")},
      {"N", registry::kSz, text("named")},
      {"Id", registry::kSz, text("03040506070809000102030405060708")},
      {"Strings", registry::kMultiSz, registry::EncodeStrings({"a", "", "c"})},
      {"Ints", registry::kMultiSz, registry::EncodeStrings({"1", "-2", "2147483647"})},
      {"Doubles", registry::kMultiSz, registry::EncodeStrings({"0.25", "-0.00000015"})},
      {"Depth", registry::kDword, {4, 0, 0, 0}},
      {"Maybe", registry::kDword, {42, 0, 0, 0}},
      {"Other", registry::kSz, text("other")},
  };
  for (const auto& c : cases) {
    auto v = k.GetValue(c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->type, c.type) << c.name;
    EXPECT_EQ(v->data, c.data) << c.name;
  }
  // Fields excluded by tags, and fields kept as subkeys, have no value under their own name.
  for (const char* absent : {"Skipped", "Renamed", "Private", "Embedded", "Nested", "Items"}) {
    EXPECT_TRUE(k.GetValue(absent).error().Is(registry::kNotFound)) << absent;
  }
  // Only the five fields that become subkeys are listed. Embedded is flattened, so it has no
  // subkey.
  EXPECT_EQ(*k.SubKeyNames(),
            (std::vector<std::string>{"ByName", "ByNumber", "Items", "Nested", "Ref"}));
  // A record list stores its length as a DWORD Count and each element under a subkey named by its
  // index.
  EXPECT_EQ(*k.OpenSubKey("Items", registry::kRead)->GetInteger("Count"), 2u);
  EXPECT_EQ(k.OpenSubKey("Items", registry::kRead)->GetValue("Count")->type, registry::kDword);
  EXPECT_EQ(*k.OpenSubKey("Items\\1", registry::kRead)->GetString("Name"), "y");
  EXPECT_EQ(*k.OpenSubKey("ByNumber", registry::kRead)->SubKeyNames(),
            (std::vector<std::string>{"-1", "7"}));
  // Maps keep no Count; their entries are only the subkeys named by the key text.
  EXPECT_TRUE(
      k.OpenSubKey("ByNumber", registry::kRead)->GetValue("Count").error().Is(registry::kNotFound));
}

// ---- the edge cases ----

struct Plain {
  // Every default is non-zero, so a test can tell whether Load changed a field.
  bool B = true;
  int32_t I = 7;
  uint64_t U = 8;
  float F = 1.5f;
  std::string S = "keep";
  std::vector<std::string> Strings{"keep"};
  std::vector<int32_t> Ints{1};
  std::vector<Inner> Items{Inner{"keep", 1}};
  std::map<std::string, Inner> ByName{{"keep", Inner{}}};
  Inner Nested{"keep", 2};
  std::string Skipped = "keep";
  TREL_REGISTRY_RECORD(Plain, TREL_REG_FIELD(B), TREL_REG_FIELD(I), TREL_REG_FIELD(U),
                       TREL_REG_FIELD(F), TREL_REG_FIELD(S), TREL_REG_FIELD(Strings),
                       TREL_REG_FIELD(Ints), TREL_REG_FIELD(Items), TREL_REG_FIELD(ByName),
                       TREL_REG_FIELD(Nested), TREL_REG_FIELD(Skipped).Tag("-"))
};

// Before and After surround a list of text-decodable records, so the test can check the fields
// around a failing one.
struct WithIds {
  int32_t Before = 0;
  std::vector<Id16> Ids{MakeId(1)};
  int32_t After = 5;
  TREL_REGISTRY_RECORD(WithIds, TREL_REG_FIELD(Before), TREL_REG_FIELD(Ids), TREL_REG_FIELD(After))
};

// With no values or subkeys stored, Load succeeds and leaves each field at its starting value,
// including the lists, the map and the nested record.
TEST_F(WinRegistryTest, EmptyKeyLeavesFieldsAlone) {
  At("empty");
  Plain p;
  ASSERT_TRUE(Load(Root(), "empty", p));
  Plain fresh;
  EXPECT_EQ(p.B, fresh.B);
  EXPECT_EQ(p.I, fresh.I);
  EXPECT_EQ(p.U, fresh.U);
  EXPECT_EQ(p.F, fresh.F);
  EXPECT_EQ(p.S, fresh.S);
  EXPECT_EQ(p.Strings, fresh.Strings);
  EXPECT_EQ(p.Ints, fresh.Ints);
  EXPECT_EQ(p.Items, fresh.Items);
  EXPECT_EQ(p.ByName, fresh.ByName);
  EXPECT_EQ(p.Nested, fresh.Nested);
}

// Unlike Plain's fields, a missing list of text-decodable records is an error. It reports Value
// "string" together with the record and field names.
TEST_F(WinRegistryTest, EmptyKeyFailsForTextDecodableLists) {
  At("empty");
  WithIds w;
  w.Before = 1;
  auto st = Load(Root(), "empty", w);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Unmarshal(), nullptr);
  EXPECT_TRUE(st.error().Is(kUnmarshalType));
  EXPECT_EQ(st.error().Unmarshal()->Value, "string");
  EXPECT_EQ(st.error().Unmarshal()->Struct, "WithIds");
  EXPECT_EQ(st.error().Unmarshal()->Field, "Ids");
  // The fields keep their values, including the list that failed, so the failure does not clear it
  // first.
  EXPECT_EQ(w.Before, 1);
  EXPECT_EQ(w.Ids, std::vector<Id16>{MakeId(1)});
  EXPECT_EQ(w.After, 5);
}

// A field tagged "-" ignores a stored value on Load and leaves that value untouched on Save.
TEST_F(WinRegistryTest, SkippedFieldIsNeitherReadNorWritten) {
  Key k = At("skip");
  ASSERT_TRUE(k.SetString("Skipped", "stored"));
  Plain p;
  ASSERT_TRUE(Load(Root(), "skip", p));
  EXPECT_EQ(p.Skipped, "keep");
  p.Skipped = "changed";
  ASSERT_TRUE(Save(Root(), "skip", p));
  EXPECT_EQ(*k.GetString("Skipped"), "stored");
}

struct Flag {
  bool B = false;
  TREL_REGISTRY_RECORD(Flag, TREL_REG_FIELD(B))
};

// A bool loads from a DWORD or a QWORD and is true when any of its 4 or 8 bytes is non-zero, as
// the cases with only a high byte set show. String types fail with both Value and Type "bool".
TEST_F(WinRegistryTest, BooleanReadsAnyIntegerAndRejectsText) {
  Key k = At("flag");
  struct Case {
    registry::RawValue stored;
    bool ok;
    bool value;
  };
  const std::vector<Case> cases = {
      {{registry::kQword, {5, 0, 0, 0, 0, 0, 0, 0}}, true, true},
      {{registry::kDword, {0, 0, 0, 0}}, true, false},
      {{registry::kDword, {0, 0, 0, 2}}, true, true},
      {{registry::kQword, {0, 0, 0, 0, 0, 0, 0, 1}}, true, true},
      {{registry::kSz, {'1'}}, false, false},
      {{registry::kMultiSz, {0}}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(k.SetValue("B", cases[i].stored));
    Flag f;
    auto st = Load(Root(), "flag", f);
    ASSERT_EQ(st.has_value(), cases[i].ok) << i;
    if (st) {
      EXPECT_EQ(f.B, cases[i].value) << i;
    } else {
      ASSERT_NE(st.error().Unmarshal(), nullptr);
      EXPECT_EQ(st.error().Unmarshal()->Value, "bool");
      EXPECT_EQ(st.error().Unmarshal()->Type, "bool");
      EXPECT_EQ(st.error().Text(), "reg: cannot unmarshal bool into Flag.B of type bool");
    }
  }
}

struct ItemList {
  std::vector<Inner> Items;
  TREL_REGISTRY_RECORD(ItemList, TREL_REG_FIELD(Items))
};

// Saving a shorter list lowers Count and deletes the element subkeys past the new end.
TEST_F(WinRegistryTest, ShorterListDeletesStaleElements) {
  ItemList list;
  for (int i = 0; i < 5; ++i) list.Items.push_back(Inner{"n" + std::to_string(i), i});
  ASSERT_TRUE(Save(Root(), "list", list));
  // Element 3 gets a child key, to check that a stale element is removed even when it has subkeys
  // of its own.
  ASSERT_TRUE(At("list\\Items\\3").CreateSubKey("deeper", registry::kRead));
  list.Items.resize(2);
  ASSERT_TRUE(Save(Root(), "list", list));
  Key items = At("list\\Items");
  EXPECT_EQ(*items.GetInteger("Count"), 2u);
  // Only the subkeys for the two kept elements remain.
  EXPECT_EQ(*items.SubKeyNames(), (std::vector<std::string>{"0", "1"}));
  ItemList loaded;
  ASSERT_TRUE(Load(Root(), "list", loaded));
  EXPECT_EQ(loaded.Items, list.Items);
}

TEST_F(WinRegistryTest, RecordListLoadRules) {
  Key items = At("rules\\Items");
  ItemList keep;
  keep.Items = {Inner{"keep", 1}};
  // No "Count", or a "Count" of another type: the field stays as it was.
  for (auto count : {std::optional<registry::RawValue>(),
                     std::optional(registry::RawValue{registry::kQword, {1, 0, 0, 0, 0, 0, 0, 0}}),
                     std::optional(registry::RawValue{registry::kSz, {'1'}})}) {
    // The first round stores no Count at all. The later rounds overwrite it, first with a QWORD
    // and then with a string.
    if (count) {
      ASSERT_TRUE(items.SetValue("Count", *count));
    }
    // Each round starts from a copy of keep, so an unchanged result shows that the load did
    // nothing.
    ItemList l = keep;
    ASSERT_TRUE(Load(Root(), "rules", l));
    EXPECT_EQ(l.Items, keep.Items);
  }
  // Element 1 has no subkey and element 2 does not load: both stay zero.
  ASSERT_TRUE(items.SetDword("Count", 3));
  ASSERT_TRUE(items.CreateSubKey("0", registry::kReadWrite)->SetString("Name", "zero"));
  ASSERT_TRUE(items.CreateSubKey("2", registry::kReadWrite)->SetString("Level", "bad"));
  // The list is rebuilt at length Count from zero values, not from the old elements. Element 0
  // therefore ends with Level 0, not keep's Level 1.
  ItemList l = keep;
  ASSERT_TRUE(Load(Root(), "rules", l));
  EXPECT_EQ(l.Items, (std::vector<Inner>{Inner{"zero", 0}, Inner{}, Inner{}}));

  // A damaged count is refused before anything is allocated.
  ASSERT_TRUE(items.SetDword("Count", 0xffffffff));
  auto st = Load(Root(), "rules", l);
  ASSERT_FALSE(st);
  // The error reports the kind "slice" and the list's field name.
  EXPECT_EQ(st.error().Unmarshal()->Value, "slice");
  EXPECT_EQ(st.error().Unmarshal()->Field, "Items");
}

struct NumberMap {
  std::map<int32_t, Inner> ByNumber;
  TREL_REGISTRY_RECORD(NumberMap, TREL_REG_FIELD(ByNumber))
};

// A map subkey name that is not a valid int32 fails. The error has Field "[key]", a Struct naming
// the map type, and the subkey name as Value.
TEST_F(WinRegistryTest, BadMapKeyFails) {
  At("map\\ByNumber\\abc");
  NumberMap m;
  auto st = Load(Root(), "map", m);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Unmarshal(), nullptr);
  EXPECT_EQ(st.error().Unmarshal()->Field, "[key]");
  EXPECT_EQ(st.error().Unmarshal()->Value, "abc");
  EXPECT_EQ(st.error().Unmarshal()->Struct, "map[int32]Inner");
  EXPECT_EQ(st.error().Unmarshal()->Type, "int32");
}

// Save rewrites the map's subkeys so only current, non-null entries remain. Load clears the map
// before filling it, so the pre-existing "stale" entry disappears. The entries use shared_ptr,
// which covers shared references too.
TEST_F(WinRegistryTest, MapSaveReplacesEntriesAndLoadClears) {
  struct ByName {
    std::map<std::string, std::shared_ptr<Inner>> Entries;
    TREL_REGISTRY_RECORD(ByName, TREL_REG_FIELD(Entries))
  };
  ByName m;
  m.Entries["a"] = std::make_shared<Inner>(Inner{"a", 1});
  m.Entries["b"] = std::make_shared<Inner>(Inner{"b", 2});
  ASSERT_TRUE(Save(Root(), "names", m));
  m.Entries.erase("a");
  m.Entries["c"] = nullptr;  // skipped, and so removed from the registry
  ASSERT_TRUE(Save(Root(), "names", m));
  EXPECT_EQ(*At("names\\Entries").SubKeyNames(), std::vector<std::string>{"b"});
  ByName loaded;
  loaded.Entries["stale"] = std::make_shared<Inner>();
  ASSERT_TRUE(Load(Root(), "names", loaded));
  ASSERT_EQ(loaded.Entries.size(), 1u);
  EXPECT_EQ(*loaded.Entries["b"], (Inner{"b", 2}));
}

struct Floats {
  float F = 0;
  double D = 0;
  std::vector<float> List;
  TREL_REGISTRY_RECORD(Floats, TREL_REG_FIELD(F), TREL_REG_FIELD(D), TREL_REG_FIELD(List))
};

// A float field loads only from string types, REG_SZ or REG_EXPAND_SZ. A DWORD fails with Value
// "int" and unreadable text with "float". A list element that overflows float fails with "string".
TEST_F(WinRegistryTest, FloatingPointTexts) {
  Key k = At("floats");
  struct Case {
    const char* field;
    registry::RawValue stored;
    const char* error_value;  // nullptr: loads
  };
  auto sz = [](std::string_view s) {
    return registry::RawValue{registry::kSz, std::vector<uint8_t>(s.begin(), s.end())};
  };
  const std::vector<Case> cases = {
      {"F", sz("0.5"), nullptr},
      {"F", registry::RawValue{registry::kExpandSz, {'2'}}, nullptr},
      {"F", sz("1e39"), nullptr},  // no range check for a plain field: infinity
      {"F", sz("x"), "float"},
      {"F", registry::RawValue{registry::kDword, {1, 0, 0, 0}}, "int"},
      {"List", registry::RawValue{registry::kMultiSz, registry::EncodeStrings({"0.5", "-2"})},
       nullptr},
      {"List", registry::RawValue{registry::kMultiSz, registry::EncodeStrings({"1e39"})}, "string"},
      {"List", registry::RawValue{registry::kMultiSz, registry::EncodeStrings({"-inf"})}, nullptr},
  };
  for (const auto& c : cases) {
    // DeleteValue fails when the previous case did not store this value, so its result is ignored.
    // Clearing both values keeps one case from affecting the next.
    ASSERT_TRUE(k.DeleteValue("F") || true);
    ASSERT_TRUE(k.DeleteValue("List") || true);
    ASSERT_TRUE(k.SetValue(c.field, c.stored));
    Floats f;
    auto st = Load(Root(), "floats", f);
    if (!c.error_value) {
      ASSERT_TRUE(st) << c.field << " " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.field;
    ASSERT_NE(st.error().Unmarshal(), nullptr);
    EXPECT_EQ(st.error().Unmarshal()->Value, c.error_value);
    EXPECT_EQ(st.error().Unmarshal()->Field, c.field);
  }
  // The loop checks only success or failure; these lines check the loaded numbers: exactly 0.5,
  // and infinity for 1e39 in a plain float.
  ASSERT_TRUE(k.SetString("F", "0.5"));
  ASSERT_TRUE(k.DeleteValue("List"));
  Floats f;
  ASSERT_TRUE(Load(Root(), "floats", f));
  EXPECT_EQ(f.F, 0.5f);
  ASSERT_TRUE(k.SetString("F", "1e39"));
  ASSERT_TRUE(Load(Root(), "floats", f));
  EXPECT_TRUE(std::isinf(f.F));
}

// A null pointer to a record still creates its key, but writes no values or subkeys.
TEST_F(WinRegistryTest, SavingNullReferenceCreatesKeyOnly) {
  const Plain* none = nullptr;
  ASSERT_TRUE(Save(Root(), "null\\record", none));
  Key k = At("null\\record");
  EXPECT_TRUE(k.Values()->empty());
  EXPECT_TRUE(k.SubKeyNames()->empty());
}

// ---- further rules ----

TEST_F(WinRegistryTest, LoadOfMissingKeyIsNotFound) {
  // Loading a key that does not exist fails with kNotFound and the store's matching code, both
  // under a key and directly under a hive.
  Plain p;
  auto st = Load(Root(), "never\\saved", p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(registry::kNotFound));
  EXPECT_EQ(st.error().Code(), registry::kNotFoundCode);
  EXPECT_TRUE(Load(Hive::kCurrentUser, "never", p).error().Is(registry::kNotFound));
}

struct Narrow {
  int8_t I8 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  std::vector<int8_t> List8;
  std::vector<uint32_t> ListU;
  TREL_REGISTRY_RECORD(Narrow, TREL_REG_FIELD(I8), TREL_REG_FIELD(U16), TREL_REG_FIELD(I32),
                       TREL_REG_FIELD(I64), TREL_REG_FIELD(List8), TREL_REG_FIELD(ListU))
};

// Integer values are narrowed by keeping their low bytes, with no range check. Integer list texts
// are parsed instead and must fit the element type.
TEST_F(WinRegistryTest, IntegersNarrowAndTextsAreRangeChecked) {
  Key k = At("narrow");
  // 0x1ff keeps only its low byte 0xff, which is -1 as an int8; U16 takes 0x5678 from the QWORD in
  // the same way.
  ASSERT_TRUE(k.SetDword("I8", 0x1ff));
  ASSERT_TRUE(k.SetQword("U16", 0x12345678));
  ASSERT_TRUE(k.SetDword("I32", 0xffffffff));
  ASSERT_TRUE(k.SetDword("I64", 0xffffffff));  // zero-extended
  ASSERT_TRUE(k.SetStrings("List8", {"-128", "+127"}));
  ASSERT_TRUE(k.SetStrings("ListU", {"4294967295"}));
  Narrow n;
  ASSERT_TRUE(Load(Root(), "narrow", n));
  EXPECT_EQ(n.I8, -1);
  EXPECT_EQ(n.U16, 0x5678);
  EXPECT_EQ(n.I32, -1);
  EXPECT_EQ(n.I64, 0xffffffff);
  EXPECT_EQ(n.List8, (std::vector<int8_t>{-128, 127}));
  EXPECT_EQ(n.ListU, (std::vector<uint32_t>{4294967295u}));

  // Out-of-range, fractional and empty texts fail, and so does a leading plus for the unsigned
  // list. Each error has Value "string" and a Type naming the list type.
  for (auto [field, text] :
       std::vector<std::pair<const char*, const char*>>{{"List8", "128"},
                                                        {"List8", "1.5"},
                                                        {"List8", ""},
                                                        {"ListU", "-1"},
                                                        {"ListU", "4294967296"},
                                                        {"ListU", "+1"}}) {
    ASSERT_TRUE(k.SetStrings(field, {text}));
    auto st = Load(Root(), "narrow", n);
    ASSERT_FALSE(st) << field << " " << text;
    EXPECT_EQ(st.error().Unmarshal()->Value, "string");
    EXPECT_EQ(st.error().Unmarshal()->Type, std::string(field) == "List8" ? "[]int8" : "[]uint32");
    // Each bad value is removed so the next case, which may target the other list, is not stopped
    // by it.
    ASSERT_TRUE(k.DeleteValue(field));
  }
  // A string where an integer is expected fails with Value "int" for a signed field and "uint" for
  // an unsigned one.
  ASSERT_TRUE(k.SetString("I32", "5"));
  auto st = Load(Root(), "narrow", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reg: cannot unmarshal int into Narrow.I32 of type int32");
  ASSERT_TRUE(k.DeleteValue("I32"));
  ASSERT_TRUE(k.SetString("U16", "5"));
  EXPECT_EQ(Load(Root(), "narrow", n).error().Unmarshal()->Value, "uint");
}

struct PlainList {
  std::vector<int32_t> Ints{9};
  TREL_REGISTRY_RECORD(PlainList, TREL_REG_FIELD(Ints))
};

// A plain list found as REG_SZ instead of a multi-string is skipped without error and keeps its
// default {9}.
TEST_F(WinRegistryTest, PlainListOfAnotherTypeIsLeftAlone) {
  ASSERT_TRUE(At("plain").SetString("Ints", "1"));
  PlainList p;
  ASSERT_TRUE(Load(Root(), "plain", p));
  EXPECT_EQ(p.Ints, std::vector<int32_t>{9});
}

// Id starts non-zero so the test can see Load reset it.
struct Identified {
  Id16 Id = MakeId(5);
  std::vector<Id16> Ids;
  TREL_REGISTRY_RECORD(Identified, TREL_REG_FIELD(Id), TREL_REG_FIELD(Ids))
};

// Text-encoded records load from a REG_SZ value, or from one multi-string entry per element in a
// list; each text goes through UnmarshalText.
TEST_F(WinRegistryTest, TextEncodedRecords) {
  Key k = At("ids");
  // The second text is all decimal digit pairs, so it decodes. The empty first text has the wrong
  // length.
  ASSERT_TRUE(k.SetStrings("Ids", {"", "01234567890123456789012345678901"}));
  Identified a;
  ASSERT_TRUE(Load(Root(), "ids", a));
  EXPECT_EQ(a.Id, Id16{});  // missing: the zero value
  ASSERT_EQ(a.Ids.size(), 2u);
  EXPECT_EQ(a.Ids[0], Id16{});  // wrong length: accepted as zero

  ASSERT_TRUE(k.SetString("Id", ""));
  a.Id = MakeId(1);
  ASSERT_TRUE(Load(Root(), "ids", a));
  EXPECT_EQ(a.Id, Id16{});

  // The last pair is not decimal digits, so UnmarshalText fails and the field error reports Value
  // "int". A DWORD in place of the text reports "string".
  ASSERT_TRUE(k.SetString("Id", "0123456789012345678901234567890x"));
  auto st = Load(Root(), "ids", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Unmarshal()->Value, "int");
  ASSERT_TRUE(k.SetDword("Id", 1));
  EXPECT_EQ(Load(Root(), "ids", a).error().Unmarshal()->Value, "string");
  ASSERT_TRUE(k.DeleteValue("Id"));
  // In a list, the same bad text fails with Value "string".
  ASSERT_TRUE(k.SetStrings("Ids", {"0123456789012345678901234567890x"}));
  EXPECT_EQ(Load(Root(), "ids", a).error().Unmarshal()->Value, "string");
}

// The omitempty fields hold zero values, and PointsToZero is non-null but points to 0. Null has no
// tag.
struct Optional {
  int32_t Zero = 0;
  std::string Empty;
  std::vector<int32_t> None;
  bool False = false;
  std::unique_ptr<Inner> Null;
  std::unique_ptr<int32_t> PointsToZero = std::make_unique<int32_t>(0);
  TREL_REGISTRY_RECORD(Optional, TREL_REG_FIELD(Zero).Tag(",omitempty"),
                       TREL_REG_FIELD(Empty).Tag("E,omitempty"),
                       TREL_REG_FIELD(None).Tag(",omitempty"),
                       TREL_REG_FIELD(False).Tag(",omitempty"), TREL_REG_FIELD(Null),
                       TREL_REG_FIELD(PointsToZero).Tag(",omitempty"))
};

// Fields omitted as empty are not written, and a stored value with the same name is left in place,
// not deleted.
TEST_F(WinRegistryTest, OmitemptyKeepsStoredValues) {
  Key k = At("omit");
  ASSERT_TRUE(k.SetDword("Zero", 3));
  ASSERT_TRUE(Save(Root(), "omit", Optional{}));
  EXPECT_EQ(*k.GetInteger("Zero"), 3u);
  auto values = k.Values();
  // Only the pre-existing Zero remains, so PointsToZero counted as empty. The empty string, the
  // empty list and false wrote nothing either.
  ASSERT_EQ(values->size(), 1u);
  EXPECT_TRUE(k.SubKeyNames()->empty());  // the null reference wrote nothing
  Optional o;
  o.Zero = 1;
  o.Empty = "e";
  // Once non-empty, Zero overwrites the stored 3, and Empty is stored under its tag name E.
  ASSERT_TRUE(Save(Root(), "omit", o));
  EXPECT_EQ(*k.GetInteger("Zero"), 1u);
  EXPECT_EQ(*k.GetString("E"), "e");
}

// A null unique_ptr or an empty optional is created when its value or subkey exists, and then
// loaded.
TEST_F(WinRegistryTest, NullReferencesAreMadeOnLoad) {
  struct Refs {
    std::unique_ptr<int32_t> P;
    std::optional<Inner> O;
    TREL_REGISTRY_RECORD(Refs, TREL_REG_FIELD(P), TREL_REG_FIELD(O))
  };
  Key k = At("refs");
  ASSERT_TRUE(k.SetDword("P", 12));
  ASSERT_TRUE(k.CreateSubKey("O", registry::kReadWrite)->SetString("Name", "o"));
  Refs r;
  ASSERT_TRUE(Load(Root(), "refs", r));
  ASSERT_TRUE(r.P);
  EXPECT_EQ(*r.P, 12);
  ASSERT_TRUE(r.O);
  EXPECT_EQ(r.O->Name, "o");
}

// std::vector<bool> has no string form, so Save fails with kInvalidStringValue and the Flags value
// is never written.
TEST_F(WinRegistryTest, ListWithoutTextFormFailsBeforeWriting) {
  struct Bools {
    std::vector<bool> Flags{true};
    TREL_REGISTRY_RECORD(Bools, TREL_REG_FIELD(Flags))
  };
  auto st = Save(Root(), "bools", Bools{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kInvalidStringValue));
  EXPECT_EQ(st.error().Text(), "invalid string value");
  EXPECT_TRUE(At("bools").GetValue("Flags").error().Is(registry::kNotFound));
}

struct Hidden {
  Inner Base;
  int32_t Secret = 1;
  TREL_REGISTRY_RECORD(Hidden, TREL_REG_FIELD(Base).Unexported().Embedded(),
                       TREL_REG_FIELD(Secret).Unexported().Embedded())
};

// An unexported embedded record is still saved, as its own subkey. An unexported embedded integer
// is not stored.
TEST_F(WinRegistryTest, UnexportedEmbeddedRecordsStillTakePart) {
  Hidden h;
  h.Base.Name = "base";
  ASSERT_TRUE(Save(Root(), "hidden", h));
  Key k = At("hidden");
  EXPECT_EQ(*k.OpenSubKey("Base", registry::kRead)->GetString("Name"), "base");
  EXPECT_TRUE(k.GetValue("Secret").error().Is(registry::kNotFound));
}

// Store errors, here the invalid handle of a closed key, are returned unchanged by both Load and
// Save.
TEST_F(WinRegistryTest, StoreFailuresPassThrough) {
  Key k = At("closed");
  k.Close();
  Plain p;
  EXPECT_TRUE(Load(k, "", p).error().Is(registry::kInvalidHandle));
  EXPECT_TRUE(Save(k, "", p).error().Is(registry::kInvalidHandle));
}

// The aggregate order is Value, Type, Struct, Field. Without Struct and Field, the message says
// "value" in place of the field path.
TEST(UnmarshalTypeErrorTest, Message) {
  EXPECT_EQ((UnmarshalTypeError{"abc", "int32", "map[int32]Inner", "[key]"}.Message()),
            "reg: cannot unmarshal abc into map[int32]Inner.[key] of type int32");
  EXPECT_EQ((UnmarshalTypeError{"float", "float64", "", ""}.Message()),
            "reg: cannot unmarshal float into value of type float64");
}

// ParseTag takes the field name and the tag. An empty name keeps the field name, "-" alone skips
// the field, "-," names it "-", and options after commas match case-sensitively.
TEST(TagTest, Parsing) {
  struct Case {
    const char* tag;
    const char* name;
    bool skip, omitempty, embed;
  };
  for (const Case& c : std::vector<Case>{{"", "Field", false, false, false},
                                         {"-", "", true, false, false},
                                         {"-,", "-", false, false, false},
                                         {"Other", "Other", false, false, false},
                                         {",omitempty", "Field", false, true, false},
                                         {"X,embed,omitempty", "X", false, true, true},
                                         {"X,Omitempty", "X", false, false, false}}) {
    auto t = detail::ParseTag("Field", c.tag);
    EXPECT_EQ(t.skip, c.skip) << c.tag;
    if (!c.skip) {
      EXPECT_EQ(t.name, c.name) << c.tag;
    }
    EXPECT_EQ(t.omitempty, c.omitempty) << c.tag;
    EXPECT_EQ(t.embed, c.embed) << c.tag;
  }
}

// For these values FormatFloat writes the shortest text that reads back as the same double,
// without exponent form. It uses +Inf, -Inf and NaN for the special values, and each pair must
// parse back exactly.
TEST(TextFormTest, Floats) {
  for (auto [value, text] : std::vector<std::pair<double, const char*>>{
           {static_cast<double>(0.1f), "0.10000000149011612"},
           {0.1, "0.1"},
           {1e21, "1000000000000000000000"},
           {-2.5e-5, "-0.000025"},
           {0, "0"},
           {123456789.0, "123456789"},
           {INFINITY, "+Inf"},
           {-INFINITY, "-Inf"}}) {
    EXPECT_EQ(FormatFloat(value), text);
    EXPECT_EQ(ParseFloat(text), value) << text;
  }
  EXPECT_EQ(FormatFloat(NAN), "NaN");
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  // ParseFloat also accepts a plus sign, a leading dot, upper-case E, hex floats and "Infinity"; a
  // value too small to represent rounds to 0.
  for (auto [text, value] : std::vector<std::pair<const char*, double>>{{"1e39", 1e39},
                                                                        {"+1.5", 1.5},
                                                                        {".5", 0.5},
                                                                        {"1E-3", 0.001},
                                                                        {"0x1p-2", 0.25},
                                                                        {"1e-400", 0},
                                                                        {"Infinity", INFINITY}}) {
    EXPECT_EQ(ParseFloat(text), value) << text;
  }
  // Overflow to infinity is rejected, as are empty text, stray characters, surrounding spaces and
  // doubled signs.
  for (const char* bad : {"", "x", "1e400", "-1e400", "1,5", " 1", "1 ", "+-1", "--1", "0x"}) {
    EXPECT_FALSE(ParseFloat(bad)) << bad;
  }
}

// ParseInt covers the full int64 range with an optional sign and rejects underscores, hex and
// spaces. ParseUint covers uint64 and rejects any sign.
TEST(TextFormTest, Integers) {
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "-", "9223372036854775808", "-9223372036854775809", "1_0", "0x1", " 1", "+-1"}) {
    EXPECT_FALSE(ParseInt(bad)) << bad;
  }
  for (const char* bad : {"", "-1", "+1", "18446744073709551616"}) EXPECT_FALSE(ParseUint(bad));
}

}  // namespace
}  // namespace trel::winregistry
