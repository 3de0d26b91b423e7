/*
 * Header lookups over the request's and the response's name-value lists, with names compared
 * regardless of letter case, plus a plain-text response builder.
 */
#include "web/http_message.h"

#include <algorithm>
#include <cctype>

namespace trel::web {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, so the byte-wise std::equal never runs past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  // The first matching header wins; an absent header and an empty value both give an empty view,
  // which HasHeader tells apart.
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [key, old] : headers) {
    if (EqualsNoCase(key, name)) {
      // The first match keeps the spelling and place of its name; only its value changes.
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

HttpResponse TextResponse(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

}  // namespace trel::web
