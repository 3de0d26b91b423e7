/*
 * Builds HTTP responses for one in-memory site file. ServeFile sets the validators, an ETag from
 * the CRC and size and Last-Modified from the mtime, and answers 304 when a conditional header
 * matches. It then picks a content type from the extension and chooses between a 416, a single 206
 * range and the whole file. An If-Range whose validator no longer matches cancels the Range
 * header. SetBody leaves HEAD responses without bytes but records their length.
 */
#include "web/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>

namespace trel::web {
namespace {

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// The table is searched linearly with the lower-cased extension, so every key here must be lower
// case to match.
constexpr std::array kTypes{
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".gif", "image/gif"},
    TypeEntry{".htm", "text/html; charset=utf-8"},
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".ico", "image/x-icon"},
    TypeEntry{".jpeg", "image/jpeg"},
    TypeEntry{".jpg", "image/jpeg"},
    TypeEntry{".js", "text/javascript; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".otf", "font/otf"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".xml", "text/xml; charset=utf-8"},
    TypeEntry{".xsl", "text/xsl; charset=utf-8"},
};

// The dot is searched only after the last slash, so "a.d/file" has no extension, ".bashrc" gives
// ".bashrc", and "x.tar.gz" gives ".gz".
std::string_view Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

std::string ETagOf(const SiteFile& file) {
  // The tag is the CRC in eight hex digits and the size in hex, quoted: CRC 1a2b3c4d and 300 bytes
  // give "1a2b3c4d-12c".
  return fmt::format("\"{:08x}-{:x}\"", file.crc, file.bytes.size());
}

// True when a list of entity tags (If-None-Match / If-Range) holds `etag`
// or "*"; weak tags compare by their opaque part.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  // Each pass skips separators, then takes the text up to the next comma as one tag, trimmed of
  // trailing blanks.
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ' ' || list[at] == ',' || list[at] == '\t')) ++at;
    if (at >= list.size()) break;
    // A tag starting with '*' matches any file.
    if (list[at] == '*') return true;
    // Dropping "W/" lets W/"x" match the strong tag "x".
    if (list.substr(at, 2) == "W/") at += 2;
    size_t end = list.find(',', at);
    // With no further comma, the tag runs to the end of the list.
    std::string_view tag = list.substr(at, end == std::string_view::npos ? end : end - at);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == etag) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

enum class RangeKind { kNone, kSingle, kUnsatisfiable };

std::optional<size_t> ParseSize(std::string_view text) {
  // At most 19 digits are accepted, and from_chars must consume the whole text, so "12a", "-5" and
  // "+5" are refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes=a-b", "bytes=a-", "bytes=-n". Anything else, or several ranges,
// is ignored (the whole file is sent).
RangeKind ParseRange(std::string_view header, size_t size, ByteRange& range) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeKind::kNone;
  std::string_view spec = header.substr(kPrefix.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view first_text = spec.substr(0, dash);
  std::string_view last_text = spec.substr(dash + 1);
  // In the suffix form, "bytes=-500" on 1200 bytes gives first 700 and length 500, and
  // "bytes=-5000" gives the whole file as one range.
  if (first_text.empty()) {
    auto suffix = ParseSize(last_text);
    if (!suffix) return RangeKind::kNone;
    // A zero suffix or an empty file overlaps nothing, so the answer is 416.
    if (*suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    size_t n = std::min(*suffix, size);
    range = {size - n, n};
    return RangeKind::kSingle;
  }
  auto first = ParseSize(first_text);
  if (!first) return RangeKind::kNone;
  // last starts at the final byte, and an explicit end past it is clamped: "bytes=100-5000" on
  // 1200 bytes gives 100 to 1199, a length of 1100.
  size_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto parsed = ParseSize(last_text);
    // An end before the start makes the header ignored, not unsatisfiable.
    if (!parsed || *parsed < *first) return RangeKind::kNone;
    last = std::min(*parsed, last);
  }
  // A start at or past the size gets 416; for an empty file, every start does.
  if (*first >= size) return RangeKind::kUnsatisfiable;
  range = {*first, last - *first + 1};
  return RangeKind::kSingle;
}

void SetBody(HttpResponse& response, const HttpRequest& request, std::string_view bytes) {
  if (request.method == "HEAD") {
    // HEAD keeps no bytes and records only how many a GET would send.
    response.head_only = true;
    response.head_length = bytes.size();
  } else {
    response.body.assign(bytes);
  }
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  // The extension is copied so it can be lower-cased: "X.PNG" finds ".png".
  std::string ext(Extension(name));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kTypes) {
    if (entry.extension == ext) return entry.type;
  }
  return "application/octet-stream";
}

std::string HttpDate(time_t t) {
  std::tm tm{};
  // gmtime_r converts to UTC, which matches the literal GMT in the format.
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

time_t ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  // strptime needs a NUL-terminated string, hence the copy; checking *end makes any text after the
  // date a failure.
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC, the inverse of HttpDate, so a round trip returns the same
  // second.
  return timegm(&tm);
}

HttpResponse ServeFile(const HttpRequest& request, std::string_view name, const SiteFile& file) {
  HttpResponse response;
  const std::string etag = ETagOf(file);
  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("ETag", etag);
  response.SetHeader("Last-Modified", HttpDate(file.mtime));
  response.SetHeader("X-Content-Type-Options", "nosniff");

  // If-None-Match wins over If-Modified-Since.
  std::string_view none_match = request.Header("If-None-Match");
  bool not_modified = false;
  if (!none_match.empty()) {
    not_modified = EtagListMatches(none_match, etag);
  } else if (std::string_view since = request.Header("If-Modified-Since"); !since.empty()) {
    time_t t = ParseHttpDate(since);
    // An unparsable date (-1) never matches. Otherwise, a file whose mtime is at or before the
    // given second counts as unmodified.
    not_modified = t >= 0 && file.mtime <= t;
  }
  // A 304 carries the validators set above but no content type or body.
  if (not_modified) {
    response.status = 304;
    return response;
  }

  response.SetHeader("Content-Type", std::string(ContentTypeFor(name)));
  const size_t size = file.bytes.size();
  std::string_view range_header = request.Header("Range");
  if (std::string_view if_range = request.Header("If-Range"); !if_range.empty()) {
    // A quoted If-Range must equal the ETag exactly; any other value is parsed as a date and must
    // equal the mtime.
    bool current =
        if_range.front() == '"' ? if_range == etag : ParseHttpDate(if_range) == file.mtime;
    // A stale validator drops the range, so the whole current file is sent.
    if (!current) range_header = {};
  }
  ByteRange range;
  // An absent Range header skips parsing.
  switch (range_header.empty() ? RangeKind::kNone : ParseRange(range_header, size, range)) {
    case RangeKind::kUnsatisfiable:
      response = TextResponse(416, "invalid range: failed to overlap");
      response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return response;
    case RangeKind::kSingle:
      response.status = 206;
      // The ends are inclusive: first 700 and length 500 of 1200 give "bytes 700-1199/1200".
      response.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.first,
                                                      range.first + range.length - 1, size));
      SetBody(response, request, std::string_view(file.bytes).substr(range.first, range.length));
      return response;
    case RangeKind::kNone:
      break;
  }
  // This is reached with no Range header, an ignored one, or a stale If-Range.
  SetBody(response, request, file.bytes);
  return response;
}

}  // namespace trel::web
