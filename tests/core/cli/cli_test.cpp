/*
 * Tests the command-line layer in three stages. ParseUnsigned and ParseBool turn single tokens
 * into values, ParseArgs builds an Options record from an argument list, and InitCli applies those
 * options to the config, data-dir and log modules and returns an Outcome saying whether to run,
 * with which exit code, or with which error. The InitCliTest fixture sends stdout, stderr and the
 * log into string streams, so each test can assert exactly what was written and where. The
 * expected texts also fix the precedence: help over version, version over validation, and
 * validation over command dispatch.
 */
#include "core/cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <sstream>

#include "core/config/config.h"
#include "core/datadir/datadir.h"
#include "core/log/log.h"

namespace ferncask::core::cli {
namespace {

// Several validation cases below share this text, because ports that are too low, too high or
// beyond 32 bits all give the same message.
const std::string kNetPortMsg = "NetPort invalid, must be between 1024 and 65535 inclusive";

TEST(ParseUnsigned, Forms) {
  // Leading zeros stay decimal ("010" is 10). The 0x, 0b and 0o prefixes work in either case. An
  // underscore may follow a prefix or sit between digits. 2^64-1 must parse both in decimal and in
  // hex.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::pair<std::string, uint64_t> good[] = {
      {"0", 0},           {"80", 80},           {"4004", 4004},         {"010", 10},
      {"0x1F", 31},       {"0X1f", 31},         {"0b101", 5},           {"0B1", 1},
      {"0o17", 15},       {"0O17", 15},         {"1_000", 1000},        {"0x_ff", 255},
      {"0_1", 1},         {"0b_1_0", 2},        {"18446744073709551615", kMax},
      {"0xffffffffffffffff", kMax},
  };
  // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
  // only for a failed parse.
  for (const auto& [text, want] : good) {
    Result<uint64_t> got = ParseUnsigned(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }

  // Every malformed token, including signs, spaces and a misplaced or doubled underscore, gives
  // the one text "parse error". Only well-formed numbers above 2^64-1 give "value out of range".
  // For example, 65 binary ones need one bit more than uint64_t holds.
  const std::pair<std::string, std::string> bad[] = {
      {"", "parse error"},       {"_1", "parse error"},     {"1__0", "parse error"},
      {"1_", "parse error"},     {"0x", "parse error"},     {"0x_", "parse error"},
      {"0b2", "parse error"},    {"0o8", "parse error"},    {"12a", "parse error"},
      {"-1", "parse error"},     {"+1", "parse error"},     {" 1", "parse error"},
      {"1.5", "parse error"},    {"0xg", "parse error"},    {"abc", "parse error"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      {"0b" + std::string(65, '1'), "value out of range"},
  };
  for (const auto& [text, want] : bad) {
    Result<uint64_t> got = ParseUnsigned(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
  }
}

TEST(ParseBool, Words) {
  // Exactly three spellings in each case are accepted. Mixed case such as "tRUE", padding, and
  // words like "yes" or "on" are rejected.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* x : {"", "yes", "tRUE", "2", " true", "on"}) {
    ASSERT_FALSE(ParseBool(x)) << x;
    EXPECT_EQ(ParseBool(x).error().text(), "parse error");
  }
}

// Flags may start with one or two dashes, but every message names the flag with a single dash.
// Three dashes or an empty name is a syntax error. Numeric and string flags need a value, and a
// bad one is quoted with C-style escapes. Boolean flags use a separate "invalid boolean value"
// wording.
TEST(ParseArgs, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--net-port"}, "flag needs an argument: -net-port"},
      {{"--data"}, "flag needs an argument: -data"},
      {{"--net-port=abc"}, R"(invalid value "abc" for flag -net-port: parse error)"},
      {{"-web-port", ""}, R"(invalid value "" for flag -web-port: parse error)"},
      {{"--net-port=99999999999999999999999"},
       R"(invalid value "99999999999999999999999" for flag -net-port: value out of range)"},
      {{"--net-port=\"\n"}, R"(invalid value "\"\n" for flag -net-port: parse error)"},
      {{"--no-upnp=maybe"}, R"(invalid boolean value "maybe" for -no-upnp: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      // an error after a valid option still stops everything
      {{"--net-port", "5000", "--nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& [args, want] : cases) {
    Result<Options> got = ParseArgs(args);
    ASSERT_FALSE(got) << args.front();
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ParseArgs, Syntax) {
  using Args = std::vector<std::string>;
  // On failure the lambda records the error and returns default Options, so the remaining
  // expectations still run.
  auto parse = [](const Args& args) {
    Result<Options> got = ParseArgs(args);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got ? *got : Options{};
  };

  EXPECT_EQ(parse({"--net-port", "5000"}).netPort, 5000u);
  EXPECT_EQ(parse({"-net-port=0x1388"}).netPort, 5000u);
  EXPECT_EQ(parse({"--net-port=5000", "-net-port", "6000"}).netPort, 6000u);  // last wins
  // Only the first '=' splits the name from the value.
  EXPECT_EQ(parse({"--data=a=b"}).data, "a=b");
  EXPECT_EQ(parse({"--data", "--net-port"}).data, "--net-port");  // a value is taken as is
  EXPECT_EQ(parse({"--data", "x", "--interface", "eth0"}).interfaceName, "eth0");
  // An empty string after '=' is a valid value for a string flag, while the same empty value fails
  // for a numeric flag.
  EXPECT_EQ(parse({"--data="}).data, "");

  EXPECT_TRUE(parse({"--no-upnp"}).noUpnp);
  EXPECT_TRUE(parse({"-no-upnp=T"}).noUpnp);
  // A later explicit false overrides an earlier bare flag.
  EXPECT_FALSE(parse({"--no-upnp", "--no-upnp=false"}).noUpnp);
  Options o = parse({"--no-upnp", "false"});  // a boolean takes no separate value
  EXPECT_TRUE(o.noUpnp);
  EXPECT_EQ(o.rest, Args{"false"});

  for (const char* v : {"-v", "--v", "-version", "--version=true"}) {
    EXPECT_TRUE(parse({v}).version) << v;
  }
  // "-h=nonsense" still requests help, whereas "-v=" with a bad value is an error.
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=nonsense"}) {
    EXPECT_TRUE(parse({h}).help) << h;
  }
  EXPECT_TRUE(parse({"-h", "--nope"}).help);  // -h ends parsing
  // An explicit false does clear help.
  EXPECT_FALSE(parse({"--help=false"}).help);

  // "--" ends flag parsing and is itself dropped from rest.
  EXPECT_EQ(parse({"--", "--net-port=1"}).rest, Args{"--net-port=1"});
  // The first non-flag argument ends flag parsing, so later dash tokens go verbatim into rest.
  EXPECT_EQ(parse({"identity", "--nope"}).rest, (Args{"identity", "--nope"}));
  // A lone dash and an empty string both count as non-flag arguments.
  EXPECT_EQ(parse({"-", "x"}).rest, (Args{"-", "x"}));
  EXPECT_EQ(parse({"", "--nope"}).rest, (Args{"", "--nope"}));
  o = parse({"--log-level", "DEBUG", "--ipv6-private=fd00::1", "version", "extra"});
  EXPECT_EQ(o.logLevel, "DEBUG");
  EXPECT_EQ(o.ipv6Private, "fd00::1");
  EXPECT_EQ(o.rest, (Args{"version", "extra"}));
}

// InitCli in this process: the streams and the log are captured.
class InitCliTest : public ::testing::Test {
 protected:
  // Each test starts with the log captured and at info level, so level changes made by one test do
  // not leak into the next.
  void SetUp() override {
    log::SetOutput(log_);
    log::SetLevel(log::Level::kInfo);
  }
  void TearDown() override {
    log::ResetOutput();
    log::SetLevel(log::Level::kInfo);
  }

  // The three streams are cleared first, so assertions see only this call's output. The program
  // path matters: its directory becomes the default data dir.
  Outcome Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    log_.str("");
    return InitCli("/opt/fc/bin/ferncask", args, out_, err_);
  }

  // The log without date and time.
  std::string Log() const {
    std::string all = log_.str();
    std::string records;
    std::istringstream in(all);
    // Each line loses its first 20 characters, the timestamp prefix. Every record is therefore
    // expected to be one line carrying that prefix.
    for (std::string line; std::getline(in, line);) records += line.substr(20) + "\n";
    return records;
  }

  std::ostringstream out_, err_, log_;
};

// Both an empty list and a single empty argument mean "no command". Nothing is printed, the data
// dir is the binary's directory, and both configs stay at their initial values.
TEST_F(InitCliTest, NoArgumentsStartsWithDefaults) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{""}}) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.run);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(out_.str() + err_.str() + log_.str(), "");
    EXPECT_EQ(datadir::DataDir(), "/opt/fc/bin");
    EXPECT_EQ(config::CliConfig(), config::InitialCliConfig());
    EXPECT_EQ(config::Active().Get(), config::InitialActiveConfig());
  }
}

