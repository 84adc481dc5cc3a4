/*
 * Carries out the room message action (code 6). Fn_WebUp_RoomMessage decodes and validates the
 * request, then creates, edits, deletes or reacts to a message, or reads a page, the newest
 * messages or a range. It then applies the session's subscription, visibility and unread settings.
 * Changes run in one update transaction on the room's messages bucket, are sent to the web
 * sessions, and are then handed to the room's other members on a background thread. Embedded files
 * are written by another background task, and each such task is counted in g_tasks so
 * WaitForRoomTasks can block until all have ended.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/conn/replay.h"
#include "core/datadir/datadir.h"
#include "core/datetime/datetime.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/store/store.h"
#include "core/util/reactions.h"
#include "core/util/util.h"
#include "core/web/mime.h"
#include "core/web/rooms.h"
#include "types/net_room.h"
#include "types/validate.h"

namespace ferncask::core::web {
namespace {

constexpr int kNetRoomMessage = 2;          // peer action code of room messages
constexpr size_t kPageSize = 25;            // messages per page of older messages
constexpr size_t kReplyTextLength = 164;    // bytes of an answered message's text shown
// 90 × 86400 = 7776000 seconds, which added to Created gives the embedded file's expiry.
constexpr uint32_t kEmbeddedFileLifetime = 7776000;  // 90 days

// Background tasks of this action, counted so the store can be closed after they ended.
std::mutex g_tasksMu;
// g_tasksCv wakes WaitForRoomTasks each time TaskEnded lowers the count.
std::condition_variable g_tasksCv;
// Tasks started and not yet ended, guarded by g_tasksMu.
int g_tasks = 0;

void TaskEnded() {
  std::lock_guard lock(g_tasksMu);
  g_tasks--;
  g_tasksCv.notify_all();
}

void StartTask(std::function<void()> task) {
  {
    std::lock_guard lock(g_tasksMu);
    // Raised before the thread starts, so a WaitForRoomTasks that runs meanwhile waits for this
    // task too.
    g_tasks++;
  }
  try {
    // The thread gets its own copy of task and is detached, so nothing joins it and only the
    // counter shows that it ended.
    std::thread([task] {
      task();
      TaskEnded();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: do the work here rather than drop it.
    task();
    TaskEnded();
  }
}

// Hands a change to the other members of the room; the outcome is not looked at (parcels for
// members that cannot be reached wait in their replay queues).
void HandToRoom(const Bytes& roomId, types::Net_RoomMessage message) {
  // roomId and message live in the task, so the caller's objects may go away before it runs.
  StartTask([roomId, message = std::move(message)] {
    (void)conn::SendToRoomWithReplay(roomId, kNetRoomMessage, message);
  });
}

Error SysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Writes `data` to a temporary file beside `path` and renames it over `path`, so that a
// download that has the file open never sees it truncated or half-written.
Status WriteFileReplacing(const std::string& path, const std::string& tmpPath, const Bytes& data) {
  // O_TRUNC clears a leftover part file of the same name, and 0600 limits access to the owning
  // user.
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open embedded file");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is retried.
      if (errno == EINTR) continue;
      Error e = SysError("write embedded file");
      ::close(fd);
      ::unlink(tmpPath.c_str());
      return e;
    }
    // A short write advances the offset, and the loop writes the rest.
    done += size_t(n);
  }
  if (::close(fd) != 0) {
    Error e = SysError("close embedded file");
    ::unlink(tmpPath.c_str());
    return e;
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename embedded file");
    ::unlink(tmpPath.c_str());
    return e;
  }
  return Ok();
}

// Fails when the room bucket or its messages bucket is missing.
Result<kv::Bucket*> MessagesBucket(kv::Tx& tx, const Bytes& roomId) {
  return db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kMessagesBucket});
}

Status ReadMessage(kv::Bucket& messages, const Bytes& id, types::RoomMessage& message) {
  auto value = messages.Get(id);
  // A missing id is an error, so edit and react end their transaction without writing.
  if (!value) return Error("message doesn't exist");
  if (auto r = types::Decode(*value, message); !r) return r.error();
  return Ok();
}

// Runs `change` in one update transaction on the room's messages bucket.
Status UpdateMessages(const Bytes& roomId, const std::function<Status(kv::Tx&, kv::Bucket&)>& change) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  // The Status returned by change becomes the result of the update.
  return store->Update([&](kv::Tx& tx) -> Status {
    auto messages = MessagesBucket(tx, roomId);
    if (!messages) return messages.error();
    return change(tx, **messages);
  });
}

// Reads a page in one read transaction on the room's messages bucket and formats each message
// that `walk` reaches; a message that does not decode is skipped.
Status ReadMessages(types::WebDown_RoomMessage& down, const Bytes& roomId,
                    const std::function<void(kv::Cursor&, const std::function<void(const kv::Entry&)>&)>& walk) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  return store->View([&](kv::Tx& tx) -> Status {
    auto messages = MessagesBucket(tx, roomId);
    if (!messages) return messages.error();
    kv::Cursor cursor = (*messages)->Cursor();
    // walk picks which entries are formatted and in what order, and format adds each decoded one
    // to down.
    walk(cursor, [&](const kv::Entry& entry) {
      types::RoomMessage message;
      if (!types::Decode(entry.value, message)) return;
      FormatRoomMessage(tx, down, roomId, Bytes(entry.key.begin(), entry.key.end()), message, nullptr);
    });
    return Ok();
  });
}

Status CreateMessage(WebContext& web, const types::WebUp_RoomMessage& up, const Bytes& roomId,
                     types::WebDown_RoomMessage& down) {
  const auto& create = up.Create;
  // The message id is a time-based index, and the file's Created time is read back from it below.
  const Bytes messageId = datetime::Index();
  const Bytes& ownId = store::PeerId();
  types::RoomMessage message{.PeerId = ownId, .Text = create.Text};

  if (!create.FileData.empty()) {
    // The file id is the hash of the bytes, so the same content sent twice goes to the same
    // downloads path.
    message.FileId = util::HashBytes(create.FileData);
    // Written beside the transaction; a failed write leaves the message without its content.
    if (auto st = WriteEmbeddedFile(message.FileId, messageId, create.FileData); !st) return st;
  }
  if (!create.ReplyId.empty()) {
    Result<Bytes> replyId = util::HexDecode(create.ReplyId);
    if (!replyId) return replyId.error();
    message.ReplyId = std::move(*replyId);
  }

  types::RoomFile file;
  types::WebDown_RoomFile fileDown{.RoomId = up.RoomId};
  const bool hasFile = !message.FileId.empty();
  auto st = UpdateMessages(roomId, [&](kv::Tx& tx, kv::Bucket& messages) -> Status {
    // The message and, when there is one, its file record under the room's files bucket are
    // written in the same transaction.
    if (auto put = messages.Put(messageId, types::Encode(message)); !put) return put;
    if (hasFile) {
      file = types::RoomFile{
          .PeerId = ownId,
          .Name = create.FileName,
          .Size = create.FileData.size(),
          .Created = datetime::ToUnix(datetime::FromUnixMsByte(messageId)),
          .Lifetime = kEmbeddedFileLifetime,
          .Done = true,
          .MsgId = messageId,
      };
      auto files = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kFilesBucket});
      if (!files) return files.error();
      if (auto put = (*files)->Put(message.FileId, types::Encode(file)); !put) return put;
      FormatRoomFile(fileDown, message.FileId, file);
    }
    // The fresh file record is passed in, so FormatRoomMessage does not read it back from the
    // store.
    FormatRoomMessage(tx, down, roomId, messageId, message, hasFile ? &file : nullptr);
    return Ok();
  });
  if (!st) return st;

  // A failing send returns before HandToRoom, so the stored message is then not handed to the
  // room.
  if (auto sent = SendRoomMessage(web.sessions, down); !sent) return sent;
  if (hasFile) {
    if (auto sent = SendRoomFile(web.sessions, fileDown); !sent) return sent;
  }
  // Ac 1 is a new message, and with a file the name and bytes travel inline to the members.
  types::Net_RoomMessage net{.Ac = 1, .RoomId = roomId, .Id = messageId, .Text = message.Text,
                             .ReplyId = message.ReplyId};
  if (hasFile) {
    net.FileName = create.FileName;
    net.FileData = create.FileData;
  }
  HandToRoom(roomId, std::move(net));
  return Ok();
}

Status UpdateMessage(WebContext& web, const types::WebUp_RoomMessage& up, const Bytes& roomId,
                     types::WebDown_RoomMessage& down) {
  Result<Bytes> id = util::HexDecode(up.Update.Id);
  if (!id) return id.error();
  auto st = UpdateMessages(roomId, [&](kv::Tx& tx, kv::Bucket& messages) -> Status {
    types::RoomMessage message;
    if (auto read = ReadMessage(messages, *id, message); !read) return read;
    message.Text = up.Update.Text;
    // Updated is now in Unix seconds, and FormatRoomMessage shows it only when it is non-zero.
    message.Updated = datetime::ToUnix(datetime::Now());
    if (auto put = messages.Put(*id, types::Encode(message)); !put) return put;
    FormatRoomMessage(tx, down, roomId, *id, message, nullptr);
    return Ok();
  });
  if (!st) return st;
  if (auto sent = SendRoomMessage(web.sessions, down); !sent) return sent;
  // Ac 2 carries only the new text.
  HandToRoom(roomId, {.Ac = 2, .RoomId = roomId, .Id = *id, .Text = up.Update.Text});
  return Ok();
}

Status DeleteMessage(WebContext& web, const types::WebUp_RoomMessage& up, const Bytes& roomId,
                     types::WebDown_RoomMessage& down) {
  Result<Bytes> id = util::HexDecode(up.Delete);
  if (!id) return id.error();
  bool own = false;
  auto st = UpdateMessages(roomId, [&](kv::Tx&, kv::Bucket& messages) -> Status {
    auto value = messages.Get(*id);
    if (!value) return Error("message doesn't exist");
    // A message that does not decode is still deleted, but only here.
    types::RoomMessage message;
    // own stays false for a message that does not decode, so such a delete never reaches other
    // members.
    if (types::Decode(*value, message)) own = message.PeerId == store::PeerId();
    return messages.Delete(*id);
  });
  if (!st) return st;
  down.Delete = util::HexEncode(*id);
  if (auto sent = SendRoomMessage(web.sessions, down); !sent) return sent;
  // Another member's message is removed from this node only.
  if (own) HandToRoom(roomId, {.Ac = 3, .RoomId = roomId, .Id = *id});
  return Ok();
}

Status ReactToMessage(WebContext& web, const types::WebUp_RoomMessage& up, const Bytes& roomId,
                      types::WebDown_RoomMessage& down) {
  Result<Bytes> id = util::HexDecode(up.React.Id);
  if (!id) return id.error();
  int change = 0;
  auto st = UpdateMessages(roomId, [&](kv::Tx& tx, kv::Bucket& messages) -> Status {
    types::RoomMessage message;
    if (auto read = ReadMessage(messages, *id, message); !read) return read;
    // The value ReactionToggle returns is sent to the room as the net message's Ac.
    change = util::ReactionToggle(store::PeerId(), up.React.Text, message.Reacts);
    if (auto put = messages.Put(*id, types::Encode(message)); !put) return put;
    FormatRoomMessage(tx, down, roomId, *id, message, nullptr);
    return Ok();
  });
  if (!st) return st;
  if (auto sent = SendRoomMessage(web.sessions, down); !sent) return sent;
  HandToRoom(roomId, {.Ac = uint8_t(change), .RoomId = roomId, .Id = *id, .React = up.React.Text});
  return Ok();
}

// The page of messages before `GetAfterIndex` (not included), newest first.
Status PageBefore(const ConnPtr& conn, const types::WebUp_RoomMessage& up, const Bytes& roomId,
                  types::WebDown_RoomMessage& down) {
  Result<Bytes> id = util::HexDecode(up.GetAfterIndex);
  if (!id) return id.error();
  auto st = ReadMessages(down, roomId, [&](kv::Cursor& cursor, const auto& format) {
    // An id after the newest message gives an empty page.
    if (!cursor.Seek(*id)) return;
    for (size_t i = 0; i < kPageSize; i++) {
      auto at = cursor.Prev();
      if (!at) break;
      format(*at);
    }
  });
  if (!st) return st;
  return SendParcelToOne(conn, 6, down);
}

Status Recent(const ConnPtr& conn, const types::WebUp_RoomMessage& up, const Bytes& roomId,
              types::WebDown_RoomMessage& down) {
  // Only this read sets Clear in the record it sends.
  down.Clear = true;
  auto st = ReadMessages(down, roomId, [&](kv::Cursor& cursor, const auto& format) {
    auto at = cursor.Last();
    // GetRecent 3 sends the last three keys, newest first, or fewer when the room holds fewer.
    for (uint32_t i = 0; at && i < up.GetRecent; i++) {
      format(*at);
      at = cursor.Prev();
    }
  });
  if (!st) return st;
  return SendParcelToOne(conn, 6, down);
}

// The messages from Start up to End (not included). `skipped` tells that Start lies after End:
// then nothing is read or sent.
Status Range(const ConnPtr& conn, const types::WebUp_RoomMessage& up, const Bytes& roomId,
             types::WebDown_RoomMessage& down, bool& skipped) {
  Result<Bytes> start = util::HexDecode(up.GetRange.Start);
  if (!start) return start.error();
  Result<Bytes> end = util::HexDecode(up.GetRange.End);
  if (!end) return end.error();
  // Ids compare as bytes, and a reversed range sends nothing.
  if (*start > *end) {
    skipped = true;
    return Ok();
  }
  auto st = ReadMessages(down, roomId, [&](kv::Cursor& cursor, const auto& format) {
    for (auto at = cursor.Seek(*start); at; at = cursor.Next()) {
      // The walk stops only at a key equal to End, so an End that is not a stored id lets it run
      // to the last message.
      if (std::ranges::equal(at->key, *end)) break;
      format(*at);
    }
  });
  if (!st) return st;
  return SendParcelToOne(conn, 6, down);
}

}  // namespace

Status Fn_WebUp_RoomMessage(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                            std::span<const uint8_t> payload) {
  types::WebUp_RoomMessage up;
  if (auto r = types::Decode(payload, up); !r) return r.error();
  if (auto valid = types::Validate(up); !valid) return valid;

  // The record carries the room id as the hex the client sent.
  types::WebDown_RoomMessage down{.RoomId = up.RoomId};
  Result<Bytes> roomId = util::HexDecode(up.RoomId);
  if (!roomId) return roomId.error();

  const auto& c = up.Create;
  Status st = Ok();
  // Branches are tried in this order and only the first match runs. A file needs both name and
  // data, and a request matching none only changes session state below.
  if (!c.Text.empty() || (!c.FileName.empty() && !c.FileData.empty())) {
    st = CreateMessage(web, up, *roomId, down);
  } else if (!up.Update.Id.empty() && !up.Update.Text.empty()) {
    st = UpdateMessage(web, up, *roomId, down);
  } else if (!up.Delete.empty()) {
    st = DeleteMessage(web, up, *roomId, down);
  } else if (!up.React.Id.empty() && !up.React.Text.empty()) {
    st = ReactToMessage(web, up, *roomId, down);
  } else if (!up.GetAfterIndex.empty()) {
    st = PageBefore(conn, up, *roomId, down);
  } else if (up.GetRecent > 0) {
    st = Recent(conn, up, *roomId, down);
  } else if (!up.GetRange.Start.empty() && !up.GetRange.End.empty()) {
    bool skipped = false;
    st = Range(conn, up, *roomId, down, skipped);
    // A reversed range returns here, so subscription, visibility and unread flags are not applied.
    if (st && skipped) return Ok();
  }
  // A failing action also skips the session and unread changes.
  if (!st) return st;

  if (up.Subscribe != 0 || up.Visible != 0) {
    web.sessions.Update(sessionId, [&](wsConn& s) {
      // For both fields 1 sets and 2 clears, while 0 or other values leave the field unchanged.
      if (up.Subscribe == 1) s.RoomChatSubscribe = *roomId;
      if (up.Subscribe == 2) s.RoomChatSubscribe.clear();
      if (up.Visible == 1) s.RoomChatVisible = true;
      if (up.Visible == 2) s.RoomChatVisible = false;
    });
  }
  // Run here rather than in a task: it only stores the count and queues the announcements.
  if (up.UnreadZero) DoRoomUnread(web.sessions, *roomId, false);
  return Ok();
}

void FormatRoomMessage(kv::Tx& tx, types::WebDown_RoomMessage& down, const Bytes& roomId,
                       const Bytes& messageId, const types::RoomMessage& message,
                       const types::RoomFile* file) {
  types::WebDown_RoomMessage__Data entry{.PeerId = util::HexEncode(message.PeerId), .Text = message.Text};
  // Updated is sent only for edited messages, since 0 means never edited.
  if (message.Updated != 0) entry.Updated = datetime::ToISO(datetime::FromUnix(message.Updated));
  for (const auto& react : message.Reacts) {
    types::WebDown_RoomMessage__Data__Reacts out{.Text = react.Text};
    for (const Bytes& peer : react.PeerIds) out.PeerIds.push_back(util::HexEncode(peer));
    entry.Reacts.push_back(std::move(out));
  }

  if (!message.FileId.empty()) {
    types::RoomFile stored;
    // When the caller passed no file record, it is read from the room's files bucket in this
    // transaction.
    if (file == nullptr && !roomId.empty()) {
      auto files = db::BucketPath(tx, {db::kRoomsBucket, roomId, db::kFilesBucket});
      auto value = files ? (*files)->Get(message.FileId) : std::nullopt;
      if (value && types::Decode(*value, stored)) file = &stored;
    }
    // Without its record (the file expired, for example) the message shows no file.
    if (file != nullptr) {
      entry.FileId = util::HexEncode(message.FileId);
      entry.FileName = file->Name;
      entry.FileMime = TypeByExtension(Extension(file->Name));
      entry.FileSize = file->Size;
    }
  }

  if (!message.ReplyId.empty() && !roomId.empty()) {
    auto messages = MessagesBucket(tx, roomId);
    auto value = messages ? (*messages)->Get(message.ReplyId) : std::nullopt;
    types::RoomMessage answered;
    // A reply whose answered message is gone or does not decode shows no reply fields. A 300-byte
    // answered text shows its first 164 bytes.
    if (value && types::Decode(*value, answered)) {
      entry.ReplyId = util::HexEncode(message.ReplyId);
      entry.ReplyPeerId = util::HexEncode(answered.PeerId);
      entry.ReplyText = answered.Text.substr(0, kReplyTextLength);
    }
  }
  down.Data[util::HexEncode(messageId)] = std::move(entry);
}

// Only schedules the write and returns Ok once both paths are built, so a write failure is only
// logged. The part name includes the message id, so two messages with the same file write separate
// part files before each renames onto the same final path.
Status WriteEmbeddedFile(const Bytes& fileId, const Bytes& messageId, Bytes data) {
  const std::string fileHex = util::HexEncode(fileId);
  Result<std::string> path = datadir::Path({"downloads", fileHex});
  if (!path) return path.error();
  Result<std::string> tmpPath = datadir::Path({"downloads", fileHex + "." + util::HexEncode(messageId) + ".part"});
  if (!tmpPath) return tmpPath.error();
  StartTask([path = *path, tmpPath = *tmpPath, data = std::move(data)] {
    if (auto st = WriteFileReplacing(path, tmpPath, data); !st) {
      log::Error("write embedded file", {{"err", st.error()}});
    }
  });
  return Ok();
}

void WaitForRoomTasks() {
  std::unique_lock lock(g_tasksMu);
  // Returns at once when no task runs, and a task started after the wait returns is not waited
  // for.
  g_tasksCv.wait(lock, [] { return g_tasks == 0; });
}

}  // namespace ferncask::core::web
