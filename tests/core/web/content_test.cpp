/*
 * Checks the web content helpers against fixed inputs. ServeContent turns a request's method,
 * Range and conditional headers, plus a size, an entity tag and an optional modification time,
 * into a status, a byte window, a body flag and headers. The other tests cover HTTP date parsing
 * and formatting, Content-Disposition quoting, content sniffing, percent decoding, query lookup,
 * URL path cleaning, the extension table and the FNV-1 hex digest. Each table case passes its name
 * to the failure message, so one bad case does not hide the others.
 */
#include "core/web/content.h"

#include <gtest/gtest.h>

#include "core/web/mime.h"

namespace ferncask::core::web {
namespace {

// Returns the value of the first header whose name equals key exactly, or an empty string when
// there is none. An absent Content-Range therefore compares equal to a case whose expectation is
// empty.
std::string Header(const ContentAnswer& a, std::string_view key) {
  for (const auto& [k, v] : a.headers) {
    if (k == key) return v;
  }
  return "";
}

// Each case runs against content of 1000 bytes with the entity tag below and no modification time.
TEST(ServeContent, RangesAndConditions) {
  struct Case {
    std::string name;
    ContentRequest request;
    int status;
    // offset and length are only compared for 200 and 206 answers.
    uint64_t offset, length;
    std::string contentRange;
  };
  // A quoted strong tag. The cases use it bare, inside a list and with a weak prefix, and
  // If-None-Match still matches.
  const std::string etag = "\"0123456789abcdef\"";
  const std::vector<Case> cases = {
      {"plain", {.method = "GET"}, 200, 0, 1000, ""},
      {"first 100", {.method = "GET", .range = "bytes=0-99"}, 206, 0, 100, "bytes 0-99/1000"},
      {"suffix", {.method = "GET", .range = "bytes=-10"}, 206, 990, 10, "bytes 990-999/1000"},
      {"open end", {.method = "GET", .range = "bytes=995-"}, 206, 995, 5, "bytes 995-999/1000"},
      {"end past size", {.method = "GET", .range = "bytes=900-5000"}, 206, 900, 100, "bytes 900-999/1000"},
      {"beyond size", {.method = "GET", .range = "bytes=1000-1001"}, 416, 0, 0, "bytes */1000"},
      {"malformed", {.method = "GET", .range = "bytes=9-1"}, 416, 0, 0, "bytes */1000"},
      {"other unit", {.method = "GET", .range = "items=0-1"}, 416, 0, 0, "bytes */1000"},
      {"several ranges give all", {.method = "GET", .range = "bytes=0-1,5-6"}, 200, 0, 1000, ""},
      {"if-none-match", {.method = "GET", .ifNoneMatch = etag}, 304, 0, 0, ""},
      {"if-none-match weak and listed", {.method = "GET", .ifNoneMatch = "\"x\", W/" + etag}, 304, 0, 0, ""},
      {"if-none-match other", {.method = "GET", .ifNoneMatch = "\"x\""}, 200, 0, 1000, ""},
      {"if-none-match on POST", {.method = "POST", .ifNoneMatch = etag}, 412, 0, 0, ""},
      {"if-match fails", {.method = "GET", .ifMatch = "\"x\""}, 412, 0, 0, ""},
      {"if-range stale drops range", {.method = "GET", .ifRange = "\"x\"", .range = "bytes=0-9"}, 200, 0, 1000, ""},
      {"if-range current keeps range", {.method = "GET", .ifRange = etag, .range = "bytes=0-9"}, 206, 0, 10, "bytes 0-9/1000"},
  };
  for (const Case& c : cases) {
    // With no modification time, only the entity tag decides the conditional headers here.
    ContentAnswer a = ServeContent(c.request, 1000, etag, std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Other statuses only have to send no body; their offset and length are not compared.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.offset, c.offset) << c.name;
      EXPECT_EQ(a.length, c.length) << c.name;
      EXPECT_TRUE(a.sendBody) << c.name;
    } else {
      EXPECT_FALSE(a.sendBody) << c.name;
    }
    // This is checked for every case, so only 206 and 416 may carry Content-Range.
    EXPECT_EQ(Header(a, "Content-Range"), c.contentRange) << c.name;
  }
}

TEST(ServeContent, ModificationTime) {
  // A whole-second Unix time; the Last-Modified text below is this same instant. The conditional
  // dates that follow sit exactly on it or one second to either side.
  const std::time_t modified = 1700000000;
  ContentAnswer a = ServeContent({.method = "GET"}, 10, "", modified);
  EXPECT_EQ(Header(a, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // If-Modified-Since equal to the modification time answers 304; one second earlier answers 200.
  EXPECT_EQ(ServeContent({.method = "GET", .ifModifiedSince = "Tue, 14 Nov 2023 22:13:20 GMT"}, 10, "", modified).status, 304);
  EXPECT_EQ(ServeContent({.method = "GET", .ifModifiedSince = "Tue, 14 Nov 2023 22:13:19 GMT"}, 10, "", modified).status, 200);
  // The content changed after the If-Unmodified-Since date, so the precondition fails with 412.
  EXPECT_EQ(ServeContent({.method = "GET", .ifUnmodifiedSince = "Tue, 14 Nov 2023 22:13:19 GMT"}, 10, "", modified).status, 412);
  // A date in If-Range keeps the range only when it is the content's time exactly.
  EXPECT_EQ(ServeContent({.method = "GET", .ifRange = "Tue, 14 Nov 2023 22:13:20 GMT", .range = "bytes=0-1"}, 10, "", modified).status, 206);
  // One second later is not an exact match, so the range is dropped and the whole content is
  // served.
  EXPECT_EQ(ServeContent({.method = "GET", .ifRange = "Tue, 14 Nov 2023 22:13:21 GMT", .range = "bytes=0-1"}, 10, "", modified).status, 200);
  // HEAD answers like GET without a body; an empty file ignores a range.
  ContentAnswer head = ServeContent({.method = "HEAD"}, 10, "", modified);
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.sendBody);
  EXPECT_EQ(head.length, 10u);
  // Zero-length content ignores the range and answers 200 rather than 416.
  EXPECT_EQ(ServeContent({.method = "GET", .range = "bytes=0-5"}, 0, "", modified).status, 200);
}

// The three accepted date forms must all parse to the same instant.
TEST(HttpDate, ParsesTheThreeForms) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    // Comparing with an optional makes a parse failure show up as nullopt in the message.
    EXPECT_EQ(ParseHttpDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  // Text that is not a date gives nullopt, not zero.
  EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
  // HttpDate writes only the first of the three forms.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Double quotes and backslashes are escaped inside the quoted filename. Each CR, LF or non-ASCII
// byte becomes '_' there, and in these cases a filename* parameter is added only where such a byte
// was replaced. That parameter carries the raw bytes percent-encoded as UTF-8.
TEST(ContentDisposition, QuotesAndEscapesPeerChosenNames) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"clip.mkv", "inline; filename=\"clip.mkv\""},
      {"a\"b\\c.txt", "inline; filename=\"a\\\"b\\\\c.txt\""},
      {"x\r\nSet-Cookie: y=1", "inline; filename=\"x__Set-Cookie: y=1\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y%3D1"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "inline; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
}

TEST(Sniff, CommonSignatures) {
  auto sniff = [](std::string_view s) {
    // Wraps the text's bytes as an unsigned byte span without copying them.
    return SniffContentType({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(sniff("\x89PNG\r\n\x1a\n...."), "image/png");
  // Leading spaces are skipped before the HTML tag is recognised.
  EXPECT_EQ(sniff("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniff("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(sniff("just words\n"), "text/plain; charset=utf-8");
  // The explicit length keeps the NUL bytes; a view built from the literal alone would end at the
  // first NUL.
  EXPECT_EQ(sniff(std::string_view("\x00\x01\x02\x03", 4)), "application/octet-stream");
  // Empty input is reported as plain text.
  EXPECT_EQ(sniff(""), "text/plain; charset=utf-8");
}

TEST(Url, DecodingQueryAndCleaning) {
  EXPECT_EQ(*PercentDecode("a%3Fb", false), "a?b");
  // With false as the second argument, '+' stays a literal plus.
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  // A truncated escape and a non-hex escape both return an empty optional.
  EXPECT_FALSE(PercentDecode("a%3", false));
  EXPECT_FALSE(PercentDecode("a%zz", false));
  // QueryValue decodes '+' as a space and %21, and takes the first of the repeated keys.
  EXPECT_EQ(QueryValue("x=1&filename=my+clip%21.mkv&filename=second", "filename"), "my clip!.mkv");
  EXPECT_EQ(QueryValue("x=1", "filename"), "");
  // Dot segments and doubled slashes are resolved; a trailing slash and the root survive.
  EXPECT_EQ(CleanUrlPath("/a/../b"), "/b");
  EXPECT_EQ(CleanUrlPath("//main.js"), "/main.js");
  EXPECT_EQ(CleanUrlPath("/downloads/"), "/downloads/");
  EXPECT_EQ(CleanUrlPath("/"), "/");
}

TEST(Mime, TableWithAdditions) {
  // Registers the extra types before any lookup relies on them.
  moreMime();
  EXPECT_EQ(TypeByExtension(".mkv"), "video/matroska");
  // Extension lookup ignores case.
  EXPECT_EQ(TypeByExtension(".WOFF2"), "font/woff2");
  EXPECT_EQ(TypeByExtension(".md"), "text/markdown; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  // Only the text from the last dot of the last path segment counts; a dot in a directory name
  // gives no extension.
  EXPECT_EQ(Extension("clip.final.mkv"), ".mkv");
  EXPECT_EQ(Extension("dir.d/clip"), "");
  EXPECT_EQ(Extension("clip"), "");
}

TEST(Fnv1, KnownValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Fnv1Hex(abc), "d8dcca186bafadcb");
  // Empty input returns the hash's starting value unchanged, since no byte is folded in.
  EXPECT_EQ(Fnv1Hex({}), "cbf29ce484222325");
}

}  // namespace
}  // namespace ferncask::core::web
