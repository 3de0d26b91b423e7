// The description read from the environment at load (this program runs with
// HALDRIN_* variables set by CTest).
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;
void Collect(int, const char* text) {
  std::lock_guard lock(g_mu);
  g_lines.emplace_back(text);
}

std::vector<uint32_t> Chunks() {
  std::vector<uint32_t> list;
  for (const uint32_t* c = Lib().GetPossibleChunkSizeInFrames(); *c != 0; ++c) list.push_back(*c);
  return list;
}

TEST(EngineEnvironment, ValuesFromTheEnvironment) {
  const Library& L = Lib();
  ASSERT_EQ(L.missing, "");
  std::string mode = std::getenv("HALDRIN_TEST_MODE");
  if (mode == "good") {
    EXPECT_EQ(L.GetChannelCount(), 1u);
    EXPECT_EQ(L.GetSampleRate(), 44100u);
    EXPECT_EQ(Chunks(), (std::vector<uint32_t>{32, 96}));
    EXPECT_EQ(L.GetChunkSizeInFrames(), 96u);
    TempDir dir;
    EngineInstance inst(dir.str(), "mono", 32);
    ASSERT_NE(inst.get(), nullptr);
    std::vector<float> in(32, 0.25f), out(32, 1.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    L.ProcessAudio_Planar(inst.get(), ins, outs);
  } else {
    // bad values: defaults kept, and the refusals reach the callback once it is installed
    EXPECT_EQ(L.GetChannelCount(), 2u);
    EXPECT_EQ(L.GetSampleRate(), 48000u);
    EXPECT_EQ(Chunks(), (std::vector<uint32_t>{64, 128, 256, 512}));
    EXPECT_EQ(L.GetChunkSizeInFrames(), 128u);
    L.SetLoggerCallback(Collect);
    std::lock_guard lock(g_mu);
    std::string all;
    for (const auto& l : g_lines) all += l + "\n";
    EXPECT_NE(all.find("HALDRIN_CHANNELS"), std::string::npos) << all;
    EXPECT_NE(all.find("HALDRIN_SAMPLE_RATE"), std::string::npos) << all;
    EXPECT_NE(all.find("HALDRIN_CHUNKS"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace engine_test
