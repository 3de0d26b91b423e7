// The window's parts that need no window: typed calls decoded from the
// page's argument arrays and settled by their results, the page scripts'
// literals, and the hand-over that never makes its giver wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/hand_over.h"
#include "ui/webview/page_scripts.h"
#include "ui/webview/typed_binding.h"

namespace trel::ui {
namespace {

using Json = nlohmann::json;

// The status case fails with this sentinel, and the page receives its text, "refused", as the
// rejection value.
inline constexpr Sentinel kRefused{"refused"};

struct Point {
  int x = 0;
  std::string label;
};
// at() throws when a key is missing or has the wrong type; CallTyped passes that library message
// on as the error, so a string "x" yields text containing "type must be number".
void from_json(const BindJson& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("label").get_to(p.label);
}
// The optional case settles with this object form, {"x":3,"label":"p"}, not with a bare value.
void to_json(BindJson& j, const Point& p) { j = BindJson{{"x", p.x}, {"label", p.label}}; }

// Parses the outcome's text so that results compare as JSON values; status 0 settles the page's
// promise and -1 rejects it with a string.
template <typename F>
std::pair<int, Json> Call(F fn, const std::string& args) {
  Outcome o = CallTyped(fn, args);
  return {o.status, Json::parse(o.json)};
}

TEST(TypedCall, ArgumentsDecodeAndResultsSettle) {
  int runs = 0;
  // The second parameter is unsigned, so -2 fails with the range message; 3000000000 fails for the
  // int parameter instead.
  auto add = [&](int a, uint32_t b) {
    ++runs;
    return a + static_cast<int>(b);
  };
  auto status = [](const std::string& s) -> Status {
    if (s == "no") return Fail(kRefused);
    return Ok();
  };
  // A failed Result rejects with the error's text, while a value is written as a JSON array.
  auto result = [](bool give) -> Result<std::vector<std::string>> {
    if (!give) return Fail(Error("none to give"));
    return std::vector<std::string>{"a", "b"};
  };
  auto optional = [](bool some) {
    return some ? std::optional<Point>(Point{3, "p"}) : std::nullopt;
  };
  auto point = [](const Point& p) { return p.label + std::to_string(p.x); };
  auto nothing = [] {};
  // RestArgs takes every argument after the first, so three extras give "x:3", but an empty array
  // still lacks the required first argument and mismatches.
  auto rest = [](const std::string& first, const RestArgs& others) {
    return first + ":" + std::to_string(others.values.size());
  };
  // A lone 0xff byte is not valid UTF-8, so writing this result as JSON fails.
  auto bad_text = [] { return std::string("\xff"); };

  struct Case {
    std::pair<int, Json> got;
    int status;
    Json value;
  } cases[] = {
      {Call(add, "[40, 2]"), 0, 42},
      {Call(add, "[40]"), -1, "function arguments mismatch"},
      {Call(add, "[40, 2, 1]"), -1, "function arguments mismatch"},
      {Call(add, "[\"40\", 2]"), -1, "cannot decode string \"40\" into an integer"},
      {Call(add, "[true, 2]"), -1, "cannot decode boolean true into an integer"},
      {Call(add, "[4.5, 2]"), -1, "cannot decode number 4.5 into an integer"},
      {Call(add, "[1, -2]"), -1, "cannot decode number -2 into an integer of this range"},
      {Call(add, "[3000000000, 2]"), -1,
       "cannot decode number 3000000000 into an integer of this range"},
      {Call(add, "{}"), -1, "function arguments mismatch"},
      {Call(status, "[\"yes\"]"), 0, nullptr},
      {Call(status, "[\"no\"]"), -1, "refused"},
      {Call(status, "[7]"), -1, "cannot decode number 7 into string"},
      {Call(result, "[true]"), 0, Json({"a", "b"})},
      {Call(result, "[false]"), -1, "none to give"},
      {Call(result, "[1]"), -1, "cannot decode number 1 into bool"},
      {Call(optional, "[true]"), 0, Json({{"x", 3}, {"label", "p"}})},
      {Call(optional, "[false]"), 0, nullptr},
      {Call(point, R"([{"x": 5, "label": "q"}])"), 0, "q5"},
      {Call(nothing, "[]"), 0, nullptr},
      {Call(nothing, "[null]"), -1, "function arguments mismatch"},
      {Call(rest, "[\"x\"]"), 0, "x:0"},
      {Call(rest, "[\"x\", 1, [2], {\"3\": 4}]"), 0, "x:3"},
      {Call(rest, "[]"), -1, "function arguments mismatch"},
  };
  // The index is printed so that a failure names its case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got.first, cases[i].status) << i;
    EXPECT_EQ(cases[i].got.second, cases[i].value) << i;
  }
  // A mismatch or a decoding failure never runs the function.
  EXPECT_EQ(runs, 1);