TEST_F(InitCliTest, OptionsFillBothConfigs) {
  // "0x1389" is 5001, and "--no-upnp" turns Upnp off. Both the CLI config and the active config
  // take every given value.
  Outcome o = Run({"--net-port", "5000", "--web-port=0x1389", "--no-upnp", "--ipv4-public",
                   "8.8.8.8", "--ipv4-private", "10.0.0.2", "--ipv6-public", "2001:db8::1",
                   "--ipv6-private", "fd00::2", "--interface", "eth0", "--data", "/srv/fc"});
  ASSERT_TRUE(o.run);
  config::Config want{5000, 5001, false, "8.8.8.8", "10.0.0.2", "2001:db8::1", "fd00::2", "eth0"};
  EXPECT_EQ(config::CliConfig(), want);
  EXPECT_EQ(config::Active().Get(), want);
  EXPECT_EQ(datadir::DataDir(), "/srv/fc");

  // Port 0 keeps the default, and what was not given stays at its initial value in both.
  o = Run({"--net-port", "0", "--ipv4-public", ""});
  ASSERT_TRUE(o.run);
  // The first run's values are gone, so each InitCli starts again from the initial configs rather
  // than layering onto the previous call.
  EXPECT_EQ(config::CliConfig(), config::InitialCliConfig());
  EXPECT_EQ(config::Active().Get(), config::InitialActiveConfig());
}

