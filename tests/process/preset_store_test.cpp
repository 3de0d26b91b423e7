// The preset-store callbacks and the go_pmgr_* exports: the library's side
// through the callback table it was given, and the executable's exports.
#include "process/callbacks/preset_store.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "memory_preset_store.h"
#include "process/dynlib/errors.h"
#include "process/procloader/errors.h"
#include "process/procloader/parameters.h"

namespace trel::callbacks {
namespace {

using testing::FakeEngine;

using testing::MemoryStore;

// Walks the list until the first null entry and copies each UTF-16 string out. The list itself is
// dereferenced, so it must not be null; it is meant for a successful getall result.
std::vector<std::u16string> Names(char16_t** list) {
  std::vector<std::u16string> names;
  for (char16_t** entry = list; *entry != nullptr; ++entry) names.emplace_back(*entry);
  return names;
}

// The fixture engine's view of the store: it calls the table it was given.
struct LibrarySide {
  // Keeps only a reference to the engine, so the engine must outlive this object.
  explicit LibrarySide(const FakeEngine& e) : engine(e) {}
  const FakeEngine& engine;
  template <typename Fn>
  Fn F(const char* name) const {
    // Each call looks the fixture symbol up again by name and casts it to Fn, so Fn must match the
    // real signature of that symbol.
    return engine.Symbol<Fn>(name);
  }
  int Write(const char16_t* n, const char* c) const {
    return F<int (*)(const char16_t*, const char*)>("haldrin_fixture_PresetWrite")(n, c);
  }
  int Exists(const char16_t* n) const {
    return F<int (*)(const char16_t*)>("haldrin_fixture_PresetExists")(n);
  }
  // A null result becomes the string "<null>", so tests can compare a missing preset like any
  // other content. Otherwise the text is copied first and then handed back through the library's
  // release entry, because the buffer belongs to that side.
  std::string Read(const char16_t* n) const {
    char* text = F<char* (*)(const char16_t*)>("haldrin_fixture_PresetRead")(n);
    if (text == nullptr) return "<null>";
    std::string copy = text;
    F<void (*)(char*)>("haldrin_fixture_PresetReleaseText")(text);
    return copy;
  }
  // The names are copied out before the list is released through the library's own release entry;
  // the list is not used after that call.
  std::vector<std::u16string> GetAll() const {
    char16_t** list = F<char16_t** (*)()>("haldrin_fixture_PresetGetAll")();
    auto names = Names(list);
    F<void (*)(char16_t**)>("haldrin_fixture_PresetReleaseList")(list);
    return names;
  }
  int Remove(const char16_t* n) const {
    return F<int (*)(const char16_t*)>("haldrin_fixture_PresetRemove")(n);
  }
  int Rename(const char16_t* a, const char16_t* b) const {
    return F<int (*)(const char16_t*, const char16_t*)>("haldrin_fixture_PresetRename")(a, b);
  }
};

// The store is installed with the flag set to true, and the fixture counts that as preset_flag 1.
// Every operation then goes through the table the library was given: exists answers 0 when the
// preset is present and -1 when it is missing, and write, rename and remove answer 0 on success.
TEST(PresetStore, RoundTripThroughTheLibraryKeepsNonAsciiNames) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  ASSERT_TRUE((*params)->SetPresetManager(std::make_shared<MemoryStore>(), true));
  EXPECT_EQ(engine.Counter("preset_flag"), 1);
  LibrarySide library(engine);

  // This name mixes accented Latin letters, guillemets, a Greek letter and an emoji outside the
  // Basic Multilingual Plane, which takes a surrogate pair in UTF-16, so any lossy conversion
  // would show up.
  const char16_t* name = u"Présence « été » Ω 🎤";
  EXPECT_TRUE(library.GetAll().empty());
  EXPECT_EQ(library.Exists(name), -1);
  EXPECT_EQ(library.Read(name), "<null>");
  EXPECT_EQ(library.Write(name, "{\"gain\":\"+3 dB ✓\"}"), 0);
  EXPECT_EQ(library.Exists(name), 0);
  EXPECT_EQ(library.Read(name), "{\"gain\":\"+3 dB ✓\"}");
  EXPECT_EQ(library.GetAll(), (std::vector<std::u16string>{name}));

  const char16_t* renamed = u"Ünïcödé 日本語";
  EXPECT_EQ(library.Rename(name, renamed), 0);
  // The second rename fails because the source name no longer exists.
  EXPECT_EQ(library.Rename(name, renamed), -1);
  EXPECT_EQ(library.Exists(name), -1);
  EXPECT_EQ(library.GetAll(), (std::vector<std::u16string>{renamed}));
  EXPECT_EQ(library.Remove(renamed), 0);
  EXPECT_EQ(library.Remove(renamed), -1);
  EXPECT_TRUE(library.GetAll().empty());
}

// After Close, the handle the library still holds no longer resolves. Calls through it fail with
// -1 or null instead of reaching the store.
TEST(PresetStore, ClosingTheParameterSetReleasesTheHandle) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto store = std::make_shared<MemoryStore>();
  ASSERT_TRUE(store->Write("a", "1"));
  // With the flag false, preset_flag stays at 0.
  ASSERT_TRUE((*params)->SetPresetManager(store, false));
  EXPECT_EQ(engine.Counter("preset_flag"), 0);
  LibrarySide library(engine);
  EXPECT_EQ(library.Exists(u"a"), 0);
  (*params)->Close();
  EXPECT_EQ(library.Exists(u"a"), -1);  // unknown handle: failure, not a crash
  EXPECT_EQ(library.Read(u"a"), "<null>");
}