  // A decoder's own message, and a value that cannot be written as JSON.
  auto [point_status, point_error] = Call(point, R"([{"x": "5", "label": "q"}])");
  EXPECT_EQ(point_status, -1);
  EXPECT_NE(point_error.get<std::string>().find("type must be number"), std::string::npos)
      << point_error;
  // The function runs and returns, but its value cannot be encoded, so the call rejects instead of
  // settling.
  Outcome bad = CallTyped(bad_text, "[]");
  EXPECT_EQ(bad.status, -1);
  EXPECT_NE(Json::parse(bad.json).get<std::string>().find("invalid UTF-8"), std::string::npos)
      << bad.json;
}

TEST(PageScripts, TextsBecomeLiteralsTrimmedOfSpace) {
  // Spaces, tabs and line ends are trimmed from both ends only; the inner newline and the 0x01
  // byte are escaped inside the literal.
  EXPECT_EQ(PageCallWithText("Error", " \t a \"b\" \\ c\nd\x01 \r\n"),
            R"(document.Error("a \"b\" \\ c\nd\u0001");)");
  EXPECT_EQ(PageCallWithText("ErrorStartDevice", "x<br>y"),
            R"(document.ErrorStartDevice("x<br>y");)");
  // In page calls an invalid byte becomes U+FFFD, while ServerWebStatusScript below returns
  // nullopt for the same kind of input.
  EXPECT_EQ(PageCallWithText("Error", "bad \xff byte"),
            "document.Error(\"bad \xef\xbf\xbd byte\");");
  EXPECT_EQ(ServerWebStatusScript("on \"x\"", false),
            R"(document.ServerWebStatus({"Message":"on \"x\"","IsError":false});)");
  EXPECT_EQ(ServerWebStatusScript("\xff", true), std::nullopt);
}

// A worker passes offers to the Rendezvous; Offered counts every Offer call and Delivered counts
// only values that were received.
TEST(HandOver, TheGiverNeverWaitsAndTheNewestValueWins) {
  sync::Rendezvous<std::string> target;
  sync::HandOver<std::string> hand_over(target);

  hand_over.Offer("a");  // nobody receives yet: Offer returned all the same
  EXPECT_EQ(target.ReceiveFor(std::chrono::seconds(30)), "a");

  // "b" is taken by the worker and waits in the target, so the next two offers can only queue
  // behind it.
  hand_over.Offer("b");
  while (!target.Offered()) std::this_thread::yield();  // the worker waits with "b"
  hand_over.Offer("c");
  hand_over.Offer("d");  // replaces "c", which never reached the receiver
  // Trace: "a", "b" and "d" are delivered, giving 3, while four offers were made; "c" was
  // overwritten before delivery.
  EXPECT_EQ(target.ReceiveFor(std::chrono::seconds(30)), "b");
  EXPECT_EQ(target.ReceiveFor(std::chrono::seconds(30)), "d");
  while (hand_over.Delivered() < 3) std::this_thread::yield();
  EXPECT_EQ(hand_over.Offered(), 4U);

  // Closing withdraws a value that waits and ends the worker.
  hand_over.Offer("e");
  while (!target.Offered()) std::this_thread::yield();
  // Closing takes back the waiting "e", so Delivered stays at 3.
  hand_over.Close();
  EXPECT_FALSE(target.Offered());
  EXPECT_EQ(hand_over.Delivered(), 3U);
  // An offer after Close is still counted, making 5, but nothing reaches the target, and a second
  // Close has no further effect.
  hand_over.Offer("f");
  hand_over.Close();
  EXPECT_EQ(hand_over.Offered(), 5U);
  EXPECT_FALSE(target.Offered());
}

}  // namespace
}  // namespace trel::ui
