// Sample-format conversion through the exported entries.
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

struct Format {
  int code;
  int bytes;
  bool big;
  bool is_float;
};
const Format kFormats[] = {{1, 2, false, false}, {2, 2, true, false},  {3, 3, false, false},
                           {4, 3, true, false},  {5, 4, false, false}, {6, 4, true, false},
                           {7, 4, false, true},  {8, 4, true, true}};

// Writes integer v as a device sample.
void Put(uint8_t* p, const Format& f, int64_t v) {
  for (int i = 0; i < f.bytes; ++i) {
    // Byte i takes the bits starting at 8*i for little-endian and counts from the top byte down
    // for big-endian. So for 24 bits, v = 1 gives 01 00 00 little-endian and 00 00 01 big-endian.
    int shift = 8 * (f.big ? f.bytes - 1 - i : i);
    // Shifting the unsigned copy keeps negative values well defined: -1 fills every byte with
    // 0xFF, the two's-complement pattern.
    p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift);
  }
}

class Conversion : public testing::TestWithParam<Format> {};

TEST_P(Conversion, RoundTripIsExact) {
  const Library& L = Lib();
  const Format f = GetParam();
  std::vector<float> values;
  // Every value chosen must be exactly representable at the format's resolution, so any loss in
  // either direction shows up as an exact mismatch.
  if (f.is_float) {
    for (int i = -1000; i <= 1000; ++i) values.push_back(static_cast<float>(i) / 777.0f);
    values.push_back(1e-30f);
  } else if (f.bytes == 2) {
    // This covers all 65536 codes. v / 32768 needs at most 16 significant bits, so each float is
    // exact.
    for (int v = -32768; v <= 32767; ++v)
      values.push_back(static_cast<float>(v) / 32768.0f);  // every value
  } else {
    int bits = f.bytes * 8;
    // full is 2^(bits-1), e.g. 8388608 for 24-bit. The 24-bit step 997 visits scattered codes. The
    // 32-bit step is a multiple of 256, so every v fits a float's 24-bit mantissa and v / full
    // stays exact.
    double full = std::ldexp(1.0, bits - 1);
    for (int64_t v = -static_cast<int64_t>(full); v < static_cast<int64_t>(full);
         v += (bits == 24 ? 997 : 65537 * 256))
      values.push_back(static_cast<float>(v / full));
    // Adds a value just under full scale, which the strided loop can skip. It is a multiple of
    // 256, so it stays exact for 32-bit too.
    values.push_back(static_cast<float>((full - 256) / full));
  }
  int64_t n = static_cast<int64_t>(values.size());
  std::vector<uint8_t> device(static_cast<size_t>(n) * f.bytes);
  std::vector<float> back(values.size());
  L.AudioConvertTo(values.data(), device.data(), n, f.code);
  L.AudioConvertFrom(device.data(), back.data(), n, f.code);
  // ASSERT_EQ on floats compares exactly and stops at the first mismatch, naming its index.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(back[i], values[i]) << "index " << i;
}

// Decoding divides by 2^(bits-1). For 16-bit, -32768 reads -1.0, 16384 reads 0.5, and 1 reads
// 1/32768, the smallest step.
TEST_P(Conversion, ReadsFullScaleAsTwoToTheBitsMinusOne) {
  const Library& L = Lib();
  const Format f = GetParam();
  if (f.is_float) GTEST_SKIP();
  int64_t full = int64_t{1} << (f.bytes * 8 - 1);
  std::vector<uint8_t> device(3 * f.bytes);
  Put(&device[0], f, -full);
  Put(&device[f.bytes], f, full / 2);
  Put(&device[2 * f.bytes], f, 1);
  float out[3];
  L.AudioConvertFrom(device.data(), out, 3, f.code);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], static_cast<float>(1.0 / static_cast<double>(full)));
}

TEST_P(Conversion, WayOutRoundsAndClips) {
  const Library& L = Lib();
  const Format f = GetParam();
  if (f.is_float) GTEST_SKIP();
  double full = std::ldexp(1.0, f.bytes * 8 - 1);
  // 1.5 and 1.0 both clip to full - 1 because +full has no code, and -3.0 clips to -full. 0.4 and
  // 0.6 of one step round to the nearest code, giving 0 and 1 rather than truncating both to 0.
  float in[] = {1.5f, -3.0f, 1.0f, static_cast<float>(0.4 / full), static_cast<float>(0.6 / full)};
  std::vector<uint8_t> device(5 * f.bytes);
  L.AudioConvertTo(in, device.data(), 5, f.code);
  std::vector<uint8_t> expect(5 * f.bytes);
  int64_t max = static_cast<int64_t>(full) - 1;
  Put(&expect[0], f, max);
  Put(&expect[f.bytes], f, -static_cast<int64_t>(full));
  Put(&expect[2 * f.bytes], f, max);
  Put(&expect[3 * f.bytes], f, 0);
  Put(&expect[4 * f.bytes], f, 1);
  // Comparing whole byte vectors also checks byte order against Put.
  EXPECT_EQ(device, expect);
}

