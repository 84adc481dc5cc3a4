#pragma once
// The HTTP logic of serving content, free of any HTTP library: conditional requests, byte
// ranges, dates, content sniffing, Content-Disposition and URL pieces. The server applies the
// decisions to its responses.

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace ferncask::core::web {

// The request headers that decide how content is answered (empty when absent).
struct ContentRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string ifMatch;
  std::string ifUnmodifiedSince;
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  std::string ifRange;
  std::string range;
};

// What to answer: the status, extra headers, and which bytes of the content form the body.
struct ContentAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool sendBody = true;     // false for HEAD and for answers without content
  bool contentType = true;  // false when Content-Type must not be sent (304, 412, 416)
};

// Decides the answer for content of `size` bytes with entity tag `etag` (quoted, may be empty)
// and modification time `modified` (none: no Last-Modified). One range gives 206; several
// ranges are answered with the whole content.
ContentAnswer ServeContent(const ContentRequest& request, uint64_t size, std::string_view etag,
                           std::optional<std::time_t> modified);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT"; parsing also takes the RFC 850 and asctime forms.
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The media type of content from its first bytes (at most 512 are looked at).
std::string SniffContentType(std::span<const uint8_t> head);

// A Content-Disposition value for a file name chosen by someone else: "inline", an ASCII
// fallback filename="..." with quotes and backslashes escaped and control or non-ASCII
// characters replaced by "_", and filename*=UTF-8''... when the name is not plain ASCII.
std::string ContentDisposition(std::string_view filename);

// %XX decoding; '+' means a blank when `plusIsSpace` (query strings). Fails on a bad escape.
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

// The value of the first query parameter named `key`, decoded ("" when absent or malformed).
std::string QueryValue(std::string_view query, std::string_view key);

// A URL path with repeated "/", "." and ".." removed; keeps a trailing "/" (as routers do).
std::string CleanUrlPath(std::string_view path);

// 64-bit FNV-1 of the bytes as 16 lower-case hexadecimal digits.
std::string Fnv1Hex(std::span<const uint8_t> bytes);

}  // namespace ferncask::core::web
