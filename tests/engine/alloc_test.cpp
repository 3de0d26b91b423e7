// Counts heap allocations made on the audio thread: malloc and friends are
// interposed by this program (and seen by the dlopened library), counting
// only while the calling thread is inside the real-time entries.
#include <atomic>
#include <thread>

#include "allocation_counter.h"
#include "engine/engine_library.h"

namespace allocations = trel::testing::allocations;

namespace engine_test {
namespace {

using nlohmann::json;

TEST(EngineAllocations, CountingSeesTheLibrarysAllocations) {
  TempDir dir;
  EngineInstance inst(dir.str(), "count");
  allocations::Take();
  allocations::CountThisThread(true);
  char* answer = Lib().ProcessJson(nullptr, "{}", nullptr);  // strdup inside the library
  allocations::CountThisThread(false);
  Lib().FreeJsonAnswer(answer);
  EXPECT_GT(allocations::Count(), 0);
  allocations::Take();
  allocations::CountThisThread(true);
  inst.Send({{"get", {{"vu", nullptr}}}});  // operator new inside the library
  allocations::CountThisThread(false);
  EXPECT_GT(allocations::Count(), 5);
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
      a.Send({{"set",
               {{"settings",
                 {{"general", {{"mute", mute = !mute}}},
                  {"limiter", {{"ceiling", mute ? -3 : -1}}}}}}}});
      a.Send({{"get", {{"vu", nullptr}}}});
    }
  });
  allocations::Take();
  for (int chunk = 0; chunk < 3000; ++chunk) {
    for (int i = 0; i < 128; ++i)
      l[i] = r[i] = static_cast<float>((chunk * 128 + i) % 97) / 97.0f - 0.5f;
    allocations::CountThisThread(true);
    L.ProcessAudio_Planar(a.get(), ins, outs);
    L.ProcessAudio_Planar(b.get(), ins, outs);
    L.ProcessAudio(a.get(), nullptr, nullptr);
    L.AudioConvertTo(l.data(), ol.data(), 128, 3);
    L.AudioConvertFrom(ol.data(), r.data(), 128, 3);
    allocations::CountThisThread(false);
  }
  stop = true;
  control.join();
  EXPECT_EQ(allocations::Count(), 0);
  L.FreeBus(bus);
}

}  // namespace
}  // namespace engine_test
