/*
 * Adds one room file to a web record keyed by its hex hash. Ids become hex, and the media type
 * comes from the extension of the file name. Created and the expiry time, which is Created plus
 * Lifetime in seconds, are both sent as ISO text.
 */
#include "core/datetime/datetime.h"
#include "core/util/util.h"
#include "core/web/mime.h"
#include "core/web/rooms.h"

namespace ferncask::core::web {

void FormatRoomFile(types::WebDown_RoomFile& down, const Bytes& fileHash, const types::RoomFile& file) {
  types::WebDown_RoomFile__Data entry{
      .PeerId = util::HexEncode(file.PeerId),
      .Name = file.Name,
      .Size = file.Size,
      .Mime = TypeByExtension(Extension(file.Name)),
      .Created = datetime::ToISO(datetime::FromUnix(file.Created)),
      .Expires = datetime::ToISO(datetime::FromUnix(file.Created + file.Lifetime)),
      .Done = file.Done,
      .MsgId = util::HexEncode(file.MsgId),
  };
  // An entry already present for the same hash is replaced.
  down.Data[util::HexEncode(fileHash)] = std::move(entry);
}

}  // namespace ferncask::core::web
