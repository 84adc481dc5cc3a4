/*
 * Maps file extensions to media types through one process-wide table built on first use. The
 * built-in pairs go in first, then /etc/mime.types adds only extensions not yet present. moreMime
 * later overwrites or adds its own set. A shared_mutex lets lookups read concurrently while
 * moreMime writes, and every stored type passes through WithCharset.
 */
#include "core/web/mime.h"

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

namespace ferncask::core::web {
namespace {

// mu guards `types` for lookups and moreMime. The first build in GetTable happens inside the
// static initialiser, before any lock is taken.
struct Table {
  std::shared_mutex mu;
  std::map<std::string, std::string> types;  // extension with dot -> media type
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text types get an explicit charset, so browsers never guess one.
std::string WithCharset(std::string type) {
  // A type that already names a charset is kept as it is, and "text/css" becomes "text/css;
  // charset=utf-8".
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

void LoadSystemTable(std::map<std::string, std::string>& types) {
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    // Text from '#' on is dropped, so "image/png png # note" keeps "image/png png".
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // The first field is the type. Blank or comment-only lines are skipped, and a type with no
    // extensions adds nothing.
    if (!(fields >> type)) continue;
    // Each further field is an extension without its dot, so "PNG" is stored as ".png".
    while (fields >> ext) {
      // The first entry for an extension wins, and the built-in list wins over the file.
      types.emplace("." + Lower(ext), WithCharset(type));
    }
  }
}

Table& GetTable() {
  // Built once by the static initialiser and never freed, so the returned reference stays valid
  // for the life of the process.
  static Table* table = [] {
    auto* t = new Table;
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},      {".css", "text/css"},
        {".gif", "image/gif"},        {".htm", "text/html"},
        {".html", "text/html"},       {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},       {".js", "text/javascript"},
        {".json", "application/json"}, {".mjs", "text/javascript"},
        {".pdf", "application/pdf"},  {".png", "image/png"},
        {".svg", "image/svg+xml"},    {".wasm", "application/wasm"},
        {".webp", "image/webp"},      {".xml", "text/xml"},
    };
    // emplace keeps the first entry, so this order makes built-in types win over /etc/mime.types.
    // A missing file leaves only the built-in list.
    for (const auto& [ext, type] : builtin) t->types.emplace(ext, WithCharset(type));
    LoadSystemTable(t->types);
    return t;
  }();
  return *table;
}

}  // namespace

// insert_or_assign overwrites, so these types replace built-in or system entries for the same
// extensions. A second run stores the same values again.
void moreMime() {
  const std::pair<const char*, const char*> more[] = {
      {".md", "text/markdown"},
      {".epub", "application/epub+zip"},
      {".rss", "application/rss+xml"},
      {".iso", "application/vnd.efi.iso"},
      {".mkv", "video/matroska"},
      {".mka", "audio/matroska"},
      {".jxl", "image/jxl"},
      {".heif", "image/heif"},
      {".heic", "image/heic"},
      {".heifs", "image/heif-sequence"},
      {".heics", "image/heic-sequence"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  Table& t = GetTable();
  std::unique_lock lock(t.mu);
  for (const auto& [ext, type] : more) t.types.insert_or_assign(ext, WithCharset(type));
}

std::string TypeByExtension(std::string_view ext) {
  // An empty extension is treated as unknown without touching the table.
  if (ext.empty()) return "";
  Table& t = GetTable();
  std::shared_lock lock(t.mu);
  // Tried as given first, then lowered, so ".PNG" misses and then finds ".png".
  if (auto it = t.types.find(std::string(ext)); it != t.types.end()) return it->second;
  if (auto it = t.types.find(Lower(ext)); it != t.types.end()) return it->second;
  return "";
}

std::string_view Extension(std::string_view name) {
  // Scans backwards from the end. "dir.x/file" meets '/' first and gives "", "a.tar.gz" gives
  // ".gz", and ".bashrc" gives the whole name.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace ferncask::core::web
