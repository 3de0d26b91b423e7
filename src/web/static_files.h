// Serving one in-memory file the way browsers expect: content type from the
// extension, a strong ETag and Last-Modified, conditional requests
// (If-None-Match, If-Modified-Since, If-Range) and single byte ranges.
// Several ranges in one request are answered with the whole file.
// Thread contract: any thread; reads only.
#pragma once

#include <string_view>

#include "web/http_message.h"
#include "web/site_store.h"

namespace trel::web {

// "text/css; charset=utf-8" for "x.css"; "application/octet-stream" when
// the extension (any letter case) is not known.
std::string_view ContentTypeFor(std::string_view name);

// GET or HEAD of `file` stored as `name`.
HttpResponse ServeFile(const HttpRequest& request, std::string_view name, const SiteFile& file);

// HTTP date ("Thu, 01 Jan 2026 00:00:00 GMT"); parsing returns -1 on error.
std::string HttpDate(time_t t);
time_t ParseHttpDate(std::string_view text);

}  // namespace trel::web
