/*
 * Turns a decode failure into an error ending in " at " and its path segments joined by slashes;
 * an empty path adds nothing.
 */
#include "types/record.h"

namespace ferncask::types {

Error DecodePath::Wrap(const Error& reason) const {
  if (segments_.empty()) return reason;
  std::string text = reason.text() + " at ";
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) text += '/';
    text += segments_[i].owned.empty() ? std::string(segments_[i].name) : segments_[i].owned;
  }
  return Error(text);
}

}  // namespace ferncask::types
