#pragma once
// The node's table of media types by file extension: a built-in list, the system's
// /etc/mime.types, and the node's own additions (`moreMime`). Used by the web routes and for the
// media type of files in room messages.

#include <string>
#include <string_view>

namespace ferncask::core::web {

// Adds the node's extra extensions (.md, .mkv, .woff2, ...) to the table. Idempotent.
void moreMime();

// The media type for an extension with its leading dot (".mkv"), or "" when unknown. Tries the
// extension as given, then in lower case. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extension of a file name: from its last "." to the end, or "" when there is no "." or a
// "/" follows the last one.
std::string_view Extension(std::string_view name);

}  // namespace ferncask::core::web
