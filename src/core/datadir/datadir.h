#pragma once
// The data directory and the checked construction of every path inside it.

#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace ferncask::core::datadir {

// The absolute path of the data directory. Set by the command-line step during start-up,
// before any other thread runs; read-only afterwards.
const std::string& DataDir();
void SetDataDir(std::string absolutePath);

// The data directory joined with `segments` and cleaned. Each segment must be local (not
// empty, not absolute, not leading out of its parent) and hold only A-Z, a-z, 0-9, blank,
// ".", "_" and "-"; the first bad segment gives "path segment is not local" or
// "path segment contains invalid character".
Result<std::string> Path(const std::vector<std::string>& segments);

// Lexical clean-up of a slash-separated path: repeated "/" and "." elements removed, ".."
// resolved against the element before it (at the root it stays the root). "" gives ".".
std::string Clean(std::string_view path);

// The absolute, cleaned form of `path`; a relative path is taken from the current working
// directory. The path need not exist.
Result<std::string> Absolute(std::string_view path);

// All but the last element of `path`, cleaned ("." when there is no slash).
std::string Parent(std::string_view path);

}  // namespace ferncask::core::datadir
