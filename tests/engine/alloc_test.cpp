// Counts heap allocations made on the audio thread: malloc and friends are
// interposed by this program (and seen by the dlopened library), counting
// only while the calling thread is inside the real-time entries.
#include <atomic>
#include <thread>

#include "engine/engine_library.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
void Count() {
  if (t_counting) g_allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  Count();
  *p = __libc_memalign(a, n);
  return *p == nullptr ? 12 : 0;
}
void* aligned_alloc(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
}

namespace engine_test {
namespace {

using nlohmann::json;

TEST(EngineAllocations, CountingSeesTheLibrarysAllocations) {
  TempDir dir;
  EngineInstance inst(dir.str(), "count");
  g_allocations = 0;
  t_counting = true;
  char* answer = Lib().ProcessJson(nullptr, "{}", nullptr);  // strdup inside the library
  t_counting = false;
  Lib().FreeJsonAnswer(answer);
  EXPECT_GT(g_allocations.load(), 0);
  g_allocations = 0;
  t_counting = true;
  inst.Send({{"get", {{"vu", nullptr}}}});  // operator new inside the library
  t_counting = false;
  EXPECT_GT(g_allocations.load(), 5);
}

TEST(EngineAllocations, ProcessAudioPlanarNeverAllocates) {
  const Library& L = Lib();
  TempDir dir;
  trel_bus* bus = L.NewBus();
  EngineInstance a(dir.str(), "a", 128, bus), b(dir.str(), "b", 128, bus);
  for (auto* inst : {&a, &b}) inst->Send({{"set", {{"settings", {{"dominate", {{"on", true}}}}}}}});
  std::vector<float> l(128), r(128), ol(128), orr(128);
  const float* ins[] = {l.data(), r.data()};
  float* outs[] = {ol.data(), orr.data()};
  std::atomic<bool> stop{false};
  // the control side keeps changing settings and reading meters meanwhile
  std::thread control([&] {
    bool mute = false;
    while (!stop) {
      a.Send({{"set", {{"settings", {{"general", {{"mute", mute = !mute}}}, {"limiter", {{"ceiling", mute ? -3 : -1}}}}}}}});
      a.Send({{"get", {{"vu", nullptr}}}});
    }
  });
  g_allocations = 0;
  for (int chunk = 0; chunk < 3000; ++chunk) {
    for (int i = 0; i < 128; ++i) l[i] = r[i] = static_cast<float>((chunk * 128 + i) % 97) / 97.0f - 0.5f;
    t_counting = true;
    L.ProcessAudio_Planar(a.get(), ins, outs);
    L.ProcessAudio_Planar(b.get(), ins, outs);
    L.ProcessAudio(a.get(), nullptr, nullptr);
    L.AudioConvertTo(l.data(), ol.data(), 128, 3);
    L.AudioConvertFrom(ol.data(), r.data(), 128, 3);
    t_counting = false;
  }
  stop = true;
  control.join();
  EXPECT_EQ(g_allocations.load(), 0);
  L.FreeBus(bus);
}

}  // namespace
}  // namespace engine_test
