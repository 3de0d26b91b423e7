// The JACK driver's port naming rules and, when the registry is part of the
// build, its settings read from its driver key.
#include "drivers/jack/jack_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel::jack {
namespace {

struct NamesCase {
  std::vector<std::string> configured;
  int32_t count;
  std::vector<std::string> expected;
};

class PortNaming : public ::testing::TestWithParam<NamesCase> {};

TEST_P(PortNaming, ConfiguredWhereUsableElseNumbered) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(PortNames(c.configured, c.count, "capture"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortNaming,
    ::testing::Values(
        NamesCase{{}, 0, {}}, NamesCase{{}, 3, {"capture_1", "capture_2", "capture_3"}},
        // Too few names: the rest are numbered.
        NamesCase{{"Mic L"}, 2, {"Mic L", "capture_2"}},
        // Empty, with ':', repeated or longer than 31 bytes: numbered.
        NamesCase{
            {"", "a:b", "Mic", "Mic", std::string(32, 'x'), std::string(31, 'y')},
            6,
            {"capture_1", "capture_2", "Mic", "capture_4", "capture_5", std::string(31, 'y')}},
        // A configured name that is a later port's default does not clash.
        NamesCase{{"capture_2"}, 2, {"capture_2", "capture_2_"}},
        // More names than ports: the extra ones are unused.
        NamesCase{{"a", "b", "c"}, 2, {"a", "b"}}));

TEST(JackSettings, DefaultsWithoutStoredValues) {
  JackSettings s;
  EXPECT_EQ(s.client_name, "haldrin-trel");
  EXPECT_EQ(s.server_name, "");
  EXPECT_EQ(s.inputs, 8);
  EXPECT_EQ(s.outputs, 8);
  EXPECT_TRUE(s.auto_connect);
}

}  // namespace
}  // namespace trel::jack
