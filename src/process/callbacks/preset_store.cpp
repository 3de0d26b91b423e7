/*
 * Lets the processing library reach host preset stores through opaque handles. Register puts a
 * store in a process-wide map under a new integer handle, and the library later passes that handle
 * back as the "user" argument of each callback. The callbacks turn UTF-16 names into UTF-8 and
 * call the matching go_pmgr_* export. Each export looks the handle up, calls the store, and copies
 * the result into malloc'd memory that the library frees through the release callbacks.
 */
#include "process/callbacks/preset_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/utf.h"

namespace trel::callbacks {
namespace {

// Handles start at 1 and only grow, so null never names a store and a closed handle is not issued
// again; a stale handle simply finds nothing.
struct Registry {
  std::mutex mutex;
  uintptr_t next = 1;
  std::map<uintptr_t, std::shared_ptr<PresetManager>> stores;
};

Registry& GetRegistry() {
  // Function-local static initialization is thread-safe, so the first caller from any thread
  // builds the registry exactly once.
  static Registry* registry = new Registry();  // library threads may call until exit
  return *registry;
}

// Returns a copy of the shared_ptr taken under the lock, so the store stays alive for the whole
// call even if Close erases it at the same moment.
std::shared_ptr<PresetManager> Lookup(void* handle) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.stores.find(reinterpret_cast<uintptr_t>(handle));
  return it == r.stores.end() ? nullptr : it->second;
}

// A null pointer from the library reads as an empty name or content rather than crashing the
// conversion.
std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string Narrow(const char16_t* text) {
  return text == nullptr ? std::string() : Utf16ToUtf8({text, Utf16Length(text)});
}

// Maps the Status to the export convention: 0 on success, -1 on failure.
int Code(const Status& status) { return status ? 0 : -1; }

// The C callbacks of the table: UTF-16 names in, the exports behind.
char* CallbackRead(const char16_t* name, void* user) {
  // The temporary UTF-8 string lives until the end of the full expression, so its c_str() stays
  // valid for the whole export call.
  return go_pmgr_read(user, Narrow(name).c_str());
}
void CallbackReleaseText(char* text) { std::free(text); }
int CallbackWrite(const char16_t* name, const char* content, void* user) {
  return go_pmgr_write(user, Narrow(name).c_str(), content);
}
int CallbackExists(const char16_t* name, void* user) {
  return go_pmgr_exists(user, Narrow(name).c_str());
}
char16_t** CallbackGetAll(void* user) { return go_pmgr_getall(user); }
// Frees each name up to the first null slot, then the array itself; a null list is ignored.
void CallbackReleaseList(char16_t** list) {
  if (list == nullptr) return;
  for (char16_t** entry = list; *entry != nullptr; ++entry) std::free(*entry);
  std::free(list);
}
// Owns a get-all list while it is filled: the names copied so far and the
// list are released together unless the list is handed out.
struct ReleaseList {
  void operator()(char16_t** list) const { CallbackReleaseList(list); }
};
using OwnedList = std::unique_ptr<char16_t*, ReleaseList>;

int CallbackRemove(const char16_t* name, void* user) {
  return go_pmgr_remove(user, Narrow(name).c_str());
}
int CallbackRename(const char16_t* old_name, const char16_t* new_name, void* user) {
  return go_pmgr_rename(user, Narrow(old_name).c_str(), Narrow(new_name).c_str());
}

}  // namespace

// The registry takes its own reference to the store, so the caller may drop theirs while the link
// is open.
std::unique_ptr<PresetStoreLink> PresetStoreLink::Register(std::shared_ptr<PresetManager> store) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  uintptr_t handle = r.next++;
  r.stores[handle] = std::move(store);
  return std::unique_ptr<PresetStoreLink>(new PresetStoreLink(reinterpret_cast<void*>(handle)));
}

// Erasing drops only the registry's reference: calls already inside a store keep their copy.
// Clearing handle_ makes a second Close, or the destructor after one, do nothing.
void PresetStoreLink::Close() {
  if (handle_ == nullptr) return;
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.stores.erase(reinterpret_cast<uintptr_t>(handle_));
  handle_ = nullptr;
}

const PresetCallbacks& HostPresetCallbacks() {
  // The order must match the field order of PresetCallbacks, because this is aggregate
  // initialization.
  static const PresetCallbacks callbacks{
      &CallbackRead,   &CallbackReleaseText, &CallbackWrite,  &CallbackExists,
      &CallbackGetAll, &CallbackReleaseList, &CallbackRemove, &CallbackRename};
  return callbacks;
}

}  // namespace trel::callbacks

using trel::callbacks::Lookup;

// Exceptions never leave these functions: a failing store (or memory
// exhaustion) becomes the failure result.
#define TREL_EXPORT extern "C" __attribute__((visibility("default")))

TREL_EXPORT char* go_pmgr_read(void* handle, const char* name) try {
  auto store = Lookup(handle);
  // An unknown handle, a failed Read and an out-of-memory copy all give the same null.
  if (!store) return nullptr;
  auto content = store->Read(trel::callbacks::Text(name));
  if (!content) return nullptr;
  char* copy = static_cast<char*>(std::malloc(content->size() + 1));
  if (copy == nullptr) return nullptr;
  // Copies size()+1 bytes so the terminating NUL travels with the content.
  std::memcpy(copy, content->c_str(), content->size() + 1);
  return copy;
} catch (...) {
  return nullptr;
}

TREL_EXPORT int go_pmgr_write(void* handle, const char* name, const char* content) try {
  auto store = Lookup(handle);
  if (!store) return -1;
  return trel::callbacks::Code(
      store->Write(trel::callbacks::Text(name), trel::callbacks::Text(content)));
} catch (...) {
  return -1;
}

TREL_EXPORT int go_pmgr_exists(void* handle, const char* name) try {
  auto store = Lookup(handle);
  if (!store) return -1;
  // Not existing and an unknown handle both give -1, so a caller cannot tell them apart.
  return store->Exists(trel::callbacks::Text(name)) ? 0 : -1;
} catch (...) {
  return -1;
}

TREL_EXPORT int go_pmgr_remove(void* handle, const char* name) try {
  auto store = Lookup(handle);
  if (!store) return -1;
  return trel::callbacks::Code(store->Remove(trel::callbacks::Text(name)));
} catch (...) {
  return -1;
}

TREL_EXPORT int go_pmgr_rename(void* handle, const char* old_name, const char* new_name) try {
  auto store = Lookup(handle);
  if (!store) return -1;
  return trel::callbacks::Code(
      store->Rename(trel::callbacks::Text(old_name), trel::callbacks::Text(new_name)));
} catch (...) {
  return -1;
}

TREL_EXPORT char16_t** go_pmgr_getall(void* handle) try {
  auto store = Lookup(handle);
  if (!store) return nullptr;
  std::vector<std::string> names = store->GetAll();
  // Zeroed slots: the list always ends after the last name copied, so a
  // failure part way (a conversion or a copy out of memory) releases
  // exactly what was made.
  trel::callbacks::OwnedList list(
      static_cast<char16_t**>(std::calloc(names.size() + 1, sizeof(char16_t*))));
  // With no names, calloc(1) gives a single null slot, which is a valid empty list and differs
  // from the null that means failure.
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string wide = trel::Utf8ToUtf16(names[i]);
    auto* copy = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    // For example, with three names and the third malloc failing, slots 0 and 1 hold copies and
    // slot 2 is still null, so OwnedList frees the two names and the array.
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    list.get()[i] = copy;
  }
  // Ownership passes to the library, which must give the list back through release_list.
  return list.release();
} catch (...) {
  return nullptr;
}
