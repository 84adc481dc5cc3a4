/*
 * Decides how HTTP content is answered, without any HTTP library. ServeContent checks If-Match or
 * If-Unmodified-Since, then If-None-Match or If-Modified-Since, then If-Range, and finally parses
 * Range, returning a ContentAnswer that the server applies. ScanETag, CheckList and ParseRange do
 * the header parsing for it. The other functions are independent helpers: HTTP date formatting and
 * parsing, media type sniffing, Content-Disposition, percent decoding and query lookup, URL path
 * cleaning, and FNV-1 hashing. Nothing keeps state between calls.
 */
#include "core/web/content.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "core/datadir/datadir.h"

namespace ferncask::core::web {
namespace {

// kNone means the header was absent, so the date-based fallback applies; kFalse means it was
// present and nothing matched.
enum class Cond { kNone, kTrue, kFalse };

// Only spaces and tabs are trimmed, the optional white space of HTTP headers.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsGetOrHead(const ContentRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// Splits an entity tag off the front of `s` ("W/" prefix allowed). Returns the tag (with its
// quotes and any "W/") and the rest, or an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // After an optional "W/", at least two characters must remain and the first must be a quote; for
  // example, `W/"a"` gives start 2.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Allowed tag characters are 0x21, 0x23 to 0x7E and bytes from 0x80 up. A space, a control
    // byte or DEL makes the whole tag invalid.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return {{}, {}};
  }
  return {{}, {}};
}

// Equal strings starting with a quote means neither is weak, which is what strong comparison
// needs.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
// Weak comparison ignores "W/" on both sides, so `W/"x"` matches `"x"`.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides on each tag; "*" matches any content.
template <class Match>
Cond CheckList(std::string_view header, Match match) {
  // An empty header gives kNone so ServeContent can fall back to the date header.
  if (header.empty()) return Cond::kNone;
  std::string_view rest = header;
  for (;;) {
    rest = Trim(rest);
    if (rest.empty()) break;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    // A "*" reached at any point matches, even after earlier tags failed.
    if (rest.front() == '*') return Cond::kTrue;
    auto [tag, after] = ScanETag(rest);
    // A malformed tag ends the walk; unless an earlier tag matched, the result is kFalse, not
    // kNone.
    if (tag.empty()) break;
    if (match(tag)) return Cond::kTrue;
    rest = after;
  }
  return Cond::kFalse;
}

// Only digits are accepted, so from_chars never sees a sign; an overflowing value returns an error
// and the parse fails.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

// Byte ranges of a Range header: an error for a malformed header, "no overlap" when every
// range starts beyond the content.
Result<std::vector<Range>> ParseRange(std::string_view s, int64_t size) {
  // With size 100: "bytes=-30" gives start 70 and length 30; "bytes=90-" gives 90 and 10;
  // "bytes=50-200" clamps last to 99, giving length 50; "bytes=100-" does not overlap.
  const Error invalid("invalid range");
  if (!s.starts_with("bytes=")) return invalid;
  s.remove_prefix(6);
  std::vector<Range> ranges;
  bool noOverlap = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // Empty items, as in "0-1,,2-3", are skipped.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view start = Trim(ra.substr(0, dash)), end = Trim(ra.substr(dash + 1));
      Range r;
      if (start.empty()) {
        int64_t n = 0;
        if (end.empty() || end[0] == '-' || !ParseInt(end, n)) return invalid;
        n = std::min(n, size);
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t first = 0;
        if (!ParseInt(start, first)) return invalid;
        // A range starting past the end is dropped and only remembered, so other ranges in the
        // list still count.
        if (first >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          continue;
        }
        r.start = first;
        if (end.empty()) {
          r.length = size - first;
        } else {
          int64_t last = 0;
          if (!ParseInt(end, last) || first > last) return invalid;
          last = std::min(last, size - 1);
          r.length = last - first + 1;
        }
      }
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
  }
  // The no-overlap error arises only when every range started past the end; its text is matched in
  // ServeContent.
  if (noOverlap && ranges.empty()) return Error("invalid range: failed to overlap");
  return ranges;
}

}  // namespace

