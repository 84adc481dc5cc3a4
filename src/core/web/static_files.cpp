/*
 * Finds an embedded file by exact path through a linear scan; nullptr when none matches.
 */
#include "core/web/static_files.h"

namespace ferncask::core::web {

const EmbeddedFile* FindEmbedded(std::string_view path) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace ferncask::core::web
