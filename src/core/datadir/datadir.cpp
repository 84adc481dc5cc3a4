/*
 * Keeps the data directory in one process-wide string and builds paths under it. Path checks every
 * segment before joining any, so a bad segment gives an error and no path at all. The joined
 * result is then cleaned. Clean works only on text, and IsLocal, Absolute and Parent all rely on
 * it.
 */
#include "core/datadir/datadir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferncask::core::datadir {
namespace {

std::string g_dataDir;

bool IsLocal(std::string_view segment) {
  // A rooted segment is refused at once; otherwise cleaning decides, so "a/../.." cleans to ".."
  // and is refused, while "a/.." cleans to "." and passes.
  if (segment.empty() || segment.front() == '/') return false;
  std::string cleaned = Clean(segment);
  return cleaned != ".." && !cleaned.starts_with("../");
}

bool HasOnlyAllowedCharacters(std::string_view segment) {
  for (char c : segment) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::string& DataDir() { return g_dataDir; }

void SetDataDir(std::string absolutePath) { g_dataDir = std::move(absolutePath); }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingUps = 0;  // ".." elements of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    // In a rooted path an unmatched ".." is dropped, so "/../x" gives "/x". In a relative path it
    // is counted and written first, so "../a/../../b" gives "../../b".
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < leadingUps; ++k) {
    if (k > 0) out += '/';
    out += "..";
  }
  for (std::string_view part : parts) {
    // This skips the slash right after the root "/", so "/a" does not become "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes
  // until the path fits.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error(std::string("getwd: ") + std::strerror(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return Clean(cwd + "/" + std::string(path));
}

std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" rather than ".".
  return Clean(path.substr(0, slash + 1));
}

Result<std::string> Path(const std::vector<std::string>& segments) {
  for (const std::string& segment : segments) {
    if (!IsLocal(segment)) return Error("path segment is not local");
    if (!HasOnlyAllowedCharacters(segment)) {
      return Error("path segment contains invalid character");
    }
  }
  std::string joined = g_dataDir;
  for (const std::string& segment : segments) {
    // With an empty data directory the result stays relative, so segments "a" and "b" give "a/b".
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return Clean(joined);
}

}  // namespace ferncask::core::datadir