ContentAnswer ServeContent(const ContentRequest& request, uint64_t size, std::string_view etag,
                           std::optional<std::time_t> modified) {
  ContentAnswer answer;
  // A HEAD request gets the same status and headers but no body.
  answer.sendBody = request.method != "HEAD";
  // Last-Modified is added first so the 304 path can take it out again.
  if (modified) answer.headers.emplace_back("Last-Modified", HttpDate(*modified));

  // fail keeps the headers gathered so far but drops the body, the Content-Type and the length.
  auto fail = [&](int status) {
    answer.status = status;
    answer.sendBody = false;
    answer.contentType = false;
    answer.length = 0;
    return answer;
  };

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond c = CheckList(request.ifMatch, [&](std::string_view t) { return StrongMatch(t, etag); });
  // If-Unmodified-Since is consulted only when If-Match is absent and a modification time is
  // known. An unparsable date leaves kNone, so the request passes.
  if (c == Cond::kNone && !request.ifUnmodifiedSince.empty() && modified) {
    if (auto t = ParseHttpDate(request.ifUnmodifiedSince)) c = *modified <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kFalse) return fail(412);

  Cond none = CheckList(request.ifNoneMatch, [&](std::string_view t) { return WeakMatch(t, etag); });
  bool notModified = false;
  if (none == Cond::kTrue) {
    // A matching If-None-Match gives 412 for methods other than GET and HEAD, and 304 for those
    // two.
    if (!IsGetOrHead(request)) return fail(412);
    notModified = true;
  } else if (none == Cond::kNone && IsGetOrHead(request) && !request.ifModifiedSince.empty() && modified) {
    if (auto t = ParseHttpDate(request.ifModifiedSince); t && *modified <= *t) notModified = true;
  }
  if (notModified) {
    // A 304 names the validator it matched and nothing about a body.
    if (!etag.empty()) {
      std::erase_if(answer.headers, [](const auto& h) { return h.first == "Last-Modified"; });
    }
    return fail(304);
  }

  std::string_view rangeHeader = request.range;
  // If-Range with a tag needs a strong match, and with a date needs exactly the modification time.
  // When it fails, Range is ignored and the whole content is answered with 200.
  if (!rangeHeader.empty() && IsGetOrHead(request) && !request.ifRange.empty()) {
    auto [tag, rest] = ScanETag(request.ifRange);
    bool keep = false;
    if (!tag.empty()) {
      keep = StrongMatch(tag, etag);
    } else if (modified) {
      auto t = ParseHttpDate(request.ifRange);
      keep = t && *t == *modified;
    }
    if (!keep) rangeHeader = {};
  }

  // Accept-Ranges goes on every answer that does not fail from here on.
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.offset = 0;
  answer.length = size;
  if (!rangeHeader.empty()) {
    Result<std::vector<Range>> ranges = ParseRange(rangeHeader, int64_t(size));
    if (!ranges) {
      // An empty file ignores ranges: some clients send one with every request.
      if (size != 0 || ranges.error().text() != "invalid range: failed to overlap") {
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return fail(416);
      }
    } else {
      int64_t sum = 0;
      for (const Range& r : *ranges) sum += r.length;
      // One range is answered with its bytes; several (or more bytes than the content has,
      // a sign of overlapping ranges) with the whole content, which HTTP allows.
      if (ranges->size() == 1 && sum <= int64_t(size)) {
        const Range& r = ranges->front();
        answer.status = 206;
        answer.offset = uint64_t(r.start);
        answer.length = uint64_t(r.length);
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                         std::to_string(r.start + r.length - 1) +
                                                         "/" + std::to_string(size));
      }
    }
  }
  return answer;
}

// gmtime_r gives UTC. The day and month names come from strftime, which gives English names in the
// C locale, and the 64-byte buffer holds the fixed-width result.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string s(Trim(text));
  // IMF-fixdate, RFC 850 and asctime; the C locale's names are the English ones HTTP uses.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // A format counts only if it consumes the whole trimmed text; timegm reads the fields as UTC.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

