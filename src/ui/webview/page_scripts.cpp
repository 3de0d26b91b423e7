/*
 * Builds, as plain strings, the JavaScript statements the host runs to call the page's functions.
 * Texts are trimmed and then dumped as JSON with invalid UTF-8 replaced, so each one arrives as a
 * single string literal, while JSON given to GlobalCallWithJson goes in unchanged.
 * ServerWebStatusScript dumps with the default throwing handler instead, and turns a failure into
 * a logged none.
 */
#include "ui/webview/page_scripts.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace trel::ui {
namespace {

using Json = nlohmann::ordered_json;

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " ab\n", first is 1 and the last non-space index is 2, so the length is 2 and the result
  // is "ab"; text that is all white space gives empty.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The text, trimmed, as one double-quoted script string.
std::string TextLiteral(std::string_view text) {
  return Json(std::string(TrimSpace(text))).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string PageCallWithText(std::string_view function, std::string_view text) {
  return "document." + std::string(function) + "(" + TextLiteral(text) + ");";
}

std::string AddLogScript(int level, std::string_view message) {
  return "document.AddLog(" + std::to_string(level) + "," + TextLiteral(message) + ");";
}

std::string GlobalCallWithJson(std::string_view function, std::string_view json) {
  return std::string(function) + "(" + std::string(json) + ");";
}

std::optional<std::string> ServerWebStatusScript(std::string_view message, bool is_error) {
  std::string status;
  try {
    status = Json{{"Message", std::string(message)}, {"IsError", is_error}}.dump();
  } catch (const Json::exception&) {
    log::Level(log::kError, "{}", R"({"Error":"Error while marshall JSON"})");
    return std::nullopt;
  }
  return "document.ServerWebStatus(" + status + ");";
}

}  // namespace trel::ui
