/*
 * Checks incoming device and room message records against the limits in validate.h, feeding each
 * rule to a Validation so that every broken one is named in a single error.
 */
#include "types/validate.h"

namespace ferncask::types {

Status Validate(const WebUp_Device& r) {
  Validation v(WebUp_Device::kTypeName);
  // Create and Update are checked alike, so a report of "name" does not say which part broke.
  v.Check(r.Create.Name.size() <= kMaxNameLength, "name");
  v.Check(r.Update.Name.size() <= kMaxNameLength, "name");
  return v.Result();
}

Status Validate(const WebUp_RoomMessage& r) {
  Validation v(WebUp_RoomMessage::kTypeName);
  v.Check(!r.RoomId.empty(), "room id");
  v.Check(r.Create.FileName.size() <= kMaxFileNameLength, "image name");
  v.Check(r.Create.FileData.size() <= kMaxEmbeddedFileSize, "image size");
  v.Check(r.React.Text.size() <= kMaxReactionLength, "reaction");
  return v.Result();
}

Status Validate(const Net_RoomMessage& r) {
  Validation v(Net_RoomMessage::kTypeName);
  // An Ac of 0, or 4 and above, fails as "action".
  v.Check(r.Ac >= 1 && r.Ac <= 3, "action");
  v.Check(!r.RoomId.empty(), "room id");
  v.Check(!r.Id.empty(), "message id");
  v.Check(r.React.size() <= kMaxReactionLength, "reaction");
  v.Check(r.FileName.size() <= kMaxFileNameLength, "image name");
  v.Check(r.FileData.size() <= kMaxEmbeddedFileSize, "image size");
  return v.Result();
}

}  // namespace ferncask::types
