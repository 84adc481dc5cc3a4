/*
 * Turns the argument list into Options and then into process state. ParseArgs walks the flags up
 * to the first word that is not a flag, looking each name up in a table of pointers into the
 * Options it fills, so a flag writes straight into that struct; numbers go through ParseUnsigned
 * and booleans through ParseBool. InitCli then sets the data directory, copies each given option
 * into both the command-line and the active config, sets the log level and validates the active
 * config. It then either returns run or hands a command to RunDataCommand, and help and version
 * return before the data directory or config are touched.
 */
#include "core/cli/cli.h"

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "core/config/config.h"
#include "core/datadir/datadir.h"
#include "core/log/log.h"

namespace ferncask::core::cli {

const std::string_view kUsage =
    R"(Usage: ferncask [OPTIONS] [COMMAND]

OPTIONS:
  --help
  -v, --version
  --data {path}         Path to data directory for local database and other files. Defaults to binary's current dir.
  --net-port {port}     Port for server's TCP peer-to-peer communication. Default 4004.
  --web-port {port}     Port for web app's HTTPS. Default 4000.
  --no-upnp             Don't use UPnP to automatically manage router NAT and/or firewall.
  --ipv4-public {addr}  IPv4 public address. Default queries router via UPnP, unless using --no-upnp.
  --ipv4-private {addr} IPv4 private address. Defaults to best guess.
  --ipv6-public {addr}  IPv6 public address. Defaults to best guess.
  --ipv6-private {addr} IPv6 private address. Defaults to best guess.
  --interface {name}    Obtain the above IP addrs from this network interface. Defaults to best guess.
  --log-level {lvl}     Logging level. "debug", "info", "warn", or "error". Default "info".

COMMAND:
  help
  version
  identity             Print peer-to-peer identity information.
  delete-certificates  Delete all keys and certs used for web app. New keys and certs will be generated on start.
  delete-messages      Delete all messages in local database across all rooms.
)";

namespace {

using FlagTarget = std::variant<bool*, std::string*, uint64_t*>;
using FlagTable = std::map<std::string, FlagTarget, std::less<>>;

// Each entry points into o, so the table is usable only while o lives. ParseArgs strips one or two
// dashes alike, so "-data" and "--data" reach the same entry, and "v" and "version" write the same
// field.
FlagTable DefineFlags(Options& o) {
  return {
      {"help", &o.help},
      {"version", &o.version},
      {"v", &o.version},
      {"data", &o.data},
      {"net-port", &o.netPort},
      {"web-port", &o.webPort},
      {"no-upnp", &o.noUpnp},
      {"ipv4-public", &o.ipv4Public},
      {"ipv4-private", &o.ipv4Private},
      {"ipv6-public", &o.ipv6Public},
      {"ipv6-private", &o.ipv6Private},
      {"interface", &o.interfaceName},
      {"log-level", &o.logLevel},
  };
}

// Letters map to 10..35 in either case. Any other character gives 99, which is above every base in
// use, so ParseUnsigned rejects it through its d >= base test.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  // A prefix counts as a digit, so "0x_1f" passes. "_1" fails at its first underscore because saw
  // is still '^'.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Hex letters count as digits only after 0x. In "1a_2" the 'a' sets saw to '!', and the
    // underscore after it is refused.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore is refused, so "1_x" fails here.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", leaves saw at '_' and fails.
  return saw != '_';
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Values above 4294967295 become that maximum instead of wrapping. For example, 4294968320 would
// otherwise wrap to 1024, a port Validate accepts; saturated, it is rejected as out of range.
uint32_t Saturate32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

}  // namespace

Result<uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return Error("parse error");
  unsigned base = 10;
  std::string_view body = text;
  // "0" alone and "07" stay decimal; only a second character of x, o or b in either case switches
  // the base.
  if (text.size() >= 2 && text[0] == '0') {
    switch (Lower(text[1])) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;  // a plain leading 0 is decimal
    }
    if (base != 10) {
      body = text.substr(2);
      // A bare prefix such as "0x" is an error, not zero.
      if (body.empty()) return Error("parse error");
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  bool digits = false;
  // Underscores are skipped while the value is built. Only if one was seen is their placement
  // checked afterwards, by UnderscoresOk over the whole text including the prefix.
  for (char c : body) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return Error("parse error");
    // The test runs before multiplying: n * base + d fits only when n <= (max - d) / base. For
    // "18446744073709551616" the last step has n = 1844674407370955161 and d = 6, and (max - 6) /
    // 10 = 1844674407370955160 is smaller, so the result is "value out of range". For max itself,
    // d = 5 gives exactly n and passes.
    if (n > (kMax - d) / base) return Error("value out of range");
    n = n * base + d;
    digits = true;
  }
  // Texts made only of underscores, such as "_" or "0x_", have no digits and fail here.
  if (!digits || (underscores && !UnderscoresOk(text))) return Error("parse error");
  return n;
}

