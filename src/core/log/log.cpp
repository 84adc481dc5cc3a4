/*
 * Builds each log record as one text line (local timestamp, level word, message, then preset and
 * per-call attributes as key=value) and writes it to the chosen output under a mutex. Emit is the
 * common path for Logger::Log and the free Log: it checks the level, formats through FormatRecord
 * and hands the line to WriteLine. Keys and values are quoted through FormatValue only when
 * NeedsQuoting finds a reason, and Quote escapes them Go-style. The minimum level is a
 * process-wide atomic int, and the output target is a stream or FILE* shared by all threads and
 * guarded by g_mu.
 */
#include "core/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include <date/tz.h>

namespace ferncask::log {
namespace {

// Levels compare as ints, kDebug -4 < kInfo 0 < kWarn 4 < kError 8; with kInfo stored,
// Enabled(kDebug) tests -4 >= 0 and is false.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

// The output: a stream when one was set, else a FILE* (stderr by default). Guarded by g_mu,
// which also serialises whole lines.
std::mutex g_mu;
// SetOutput keeps at most one of these two set; with both null, WriteLine falls back to stderr.
std::ostream* g_stream = nullptr;
std::FILE* g_file = nullptr;

// The local zone, looked up once: TZ when it names a zone, else the system's zone, else UTC.
const date::time_zone* LocalZone() {
  // The lambda runs once, on the first call, under the static's thread-safe initialisation; a null
  // result makes Timestamp print UTC.
  static const date::time_zone* zone = [] {
    try {
      if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view name(tz);
        // TZ may start with ':', which is dropped before the lookup, so TZ=":UTC" looks up "UTC".
        if (name.front() == ':') name.remove_prefix(1);
        try {
          return date::locate_zone(name);
        } catch (const std::exception&) {
          // fall through to the system zone
        }
      }
      return date::current_zone();
    } catch (const std::exception&) {
      try {
        return date::locate_zone("UTC");
      } catch (const std::exception&) {
        // Null only when even UTC is missing from the zone database.
        return static_cast<const date::time_zone*>(nullptr);
      }
    }
  }();
  return zone;
}

std::string Timestamp() {
  // Truncated to whole seconds so the format prints no fractional seconds.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (const date::time_zone* zone = LocalZone()) {
    try {
      return date::format("%Y/%m/%d %H:%M:%S", date::make_zoned(zone, now).get_local_time());
    } catch (const std::exception&) {
      // fall back to UTC below
    }
  }
  // Without a usable zone, the system clock time prints as UTC.
  return date::format("%Y/%m/%d %H:%M:%S", now);
}

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `width`; an invalid
// byte gives -1 with width 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  // C0, C1 and F5–FF are rejected as lead bytes; overlong 3- and 4-byte forms are caught by `min`
  // below, e.g. E0 80 80 decodes to 0 < 0x800 and gives -1.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of s is invalid; only its lead byte is consumed.
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // ED A0 80 decodes to 0xD800, a surrogate, and gives -1.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  width = n;
  return r;
}

// Printable in the sense of Go's unicode.IsPrint for the code points that matter in practice:
// controls, spaces other than U+0020, format characters and private use are not printable.
// (Unassigned code points are treated as printable; a full Unicode table is not worth it here.)
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  // 0x80–0xA0 covers the C1 controls and the no-break space U+00A0; U+00AD is the soft hyphen.
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) {
    return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // These ASCII bytes are tested before decoding, so a value like a=b is quoted; an empty value
    // is quoted so it still shows as "".
    if (c == ' ' || c == '=' || c == '"') return true;
    size_t width;
    int32_t r = DecodeRune(s, i, width);
    if (r < 0 || !IsPrintableRune(r)) return true;
    i += width;
  }
  return false;
}

// Keys go through the same quoting as values.
void AppendKeyValue(std::string& line, const Attr& attr) {
  line += ' ';
  line += FormatValue(attr.key);
  line += '=';
  line += FormatValue(attr.value);
}

// Write and flush both happen under g_mu, so a whole line reaches the output before another thread
// writes or SetOutput swaps the target.
void WriteLine(const std::string& line) {
  std::lock_guard lock(g_mu);
  if (g_stream != nullptr) {
    g_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    g_stream->flush();
    return;
  }
  std::FILE* f = g_file != nullptr ? g_file : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void Emit(Level level, std::string_view message, const std::vector<Attr>& preset, Attrs attrs) {
  // Tested before any formatting, so a disabled record builds no timestamp or string.
  if (!Enabled(level)) return;
  std::string line = Timestamp();
  line += ' ';
  line += FormatRecord(level, message, preset, attrs);
  line += '\n';
  WriteLine(line);
}

// The empty preset used by the free Log function.
const std::vector<Attr> kNoAttrs;

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a Level outside the four enumerators, such as one cast from another int,
  // which prints as INFO.
  return "INFO";
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(g_level.load()); }

bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void SetOutput(std::ostream& out) {
  std::lock_guard lock(g_mu);
  g_stream = &out;
  g_file = nullptr;
}

void SetOutput(std::FILE* out) {
  std::lock_guard lock(g_mu);
  g_stream = nullptr;
  g_file = out;
}

void ResetOutput() { SetOutput(stderr); }

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t width;
    int32_t r = DecodeRune(text, i, width);
    // An invalid byte is escaped alone with width 1, so decoding resumes at the next byte: the
    // byte FF becomes \xff.
    if (r < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      // Printable characters are copied as their original bytes.
      out.append(text.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            AppendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
          } else {
            AppendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatValue(std::string_view value) {
  return NeedsQuoting(value) ? Quote(value) : std::string(value);
}

std::string FormatRecord(Level level, std::string_view message,
                         const std::vector<Attr>& preset, Attrs attrs) {
  std::string line(LevelWord(level));
  // With an empty message the line is just the level word and attributes, e.g. "WARN k=v"; preset
  // attributes always come before the call's own.
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  for (const Attr& a : preset) AppendKeyValue(line, a);
  for (const Attr& a : attrs) AppendKeyValue(line, a);
  return line;
}

Logger Logger::With(Attrs attrs) const {
  // Works on a copy, so the original logger keeps its presets and the new attributes follow them.
  Logger copy = *this;
  copy.preset_.insert(copy.preset_.end(), attrs.begin(), attrs.end());
  return copy;
}

void Logger::Log(Level level, std::string_view message, Attrs attrs) const {
  Emit(level, message, preset_, attrs);
}

void Log(Level level, std::string_view message, Attrs attrs) {
  Emit(level, message, kNoAttrs, attrs);
}

}  // namespace ferncask::log
