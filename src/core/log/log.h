#pragma once
// The process-wide structured logger. One line per record on standard error:
//   2026/01/02 15:04:05 INFO message key=value key2="value with blanks"
// The line is built whole and written with one call under a mutex, so lines from several
// threads never interleave.

#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace ferncask::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelWord(Level level);

// One key=value attribute. Values are kept as text; numbers, booleans and errors convert.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const ferncask::Error& e) : key(std::move(k)), value(e.text()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

// Minimum level of records that are written; info unless set.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Where lines go: standard error unless redirected (tests redirect to a string stream).
// The stream or file must outlive its use as output.
void SetOutput(std::ostream& out);
void SetOutput(std::FILE* out);
void ResetOutput();

// Go-style double quoting: `"` and `\` escaped, control characters as \n, \t, ... or \xNN,
// invalid UTF-8 bytes as \xNN. Also used for values the command line echoes back.
std::string Quote(std::string_view text);

// The attribute value as written in a line: quoted when it is empty or holds a blank, "=",
// `"` or a control character, otherwise as it is.
std::string FormatValue(std::string_view value);

// The line without date, time and line break: "INFO msg k=v". Exposed for tests.
std::string FormatRecord(Level level, std::string_view message,
                         const std::vector<Attr>& preset, Attrs attrs);

// A logger value with preset attributes that come before each call's own attributes, e.g.
// `log::Logger webLog{{"for", "web"}};` (brace-initialised).
class Logger {
 public:
  Logger() = default;
  Logger(Attrs preset) : preset_(preset) {}  // NOLINT: brace initialisation reads best

  Logger With(Attrs attrs) const;

  void Log(Level level, std::string_view message, Attrs attrs = {}) const;
  void Debug(std::string_view message, Attrs attrs = {}) const { Log(Level::kDebug, message, attrs); }
  void Info(std::string_view message, Attrs attrs = {}) const { Log(Level::kInfo, message, attrs); }
  void Warn(std::string_view message, Attrs attrs = {}) const { Log(Level::kWarn, message, attrs); }
  void Error(std::string_view message, Attrs attrs = {}) const { Log(Level::kError, message, attrs); }

 private:
  std::vector<Attr> preset_;
};

// The process logger without preset attributes.
void Log(Level level, std::string_view message, Attrs attrs = {});
inline void Debug(std::string_view message, Attrs attrs = {}) { Log(Level::kDebug, message, attrs); }
inline void Info(std::string_view message, Attrs attrs = {}) { Log(Level::kInfo, message, attrs); }
inline void Warn(std::string_view message, Attrs attrs = {}) { Log(Level::kWarn, message, attrs); }
inline void Error(std::string_view message, Attrs attrs = {}) { Log(Level::kError, message, attrs); }

}  // namespace ferncask::log
