#pragma once
// The command line: options, commands, and the start-up step that fills CliConfig,
// ActiveConfig and DataDir from them.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace ferncask::core::cli {

// The version text, printed by "version" and logged at start.
inline constexpr std::string_view kVersion = "0.3.9 linux x64";

// The usage text; it ends with a line break, and printing it adds one more.
extern const std::string_view kUsage;

struct Options {
  bool help = false;     // --help, or -h / --h which are not defined but ask for help
  bool version = false;  // --version and -v share this switch
  std::string data;
  uint64_t netPort = 0;
  uint64_t webPort = 0;
  bool noUpnp = false;
  std::string ipv4Public;
  std::string ipv4Private;
  std::string ipv6Public;
  std::string ipv6Private;
  std::string interfaceName;
  std::string logLevel;
  std::vector<std::string> rest;  // the arguments after the options; the first is the command
};

// Parses the arguments after the program name. An error holds the line for standard error,
// e.g. "flag provided but not defined: -nope".
Result<Options> ParseArgs(const std::vector<std::string>& args);

// An unsigned 64-bit integer: decimal, or with a 0x, 0o or 0b prefix (any case), with "_"
// allowed between digits and after a prefix. Errors: "parse error", "value out of range".
Result<uint64_t> ParseUnsigned(std::string_view text);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False. Error: "parse error".
Result<bool> ParseBool(std::string_view text);

struct Outcome {
  bool run = false;            // the node is to start
  int exitCode = 0;            // the exit status when it is not to start
  std::optional<Error> error;  // to be logged as "cli" by the caller, who then exits with 1
};

// Parses the command line, fills CliConfig, ActiveConfig and DataDir, sets the log level,
// validates ActiveConfig and runs a command if one was given. Usage, version and command
// output go to `out`, option errors to `err`, failures to the log. Returns `run` only when
// the node is to start; otherwise the caller ends the process with `exitCode`.
Outcome InitCli(std::string_view executablePath, const std::vector<std::string>& args,
                std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Runs one of the data commands "identity", "delete-certificates" and "delete-messages" and
// returns the exit status: each opens the database (error log "db", status 1), does its work
// (error log with an empty message, status 1) and closes it.
int RunDataCommand(std::string_view command, std::ostream& out);

}  // namespace ferncask::core::cli