TEST(PresetStore, ASecondStoreReplacesTheFirst) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto first = std::make_shared<MemoryStore>();
  auto second = std::make_shared<MemoryStore>();
  ASSERT_TRUE(first->Write("a", "1"));
  ASSERT_TRUE(second->Write("b", "2"));
  ASSERT_TRUE((*params)->SetPresetManager(first, false));
  // The handle is captured before the store is replaced, so it can still be queried afterwards.
  void* first_handle = (*params)->StoreLink()->Handle();
  ASSERT_TRUE((*params)->SetPresetManager(second, true));
  LibrarySide library(engine);
  EXPECT_EQ(library.GetAll(), (std::vector<std::u16string>{u"b"}));
  // No instance was made with the first: nothing holds its handle any more.
  EXPECT_EQ(go_pmgr_exists(first_handle, "a"), -1);
}

TEST(PresetStore, AClosedSetTakesNoStore) {
  FakeEngine engine;
  // The counters are read before the set is made, so the checks below compare against the engine's
  // own setup and not against zero.
  long null_handles = engine.Counter("null_handles");
  long installed = engine.Counter("preset_managers");
  auto params = engine.process->NewParameters();
  (*params)->Close();
  // Once the set is closed, SetPresetManager fails with kFailed, leaves no link, and changes
  // neither engine counter, so nothing reached the engine.
  auto status = (*params)->SetPresetManager(std::make_shared<MemoryStore>(), false);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(procloader::kFailed));
  EXPECT_EQ((*params)->StoreLink(), nullptr);
  EXPECT_EQ(engine.Counter("preset_managers"), installed);
  EXPECT_EQ(engine.Counter("null_handles"), null_handles);
}

TEST(PresetStore, WithoutTheEntryItIsTheBareSentinel) {
  // This engine build lacks the optional preset entry, so installing a store reports
  // kMissingFunction.
  FakeEngine engine("engine_no_optional");
  auto params = engine.process->NewParameters();
  auto status = (*params)->SetPresetManager(std::make_shared<MemoryStore>(), false);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(dynlib::kMissingFunction));
}

// The exports as native code finds them in the executable.
template <typename Fn>
Fn Export(const char* name) {
  // RTLD_DEFAULT searches the global symbol scope, so this finds the exports only if the
  // executable places them in its dynamic symbol table. A miss is recorded as a failure but still
  // returns null; the test stops at the assertion on 250.
  void* symbol = dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<Fn>(symbol);
}

TEST(PresetExports, AreExportedAndMapResults) {
  auto store = std::make_shared<MemoryStore>();
  auto link = PresetStoreLink::Register(store);
  void* h = link->Handle();
  auto write = Export<int (*)(void*, const char*, const char*)>("go_pmgr_write");
  auto exists = Export<int (*)(void*, const char*)>("go_pmgr_exists");
  auto read = Export<char* (*)(void*, const char*)>("go_pmgr_read");
  auto remove = Export<int (*)(void*, const char*)>("go_pmgr_remove");
  auto rename = Export<int (*)(void*, const char*, const char*)>("go_pmgr_rename");
  auto getall = Export<char16_t** (*)(void*)>("go_pmgr_getall");
  ASSERT_TRUE(write && exists && read && remove && rename && getall);

  // An empty store still gives a non-null list, holding only the null terminator, and it is
  // released like any other list.
  char16_t** empty = getall(h);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);  // only the end marker
  HostPresetCallbacks().release_list(empty);

  EXPECT_EQ(exists(h, "voix"), -1);  // not a boolean: -1 for missing
  EXPECT_EQ(write(h, "voix", "contenu"), 0);
  EXPECT_EQ(exists(h, "voix"), 0);
  char* content = read(h, "voix");
  ASSERT_NE(content, nullptr);
  EXPECT_STREQ(content, "contenu");
  // Text from read is released with std::free.
  std::free(content);
  EXPECT_EQ(read(h, "absent"), nullptr);
  EXPECT_EQ(rename(h, "voix", "Stimme"), 0);
  // Removing the old name after a rename fails with -1.
  EXPECT_EQ(remove(h, "voix"), -1);
  // Empty content is a valid write.
  EXPECT_EQ(write(h, "zweite", ""), 0);
  char16_t** list = getall(h);
  EXPECT_EQ(Names(list), (std::vector<std::u16string>{u"Stimme", u"zweite"}));
  HostPresetCallbacks().release_list(list);
  EXPECT_EQ(remove(h, "Stimme"), 0);

  // After Close the handle is unknown: write answers -1 and getall answers null.
  link->Close();
  EXPECT_EQ(write(h, "x", "y"), -1);
  EXPECT_EQ(getall(h), nullptr);
}

// Each registration gets its own handle, and a write through one handle is not visible through the
// other.
TEST(PresetExports, HandlesAreDistinct) {
  auto a = PresetStoreLink::Register(std::make_shared<MemoryStore>());
  auto b = PresetStoreLink::Register(std::make_shared<MemoryStore>());
  EXPECT_NE(a->Handle(), b->Handle());
  EXPECT_EQ(go_pmgr_write(a->Handle(), "only-a", "1"), 0);
  EXPECT_EQ(go_pmgr_exists(b->Handle(), "only-a"), -1);
}

}  // namespace
}  // namespace trel::callbacks