TEST_F(InitCliTest, RelativeDataDirIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "not/yet/../there" is cleaned to "not/there" and joined to the working directory. The expected
  // value goes through the same Clean.
  ASSERT_TRUE(Run({"--data", "not/yet/../there"}).run);
  EXPECT_EQ(datadir::DataDir(), datadir::Clean(std::string(cwd) + "/not/there"));
}

TEST_F(InitCliTest, DataDirThatCannotBeMadeAbsolute) {
  // A relative path needs the working directory; a removed one cannot be read.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is set to a unique temporary directory, which is then removed, so getcwd
  // fails with ENOENT.
  std::string gone = testing::TempDir() + "ferncask-gone-XXXXXX";
  ASSERT_NE(mkdtemp(gone.data()), nullptr);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);

  Outcome viaData = Run({"--data", "relative"});
  std::string viaDataLog = Log();
  // This direct call does not clear the streams. With no --data, the default comes from the
  // relative binary path "ferncask", which also needs the working directory.
  Outcome viaBinary = InitCli("ferncask", {}, out_, err_);
  // The second call's records follow the first call's records in log_, so the first call's records
  // are skipped by their length.
  std::string viaBinaryLog = Log().substr(viaDataLog.size());
  Outcome absolute = Run({"--data", "/srv/fc"});  // no working directory needed
  // The real working directory is restored before any expectation is checked.
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_FALSE(viaData.run);
  EXPECT_EQ(viaData.exitCode, 1);
  EXPECT_EQ(viaDataLog, "ERROR data dir err=\"getwd: No such file or directory\"\n");
  EXPECT_FALSE(viaBinary.run);
  EXPECT_EQ(viaBinary.exitCode, 1);
  EXPECT_EQ(viaBinaryLog, viaDataLog);
  EXPECT_TRUE(absolute.run);
}

