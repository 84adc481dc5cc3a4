/*
 * Checks the logging module in two ways: the pure formatting functions (value quoting, Quote,
 * record layout), and the writing path through a fixture that sends the shared output to a string
 * stream. A written line is a local date and time, then the level, the message, preset attributes
 * and per-call attributes as key=value pairs. Output and level are settings for the whole process,
 * so the fixture sets both before each test and restores them after it, and no test sees another's
 * settings.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

namespace ferncask::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // Capturing starts before any test body logs, and the level is set here so every test starts
  // from the same threshold whatever order the tests run in.
  void SetUp() override {
    SetOutput(out_);
    SetLevel(Level::kInfo);
  }
  void TearDown() override {
    // The default output comes back before out_ is destroyed with the fixture, so later logging
    // does not write into that stream.
    ResetOutput();
    SetLevel(Level::kInfo);
  }

  // The written lines without their date and time; fails on a line without them.
  std::vector<std::string> Records() {
    // The stamp is nineteen characters (year/month/day hour:minute:second) and a space, and group
    // 1 holds the rest: a stamp, a space and "INFO x" yields "INFO x".
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> records;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
      // When the match fails, m is empty, so the whole line is kept and shows up in the comparison
      // next to the failed expectation.
      records.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return records;
  }

  std::ostringstream out_;
};

TEST(LogFormat, ValueQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Each case pairs a raw value with its written form: empty values, spaces, '=', quotes, control
  // or non-printable characters and invalid UTF-8 are quoted and escaped, while a lone backslash
  // and printable UTF-8 stay bare.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\slash)"},  // a backslash alone needs no quotes
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},      // printable UTF-8 stays as it is
      {"bad\xff", R"("bad\xff")"},         // invalid UTF-8 is escaped
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // a no-break space is not printable
      {"a\\ \"", R"("a\\ \"")"},
  };
  // The raw value is streamed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.written) << c.value;
}

// Unlike FormatValue, Quote adds the surrounding quotes even to "abc"; control characters with a
// short escape use it, and the other control bytes become \x pairs.
TEST(LogFormat, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), R"("abc")");
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(Quote("\x01\x1f"), R"("\x01\x1f")");
  EXPECT_EQ(Quote("\"\\"), R"("\"\\")");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");  // emoji kept
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");        // encoded surrogate
  EXPECT_EQ(Quote("\xc0\xaf"), R"("\xc0\xaf")");                // overlong form
}

TEST(LogFormat, RecordLayout) {
  // FormatRecord takes level, message, preset attributes and call attributes in that order; an
  // empty message is dropped together with its space, as the ERROR case shows.
  EXPECT_EQ(FormatRecord(Level::kInfo, "version 0.3.9 linux x64", {}, {}),
            "INFO version 0.3.9 linux x64");
  EXPECT_EQ(FormatRecord(Level::kError, "", {}, {{"err", "disk full"}}),
            R"(ERROR err="disk full")");
  EXPECT_EQ(FormatRecord(Level::kWarn, "m", {{"for", "net"}}, {{"port", 4004}, {"ok", true}}),
            "WARN m for=net port=4004 ok=true");
  // An error value is written as its text and is quoted here because of the space.
  EXPECT_EQ(FormatRecord(Level::kDebug, "d", {}, {{"err", ferncask::Error("nil arg")}}),
            R"(DEBUG d err="nil arg")");
  // Keys go through the same quoting as values.
  EXPECT_EQ(FormatRecord(Level::kInfo, "m", {}, {{"odd key", "v"}}), R"(INFO m "odd key"=v)");
}

TEST_F(LogTest, WritesStampedLines) {
  Info("hello", {{"k", "v w"}, {"n", -5}});
  Error("", {{"err", "x"}});
  // The negative integer is written bare, and the empty message leaves "ERROR err=x" with a single
  // space.
  EXPECT_EQ(Records(), (std::vector<std::string>{R"(INFO hello k="v w" n=-5)", "ERROR err=x"}));
}

TEST_F(LogTest, StampIsLocalTime) {
  auto local = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  std::string before = local();
  Info("now");
  std::string after = local();
  // The stamp is the first nineteen characters. Comparing them as strings works because the
  // fixed-width fields sort like times, and taking the time before and after the write keeps a
  // second boundary from failing the check.
  std::string stamp = out_.str().substr(0, 19);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST_F(LogTest, LevelFilter) {
  // Debug is below the info threshold set in SetUp, so this line must not appear.
  Debug("hidden by default");
  Info("i");
  SetLevel(Level::kWarn);
  Info("hidden at warn");
  Warn("w");
  Error("e");
  SetLevel(Level::kError);
  Warn("hidden at error");
  Error("e2");
  SetLevel(Level::kDebug);
  Debug("d");
  EXPECT_EQ(Records(), (std::vector<std::string>{"INFO i", "WARN w", "ERROR e", "ERROR e2",
                                                 "DEBUG d"}));
  EXPECT_TRUE(Enabled(Level::kDebug));
  // The checked values order debug below warn below error, matching the filtering above.
  EXPECT_EQ(static_cast<int>(Level::kDebug), -4);
  EXPECT_EQ(static_cast<int>(Level::kWarn), 4);
  EXPECT_EQ(static_cast<int>(Level::kError), 8);
}

TEST_F(LogTest, LoggerCarriesPresetAttributes) {
  // Preset attributes come after the message and before call attributes; With adds one more for
  // that call, and Debug on a logger still obeys the global level.
  Logger web{{"for", "web"}};
  web.Info("listening", {{"port", 4000}});
  web.With({{"session", "3"}}).Warn("closed");
  web.Debug("hidden");
  EXPECT_EQ(Records(), (std::vector<std::string>{"INFO listening for=web port=4000",
                                                 "WARN closed for=web session=3"}));
}

// Eight threads each write 500 lines with a 40-character pad, so a torn write would likely show.
// All 8 × 500 = 4000 records must be present and each must match the full shape.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger logger{{"thread", t}};
      for (int i = 0; i < kLines; ++i) logger.Info("line", {{"i", i}, {"pad", std::string(40, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLines));
  // [0-7] holds only because kThreads is 8; raising kThreads past 8 needs this pattern widened.
  const std::regex shape("INFO line thread=[0-7] i=[0-9]+ pad=x{40}");
  for (const std::string& r : records) ASSERT_TRUE(std::regex_match(r, shape)) << r;
}

TEST_F(LogTest, WritesToFile) {
  // A real file, read back after rewinding, checks the FILE* output and that a record ends with a
  // newline.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  SetOutput(f);
  Warn("to file", {{"a", 1}});
  std::rewind(f);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  // The output is reset before f is closed, so the logger never keeps the closed handle.
  ResetOutput();
  std::fclose(f);
  EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN to file a=1\n)")))
      << buf;
}

}  // namespace
}  // namespace ferncask::log