std::string SniffContentType(std::span<const uint8_t> head) {
  // Only the first 512 bytes are examined.
  if (head.size() > 512) head = head.first(512);
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return head.size() >= at + sig.size() &&
           std::memcmp(head.data() + at, sig.data(), sig.size()) == 0;
  };
  // Markup is recognised after leading white space, case-insensitively, as browsers do.
  size_t ws = 0;
  while (ws < head.size() && std::strchr("\t\n\x0c\r ", head[ws]) != nullptr && head[ws] != 0) ++ws;
  auto startsTag = [&](std::string_view tag) {
    // A tag must be followed by a space or '>', so "<B" does not match "<BODY", and at least one
    // byte must follow the tag.
    if (head.size() < ws + tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
      if (std::toupper(head[ws + i]) != tag[i]) return false;
    }
    uint8_t after = head[ws + tag.size()];
    return after == ' ' || after == '>';
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                               "<BODY", "<BR", "<P", "<!--"}) {
    if (startsTag(tag)) return "text/html; charset=utf-8";
  }
  // "<?xml" is matched case-sensitively and needs no byte after it.
  if (head.size() >= ws + 5 && std::memcmp(head.data() + ws, "<?xml", 5) == 0) {
    return "text/xml; charset=utf-8";
  }

  struct Sig {
    std::string_view bytes;
    size_t at;
    const char* type;
  };
  using namespace std::string_view_literals;
  // Entries are tried in order and the first match wins.
  const Sig sigs[] = {
      {"%PDF-"sv, 0, "application/pdf"},
      {"%!PS-Adobe-"sv, 0, "application/postscript"},
      {"\xfe\xff"sv, 0, "text/plain; charset=utf-16be"},
      {"\xff\xfe"sv, 0, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf"sv, 0, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, 0, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, 0, "image/x-icon"},
      {"BM"sv, 0, "image/bmp"},
      {"GIF87a"sv, 0, "image/gif"},
      {"GIF89a"sv, 0, "image/gif"},
      {"\x89PNG\x0d\x0a\x1a\x0a"sv, 0, "image/png"},
      {"\xff\xd8\xff"sv, 0, "image/jpeg"},
      {"WEBPVP"sv, 8, "image/webp"},
      {"ID3"sv, 0, "audio/mpeg"},
      {"OggS\x00"sv, 0, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, 0, "audio/midi"},
      {"ftyp"sv, 4, "video/mp4"},
      {"\x1a\x45\xdf\xa3"sv, 0, "video/webm"},
      {"wOFF"sv, 0, "font/woff"},
      {"wOF2"sv, 0, "font/woff2"},
      {"OTTO"sv, 0, "font/otf"},
      {"\x00\x01\x00\x00\x00"sv, 0, "font/ttf"},
      {"PK\x03\x04"sv, 0, "application/zip"},
      {"\x1f\x8b\x08"sv, 0, "application/x-gzip"},
      {"Rar!\x1a\x07\x00"sv, 0, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"sv, 0, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6d"sv, 0, "application/wasm"},
  };
  // RIFF and FORM containers are identified by their type at offset 8 before the table is tried.
  if (starts("RIFF") && starts("WAVE", 8)) return "audio/wave";
  if (starts("RIFF") && starts("AVI ", 8)) return "video/avi";
  if (starts("FORM") && starts("AIFF", 8)) return "audio/aiff";
  for (const Sig& sig : sigs) {
    if (starts(sig.bytes, sig.at)) {
      // The entry at offset 8 counts only inside a RIFF container; the offset-4 entry has no such
      // check.
      if (sig.at == 8 && !starts("RIFF")) continue;
      return sig.type;
    }
  }
  // Tab, LF, FF, CR and ESC are allowed, while every other byte below 0x20 marks binary. Empty
  // input ends as plain text.
  for (uint8_t b : head) {
    bool binary = b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// `a"b.txt` gives filename="a\"b.txt" with no filename*. A two-byte UTF-8 character becomes "__"
// in the fallback and adds filename*.
std::string ContentDisposition(std::string_view filename) {
  std::string fallback;
  bool plain = true;
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      // Control characters could end the header; bytes of non-ASCII characters go to filename*.
      plain = false;
      fallback += '_';
    } else if (c == '"' || c == '\\') {
      fallback += '\\';
      fallback += char(c);
    } else {
      fallback += char(c);
    }
  }
  std::string value = "inline; filename=\"" + fallback + "\"";
  if (!plain) {
    // RFC 5987 encoding of the exact name: only attr-chars stay as they are.
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : filename) {
      // The check for 0 keeps strchr from matching its own terminator.
      if (std::isalnum(c) || (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr)) {
        encoded += char(c);
        continue;
      }
      encoded += '%';
      // Every other byte becomes %XX in upper-case hex; a space, for example, becomes %20.
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
    value += "; filename*=UTF-8''" + encoded;
  }
  return value;
}

Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two characters after it, so "%4" at the end fails while "%41" decodes.
      if (i + 2 >= text.size()) return Error("invalid URL escape");
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error("invalid URL escape");
      // The decoded byte may be any value, NUL included.
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs containing ';' are skipped, and so are keys or values that fail to decode, so the search
// goes on to later pairs. A key without '=' gives "", which a caller cannot tell from an absent
// key.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    Result<std::string> k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    Result<std::string> v = PercentDecode(pair.substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return "";
}

std::string CleanUrlPath(std::string_view path) {
  std::string p(path);
  // A path without a leading slash gets one before cleaning.
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  std::string clean = datadir::Clean(p);
  // A trailing slash that the input had is added back unless the result is just "/".
  if (p.size() > 1 && p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string Fnv1Hex(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) {
    // Multiplying before the XOR is the FNV-1 order; FNV-1a does the XOR first.
    h *= 0x100000001b3ULL;
    h ^= b;
  }
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled from the last position, giving big-endian hex padded with leading zeros to
  // 16 characters.
  for (int i = 15; i >= 0; --i, h >>= 4) out[size_t(i)] = hex[h & 15];
  return out;
}

}  // namespace ferncask::core::web