TEST_F(InitCliTest, HelpBeforeVersionBeforeEverythingElse) {
  // Help and version both print to out_ and exit with code 0. The data dir keeps its sentinel,
  // which shows that both return before the data dir is set.
  const std::string usage = std::string(kUsage) + "\n";
  const std::string version = std::string(kVersion) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, usage},
      {{"help"}, usage},
      {{"-h"}, usage},
      {{"--help", "version"}, usage},
      {{"-v", "help"}, usage},
      {{"--net-port", "80", "help"}, usage},
      {{"-v"}, version},
      {{"--version"}, version},
      {{"version"}, version},
      {{"--data", "/does/not/exist", "version"}, version},
      {{"--net-port", "80", "--ipv4-public", "x", "version"}, version},  // before Validate
  };
  for (const Case& c : cases) {
    datadir::SetDataDir("unchanged");
    Outcome o = Run(c.args);
    EXPECT_FALSE(o.run);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(out_.str(), c.out) << c.args.front();
    EXPECT_EQ(err_.str() + log_.str(), "");
    EXPECT_EQ(datadir::DataDir(), "unchanged");
  }
}

TEST_F(InitCliTest, FlagErrorPrintsMessageAndUsage) {
  // A flag error exits with code 2 and returns no error object. The message goes to err_, followed
  // by the usage on out_.
  Outcome o = Run({"--nope"});
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(err_.str(), "flag provided but not defined: -nope\n");
  EXPECT_EQ(out_.str(), std::string(kUsage) + "\n");
}

// Validation failures come back in Outcome::error and print nothing, so the caller decides how to
// report them.
TEST_F(InitCliTest, ValidationErrorsGoBackToTheCaller) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--net-port", "80"}, kNetPortMsg},
      {{"--net-port", "70000"}, kNetPortMsg},
      {{"--net-port", "4294967296000"}, kNetPortMsg},  // beyond 32 bits, still no wrap-around
      {{"--net-port", "65536"}, kNetPortMsg},
      {{"--web-port", "1023"}, "WebPort invalid, must be between 1024 and 65535 inclusive"},
      {{"--net-port", "80", "--ipv6-private", "2001:db8::1"},
       "Ipv6Private is not a private address"},
      {{"--ipv4-public", "192.168.1.2"}, "Ipv4Public is not a public address"},
      {{"--ipv4-private", "::1"}, "Ipv4Private invalid"},
      {{"--net-port", "80", "nosuchcommand"}, kNetPortMsg},  // before the command
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_FALSE(o.run);
    // args[1] labels the case; every case has at least two arguments.
    ASSERT_TRUE(o.error) << c.args[1];
    EXPECT_EQ(o.error->text(), c.error);
    EXPECT_EQ(out_.str() + err_.str() + log_.str(), "");
  }
}

TEST_F(InitCliTest, LogLevelWords) {
  // Level words are matched without regard to case. An unknown word or an empty one leaves the
  // level at info and logs nothing.
  const std::pair<std::string, log::Level> cases[] = {
      {"debug", log::Level::kDebug}, {"DEBUG", log::Level::kDebug}, {"Warn", log::Level::kWarn},
      {"ERROR", log::Level::kError}, {"info", log::Level::kInfo},   {"verbose", log::Level::kInfo},
      {"", log::Level::kInfo},
  };
  for (const auto& [word, want] : cases) {
    // The level is reset before each case, so an earlier case cannot make a later expectation
    // pass.
    log::SetLevel(log::Level::kInfo);
    ASSERT_TRUE(Run({"--log-level", word}).run);
    EXPECT_EQ(log::GetLevel(), want) << word;
    EXPECT_EQ(log_.str(), "");
  }
}

TEST_F(InitCliTest, Commands) {
  Outcome o = Run({"frobnicate", "x"});
  EXPECT_EQ(o.exitCode, 1);
  // An unknown command exits with code 1 and prints its hint on out_, not err_.
  EXPECT_EQ(out_.str(), "unknown command: frobnicate\nuse command 'help' for more info\n");

  o = Run({"-"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(out_.str(), "unknown command: -\nuse command 'help' for more info\n");

  // The data commands are known; where the database cannot be opened they stop with "db".
  for (const char* command : {"identity", "delete-certificates", "delete-messages"}) {
    o = Run({"--data", "/does/not/exist", command});
    EXPECT_FALSE(o.run);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(out_.str(), "") << command;
    // rfind(prefix, 0) == 0 checks that the log begins with the database error record.
    EXPECT_EQ(Log().rfind("ERROR db err=", 0), 0u) << Log();
  }
}

}  // namespace
}  // namespace ferncask::core::cli