// Test names come out as code1 to code8, from each parameter's code.
INSTANTIATE_TEST_SUITE_P(AllCodes, Conversion, testing::ValuesIn(kFormats),
                         [](const auto& test) { return "code" + std::to_string(test.param.code); });

TEST(Conversion, FloatBigEndianByteOrder) {
  float one = 1.0f;
  uint8_t out[4];
  // Code 8 is big-endian float. In IEEE 754, 1.0f is 3F 80 00 00, so the leading bytes show
  // most-significant-first order.
  Lib().AudioConvertTo(&one, out, 1, 8);
  EXPECT_EQ(out[0], 0x3F);
  EXPECT_EQ(out[1], 0x80);
  EXPECT_EQ(out[3], 0x00);
}

TEST(Conversion, MonoAndStereo) {
  const Library& L = Lib();
  float stereo[] = {0.2f, 0.4f, -1.0f, 1.0f};
  float mono[2];
  // Interleaved stereo to mono averages each pair: (0.2 + 0.4) / 2 = 0.3 and (-1 + 1) / 2 = 0.
  // Going back to stereo copies the mono sample into both channels.
  L.StereoToMono(stereo, mono, 2);
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[1], 0.0f);
  float back[4];
  L.MonoToStereo(mono, back, 2);
  EXPECT_EQ(back[0], mono[0]);
  EXPECT_EQ(back[1], mono[0]);
  float left[] = {0.5f}, right[] = {0.25f}, m[1], l2[1], r2[1];
  // The planar form averages separate buffers the same way: (0.5 + 0.25) / 2 = 0.375.
  L.StereoToMono_Planar(left, right, m, 1);
  EXPECT_EQ(m[0], 0.375f);
  L.MonoToStereo_Planar(m, l2, r2, 1);
  EXPECT_EQ(l2[0], 0.375f);
  EXPECT_EQ(r2[0], 0.375f);
  // live stereo in 16-bit little-endian: L = 0.5, R = -0.25
  uint8_t device[4] = {0x00, 0x40, 0x00, 0xE0};
  float live[1];
  // Little-endian 00 40 is 16384, or 0.5 of 32768, and 00 E0 is -8192, or -0.25. Their average is
  // 0.125.
  L.AudioMonoFromLiveStereo(device, live, 1, 1);
  EXPECT_EQ(live[0], 0.125f);
  uint8_t out[4];
  float half = 0.5f;
  L.AudioMonoToLiveStereo(&half, out, 1, 1);
  // On the way out, 0.5 becomes 16384, written as 00 40 to both channels.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x40}));
}

TEST(Conversion, ConverterObjects) {
  const Library& L = Lib();
  // Each call changes one argument from the valid set used below: code 9 is outside 1 to 8, then
  // zero channels, a nonzero fourth argument, and mode 7. All must give nullptr.
  EXPECT_EQ(L.GetAudioConverter(9, 2, 4, 0, TREL_CONVERTER_PLANAR), nullptr);
  EXPECT_EQ(L.GetAudioConverter(1, 0, 4, 0, TREL_CONVERTER_PLANAR), nullptr);
  EXPECT_EQ(L.GetAudioConverter(1, 2, 4, 1, TREL_CONVERTER_PLANAR), nullptr);
  EXPECT_EQ(L.GetAudioConverter(1, 2, 4, 0, 7), nullptr);
  // 3 channels x 2 frames of 24-bit big-endian
  trel_converter* planar = L.GetAudioConverter(4, 3, 2, 0, TREL_CONVERTER_PLANAR);
  trel_converter* inter = L.GetAudioConverter(4, 3, 2, 0, TREL_CONVERTER_INTERLEAVED);
  ASSERT_NE(planar, nullptr);
  ASSERT_NE(inter, nullptr);
  const float frames[] = {0.5f,   -0.5f, 0.25f,
                          0.125f, -1.0f, 0.0f};  // interleaved c0 c1 c2, c0 c1 c2
  std::vector<uint8_t> device(18);
  L.AudioConverter_To(inter, frames, device.data());
  float p[6], i[6];
  // Both converters read the same bytes. The interleaved one returns the frames as given; the
  // planar one regroups them by channel: c0 (0.5, 0.125), c1 (-0.5, -1), c2 (0.25, 0).
  L.AudioConverter_From(planar, device.data(), p);
  L.AudioConverter_From(inter, device.data(), i);
  EXPECT_EQ(std::vector<float>(i, i + 6), std::vector<float>(frames, frames + 6));
  EXPECT_EQ(std::vector<float>(p, p + 6),
            (std::vector<float>{0.5f, 0.125f, -0.5f, -1.0f, 0.25f, 0.0f}));
  std::vector<uint8_t> again(18);
  // Encoding the planar floats reproduces the same bytes, so the two layouts differ only on the
  // float side.
  L.AudioConverter_To(planar, p, again.data());
  EXPECT_EQ(again, device);
  L.FreeAudioConverter(planar);
  L.FreeAudioConverter(inter);
}

}  // namespace
}  // namespace engine_test
