// The vector paths of the sample-format conversion (SSE2, and AVX2 where the
// processor has it) give bit for bit what the scalar loops give, in both
// directions, for every format, at every length and alignment, with NaNs,
// infinities, values beyond full scale and rounding ties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "convert/convert.h"
#include "convert/convert_simd.h"

namespace haldrin::convert {
namespace {

using simd::Path;

std::vector<float> Samples() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {nan,    -nan,    inf,         -inf,         0.0f,      -0.0f,
                          1.0f,   -1.0f,   1.5f,        -1.5f,        3e38f,     -3e38f,
                          1e-40f, -1e-40f, 0.99999994f, -0.99999994f, 1.0000001f};
  for (double full : {32768.0, 8388608.0, 2147483648.0}) {
    for (double tie : {0.5, 1.5, 2.5, -0.5, -2.5, full - 0.5, -full - 0.5, full - 1.0, -full}) {
      v.push_back(static_cast<float>(tie / full));
    }
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<float> near_full(-1.2f, 1.2f);
  for (int i = 0; i < 3000; ++i) v.push_back(near_full(random));
  for (int i = 0; i < 1000; ++i) {
    const uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, 4);
    v.push_back(f);
  }
  return v;
}

std::vector<uint8_t> Bytes(size_t n) {
  std::mt19937 random(11);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

class ConvertPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!simd::SetPathForTesting(GetParam())) GTEST_SKIP() << "no AVX2 on this processor";
  }
  void TearDown() override {
    simd::SetPathForTesting(Path::kAvx2) || simd::SetPathForTesting(Path::kSse2);
  }
};

// Runs `convert` on the path under test and on the scalar loops, for every
// format, offset and length, and compares the output bytes.
template <typename Convert>
void ExpectSameAsScalar(Path path, size_t out_bytes_per_frame_max, Convert convert) {
  const std::vector<size_t> lengths = {0,  1,  2,  3,   4,   5,   7,   8,   9,  11,
                                       15, 16, 17, 23,  24,  25,  31,  32,  33, 47,
                                       63, 64, 65, 100, 255, 256, 257, 4000};
  for (int format = 1; format <= 8; ++format) {
    for (size_t offset : {0u, 1u, 3u}) {
      for (size_t n : lengths) {
        std::vector<uint8_t> expected(out_bytes_per_frame_max * (n + 8) + 64, 0xA5);
        std::vector<uint8_t> actual(expected);
        ASSERT_TRUE(simd::SetPathForTesting(Path::kScalar));
        convert(format, offset, n, expected.data());
        ASSERT_TRUE(simd::SetPathForTesting(path));
        convert(format, offset, n, actual.data());
        ASSERT_EQ(expected, actual) << "format " << format << " offset " << offset << " n " << n;
      }
    }
  }
}

TEST_P(ConvertPaths, FloatToDeviceMatchesTheScalarLoops) {
  const std::vector<float> samples = Samples();
  ExpectSameAsScalar(GetParam(), 4, [&](int format, size_t offset, size_t n, uint8_t* out) {
    ToDevice(samples.data() + offset, out + offset, static_cast<int64_t>(n), format);
  });
}

TEST_P(ConvertPaths, DeviceToFloatMatchesTheScalarLoops) {
  const std::vector<uint8_t> device = Bytes(4 * 4100);
  ExpectSameAsScalar(GetParam(), 4, [&](int format, size_t offset, size_t n, uint8_t* out) {
    FromDevice(device.data() + offset, reinterpret_cast<float*>(out) + offset,
               static_cast<int64_t>(n), format);
  });
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertPaths, ::testing::Values(Path::kSse2, Path::kAvx2),
                         [](const ::testing::TestParamInfo<Path>& param) {
                           return param.param == Path::kSse2 ? "Sse2" : "Avx2";
                         });

}  // namespace
}  // namespace haldrin::convert
