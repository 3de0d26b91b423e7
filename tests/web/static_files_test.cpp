/*
 * Exercises ServeFile and ContentTypeFor on one in-memory ten-byte file. The validators come from
 * its crc, size and mtime, and the tests cover whole-file GET and HEAD, conditional requests and
 * single byte ranges. Each case requests /d.txt with the given headers and checks the status, body
 * and headers of the response.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>

namespace trel::web {
namespace {

// The ETag is the crc and the size in hex: crc abcdef01 with 10 bytes gives "abcdef01-a". The
// mtime sets Last-Modified.
SiteFile Digits() {
  SiteFile file;
  file.bytes = "0123456789";
  file.crc = 0xabcdef01;
  file.mtime = 1767225600;  // 2026-01-01 00:00:00 UTC
  return file;
}

HttpResponse Fetch(std::vector<std::pair<std::string, std::string>> headers,
                   std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = "/d.txt";
  request.headers = std::move(headers);
  return ServeFile(request, "static/d.txt", Digits());
}

TEST(StaticFiles, ContentTypeFromTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a/b.css", "text/css; charset=utf-8"},
      {"x.JS", "text/javascript; charset=utf-8"},
      {"i.png", "image/png"},
      {"f.woff2", "font/woff2"},
      {"c.xml", "text/xml; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.v1/noext", "application/octet-stream"},
      {"p.HTML", "text/html; charset=utf-8"},
  };
  // The extension match ignores case (x.JS, p.HTML). Only the last path component counts, so the
  // dot in dir.v1 gives no type and the default octet-stream is used.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

TEST(StaticFiles, WholeFileWithValidators) {
  auto r = Fetch({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.Header("ETag"), "\"abcdef01-a\"");
  EXPECT_EQ(r.Header("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");

  // HEAD keeps the status and headers but leaves the body empty. It reports the 10 bytes a GET
  // would send in head_length.
  auto head = Fetch({}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.head_length, 10u);
}

TEST(StaticFiles, ConditionalRequests) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", "\"abcdef01-a\""}}, 304},
      {{{"If-None-Match", "\"other\", W/\"abcdef01-a\""}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200},
      {{{"If-Modified-Since", "garbage"}}, 200},
      // If-None-Match decides when both are present.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}},
       200},
  };
  // An If-None-Match list matches when any entry equals the ETag, weak or strong, or when it is *.
  // An If-Modified-Since equal to the mtime gives 304, while one second earlier or an unparsable
  // date gives 200.
  for (const auto& c : cases) {
    auto r = Fetch(c.headers);
    // The first header's value labels a failing case in the output.
    EXPECT_EQ(r.status, c.status) << c.headers.front().second;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(StaticFiles, SingleRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=-0", 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=x-1", 200, "0123456789", ""},
      {"bytes=99999999999999999999-", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = Fetch({{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
  }
  // A range with a stale If-Range gets the whole file.
  EXPECT_EQ(Fetch({{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}).status, 200);
  // An If-Range that equals the current ETag lets the range through as 206.
  EXPECT_EQ(Fetch({{"Range", "bytes=0-1"}, {"If-Range", "\"abcdef01-a\""}}).status, 206);
}

}  // namespace
}  // namespace trel::web