// Only these twelve exact spellings are accepted; "tRUE" and padded text fail.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Error("parse error");
}

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options options;
  FlagTable flags = DefineFlags(options);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and the empty string are not flags. They end the options and stay in rest, as
    // does the first word that does not start with a dash.
    if (arg.size() < 2 || arg[0] != '-') break;  // the command, "-" or "" end the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---x", "-=x" and "--=x" are refused rather than looked up.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The value is everything after the first '=', so "-data=a=b" sets data to "a=b". An empty
    // value, as in "-data=", still counts as a value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto flag = flags.find(name);
    if (flag == flags.end()) {
      // "-h" is not in the table; it sets help and returns at once, and the remaining arguments
      // are not read.
      if (name == "h" || name == "help") {  // asks for help though not defined as such
        options.help = true;
        return options;
      }
      return Error("flag provided but not defined: -" + std::string(name));
    }
    // Boolean flags never consume the next argument, so "--no-upnp false" sets noUpnp and leaves
    // "false" as the command.
    if (bool** target = std::get_if<bool*>(&flag->second)) {
      // Booleans take no separate value: only "-flag" or "-flag=value".
      if (!hasValue) {
        **target = true;
        continue;
      }
      Result<bool> b = ParseBool(value);
      if (!b) {
        return Error("invalid boolean value " + log::Quote(value) + " for -" +
                     std::string(name) + ": " + b.error().text());
      }
      **target = *b;
      continue;
    }
    // A flag that takes a value takes the next argument whatever it looks like, so "--data --help"
    // sets data to "--help".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // This happens only when such a flag is the last argument and has no '='.
    if (!hasValue) return Error("flag needs an argument: -" + std::string(name));
    if (std::string** target = std::get_if<std::string*>(&flag->second)) {
      **target = std::string(value);
    } else {
      // Anything that is not a bool* or a string* is the uint64_t* alternative of the variant.
      Result<uint64_t> n = ParseUnsigned(value);
      if (!n) {
        return Error("invalid value " + log::Quote(value) + " for flag -" + std::string(name) +
                     ": " + n.error().text());
      }
      *std::get<uint64_t*>(flag->second) = *n;
    }
  }
  // i counts every argument consumed, including a "--" terminator, so rest starts at the command.
  options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

Outcome InitCli(std::string_view executablePath, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err) {
  // The data directory defaults to the executable's own directory.
  Result<std::string> dataDir = datadir::Absolute(datadir::Parent(executablePath));
  // The default is computed before parsing, so a failure here exits with 1 even for --help.
  if (!dataDir) {
    log::Error("data dir", {{"err", dataDir.error()}});
    return {.exitCode = 1};
  }

  Result<Options> parsed = ParseArgs(args);
  if (!parsed) {
    // A parse error prints its message to err and the usage to out, and gives status 2.
    err << parsed.error().text() << '\n';
    out << kUsage << '\n';
    return {.exitCode = 2};
  }
  const Options& o = *parsed;
  // Only the first leftover argument is read as the command; the ones after it are not used here.
  const std::string command = o.rest.empty() ? "" : o.rest.front();

  // Help is tested before version, and version before anything touches --data.
  if (o.help || command == "help") {
    out << kUsage << '\n';
    return {.exitCode = 0};
  }
  if (o.version || command == "version") {
    out << kVersion << '\n';
    return {.exitCode = 0};
  }

  // An explicit --data replaces the default computed above. It is set only after help and version
  // have returned.
  if (!o.data.empty()) {
    dataDir = datadir::Absolute(o.data);
    if (!dataDir) {
      log::Error("data dir", {{"err", dataDir.error()}});
      return {.exitCode = 1};
    }
  }
  datadir::SetDataDir(*dataDir);

  config::Config cli = config::InitialCliConfig();
  config::Config active = config::InitialActiveConfig();
  // Zero means the port was not given. Each given option goes into both configs, so the
  // command-line config keeps exactly what the arguments set.
  if (o.netPort != 0) cli.NetPort = active.NetPort = Saturate32(o.netPort);
  if (o.webPort != 0) cli.WebPort = active.WebPort = Saturate32(o.webPort);
  if (o.noUpnp) cli.Upnp = active.Upnp = false;
  if (!o.ipv4Public.empty()) cli.Ipv4Public = active.Ipv4Public = o.ipv4Public;
  if (!o.ipv4Private.empty()) cli.Ipv4Private = active.Ipv4Private = o.ipv4Private;
  if (!o.ipv6Public.empty()) cli.Ipv6Public = active.Ipv6Public = o.ipv6Public;
  if (!o.ipv6Private.empty()) cli.Ipv6Private = active.Ipv6Private = o.ipv6Private;
  if (!o.interfaceName.empty()) cli.Interface = active.Interface = o.interfaceName;
  config::SetCliConfig(cli);
  config::Active().Set(active);

  if (!o.logLevel.empty()) {
    // Unknown words leave the level as it is, without a message.
    std::string word = ToLower(o.logLevel);
    if (word == "debug") log::SetLevel(log::Level::kDebug);
    if (word == "info") log::SetLevel(log::Level::kInfo);
    if (word == "warn") log::SetLevel(log::Level::kWarn);
    if (word == "error") log::SetLevel(log::Level::kError);
  }

  // Both configs are already stored when validation fails. The error is returned for the caller to
  // log, together with status 1.
  if (Status valid = config::Validate(active); !valid) {
    return {.exitCode = 1, .error = valid.error()};
  }

  if (command.empty()) return {.run = true};
  if (command == "identity" || command == "delete-certificates" ||
      command == "delete-messages") {
    return {.exitCode = RunDataCommand(command, out)};
  }
  out << "unknown command: " << command << '\n' << "use command 'help' for more info\n";
  return {.exitCode = 1};
}

}  // namespace ferncask::core::cli
