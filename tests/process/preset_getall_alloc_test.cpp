// go_pmgr_getall when memory runs out: each allocation of the call is made
// to fail in turn, and whichever fails, the call answers null and leaves no
// block allocated. Interposes malloc (plain builds only).
#include <gtest/gtest.h>

#include <cstddef>

#include "memory_preset_store.h"
#include "process/callbacks/preset_store.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void __libc_free(void*);
}

namespace {

// On the calling thread while armed: the blocks allocated and not yet freed,
// and the index (from 0) of the allocation that fails.
thread_local bool t_armed = false;
thread_local long t_live = 0;
thread_local long t_allocations = 0;
thread_local long t_fail_at = -1;

bool FailsNow() { return t_armed && t_allocations++ == t_fail_at; }

void Arm(long fail_at) {
  t_live = 0;
  t_allocations = 0;
  t_fail_at = fail_at;
  t_armed = true;
}

// The blocks still allocated since Arm.
long Disarm() {
  t_armed = false;
  return t_live;
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  if (FailsNow()) return nullptr;
  void* p = __libc_malloc(n);
  if (t_armed && p != nullptr) ++t_live;
  return p;
}
void* calloc(size_t n, size_t m) {
  if (FailsNow()) return nullptr;
  void* p = __libc_calloc(n, m);
  if (t_armed && p != nullptr) ++t_live;
  return p;
}
void free(void* p) {
  if (t_armed && p != nullptr) --t_live;
  __libc_free(p);
}
}

namespace trel::callbacks {
namespace {

TEST(PresetGetAll, AnyFailedAllocationLeavesNothingAllocated) {
  auto store = std::make_shared<testing::MemoryStore>();
  // Names longer than a short-string buffer, so each conversion allocates.
  for (const char* name :
       {"première voix du soir", "deuxième voix du soir", "troisième voix du soir"}) {
    ASSERT_TRUE(store->Write(name, "{}"));
  }
  auto link = PresetStoreLink::Register(store);
  long fail_at = 0;
  for (;; ++fail_at) {
    ASSERT_LT(fail_at, 1000) << "the call never succeeded";
    Arm(fail_at);
    char16_t** list = go_pmgr_getall(link->Handle());
    bool failed = list == nullptr;
    if (!failed) HostPresetCallbacks().release_list(list);
    EXPECT_EQ(Disarm(), 0) << "blocks left when allocation " << fail_at << " failed";
    if (!failed) break;
  }
  // The list and three copies at least came before success.
  EXPECT_GE(fail_at, 4);
}

}  // namespace
}  // namespace trel::callbacks
