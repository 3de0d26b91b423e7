// Access rights: text form, parsing with the consistency rules, JSON.
#include "config/perm/access.h"

#include <gtest/gtest.h>

namespace trel::perm {
namespace {

// Each case parses a text and checks the printed form after the consistency rules. For example,
// "s" also gains w, v and x and prints "xvws". Any text containing "-" prints only "-". Letters
// outside the set, such as "q", "a" and "X", are dropped, and repeats count once.
TEST(Access, ParsingAppliesTheRules) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"s", "xvws"}, {"w", "xvw"},      {"x", "x"},       {"S", "SAxvwsp"}, {"A", "Axvwsp"},
      {"A-", "-"},   {"SAxvwsp-", "-"}, {"vxq", "xv"},    {"", ""},         {"p", "p"},
      {"v", "v"},    {"pvx", "xvp"},    {"ssss", "xvws"}, {"a", ""},        {"X", ""},
  };
  for (const auto& c : cases) {
    Access access;
    access.UnmarshalText(c.text);
    EXPECT_EQ(access.String(), c.printed) << "parsing " << c.text;
    EXPECT_EQ(access.MarshalText(), c.printed);
  }
}

// UnmarshalText starts again from no rights instead of adding to the current ones, so the rights
// implied by the earlier "S" are gone.
TEST(Access, ParsingReplacesEveryRight) {
  Access access;
  access.UnmarshalText("S");
  access.UnmarshalText("v");
  EXPECT_EQ(access.String(), "v");
}

// ChangeAccess copies the rights exactly as given, and String prints them without adding implied
// rights. The implied rights appear only through Sanitize, which works on a copy, or
// CheckConsistency, which changes the object in place.
TEST(Access, PrintingAppliesNoRules) {
  Access only_save;
  only_save.SavePreset = true;
  Access access;
  access.ChangeAccess(only_save);
  EXPECT_EQ(access.String(), "s");
  Access sanitized = access.Sanitize();
  EXPECT_EQ(access.String(), "s");  // Sanitize leaves the original alone
  EXPECT_EQ(sanitized.String(), "xvws");
  access.CheckConsistency();
  EXPECT_EQ(access.String(), "xvws");
}

TEST(Access, EveryRightPrintsInFieldOrder) {
  // The aggregate initialiser sets the seven rights in field order with Inactive false, and the
  // printed letters follow that same order.
  Access all{true, true, true, true, true, true, true, false};
  EXPECT_EQ(all.String(), "SAxvwsp");
  all.Inactive = true;
  EXPECT_EQ(all.String(), "SAxvwsp-");
  // With Inactive set, CheckConsistency clears every other right.
  all.CheckConsistency();
  EXPECT_EQ(all, (Access{.Inactive = true}));
}

TEST(Access, ChangeAccessDoesNotApplyRules) {
  Access access;
  access.UnmarshalText("S");
  Access inactive_admin{.Admin = true, .Inactive = true};
  // ChangeAccess replaces the parsed rights but does not clear Admin under Inactive, so both
  // letters print.
  access.ChangeAccess(inactive_admin);
  EXPECT_EQ(access.String(), "A-");
}

// Both json flavours write the printed text as a JSON string. Reading applies the same rules as
// UnmarshalText, also for a value nested inside an object.
TEST(Access, JsonIsTheTextForm) {
  Access admin;
  admin.UnmarshalText("A");
  EXPECT_EQ(nlohmann::json(admin).dump(), "\"Axvwsp\"");
  EXPECT_EQ(nlohmann::ordered_json(admin).dump(), "\"Axvwsp\"");
  auto parsed = nlohmann::json::parse("\"w\"").get<Access>();
  EXPECT_EQ(parsed.String(), "xvw");
  auto object = nlohmann::json::parse(R"({"rights":"s"})");
  EXPECT_EQ(object["rights"].get<Access>().String(), "xvws");
}

}  // namespace
}  // namespace trel::perm
