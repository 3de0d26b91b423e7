/*
 * Replaces the malloc family and three blocking lock calls for the whole program. Each replacement
 * bumps an atomic counter when the calling thread's flags say so, then forwards to the real
 * function. Allocations count when this thread has opted in, or when every-thread counting is on
 * and the thread is not exempt. Locks count only on threads that opted in.
 */
#include "allocation_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's internal allocator entries, called directly so counting needs no symbol lookup inside an
// allocation.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace trel::testing::allocations {
namespace {

std::atomic<bool> g_every_thread{false};
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_locks{0};
thread_local bool t_exempt = false;
thread_local bool t_this_thread = false;
thread_local bool t_locks = false;

// Example: an exempt thread with CountThisThread(true) still counts, because the per-thread flag
// is checked first.
inline bool Counted() {
  return t_this_thread || (!t_exempt && g_every_thread.load(std::memory_order_relaxed));
}

inline void Note() {
  if (Counted()) g_count.fetch_add(1, std::memory_order_relaxed);
}

inline void NoteLock() {
  if (t_locks) g_locks.fetch_add(1, std::memory_order_relaxed);
}

template <typename Fn>
Fn Next(const char* name) {
  // Finds the next definition after this one in search order, which is the real lock function.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void CountEveryThread(bool on) { g_every_thread.store(on); }
void ExemptThisThread() { t_exempt = true; }
void CountThisThread(bool on) { t_this_thread = on; }
int64_t Count() { return g_count.load(); }
// Reads and zeroes in one atomic step, so no allocation between the two is lost.
int64_t Take() { return g_count.exchange(0); }
void CountLocksOnThisThread(bool on) { t_locks = on; }
int64_t LockCount() { return g_locks.load(); }

}  // namespace trel::testing::allocations

using trel::testing::allocations::Next;
using trel::testing::allocations::Note;
using trel::testing::allocations::NoteLock;

extern "C" {
void* malloc(size_t n) {
  Note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Note();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Note();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Note();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  Note();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  Note();
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : ENOMEM;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  // Looked up on the first call and kept in a function-local static for later calls.
  static Fn next = Next<Fn>("pthread_mutex_lock");
  NoteLock();
  return next(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  using Fn = int (*)(pthread_rwlock_t*);
  static Fn next = Next<Fn>("pthread_rwlock_rdlock");
  NoteLock();
  return next(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  using Fn = int (*)(pthread_rwlock_t*);
  static Fn next = Next<Fn>("pthread_rwlock_wrlock");
  NoteLock();
  return next(l);
}
}
