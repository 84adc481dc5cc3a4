#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/datadir/datadir.h"
#include "core/hashany/hashany.h"
#include "core/web/actions.h"
#include "types/web_server.h"

namespace ferncask::core::web {
namespace {

// Serialises notepad actions, so concurrent writes each leave one whole text.
std::mutex g_notepadMu;

Error SysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write notepad");
    }
    text.remove_prefix(size_t(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read notepad");
    }
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

// Replaces the notepad with `text` as a whole: a temporary file is written and synced, then
// renamed over the notepad, so a crash or a full disk never leaves it empty or half-written.
Status ReplaceNotepad(const std::string& path, const std::string& tmpPath, std::string_view text) {
  Fd tmp(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (tmp.get() < 0) return SysError("open notepad");
  if (auto st = WriteAll(tmp.get(), text); !st) {
    ::unlink(tmpPath.c_str());
    return st;
  }
  if (::fsync(tmp.get()) != 0) {
    Error e = SysError("sync notepad");
    ::unlink(tmpPath.c_str());
    return e;
  }
  if (::close(tmp.release()) != 0) {
    Error e = SysError("close notepad");
    ::unlink(tmpPath.c_str());
    return e;
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename notepad");
    ::unlink(tmpPath.c_str());
    return e;
  }
  // Make the rename itself durable.
  Fd dir(::open(datadir::Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Ok();
}

}  // namespace

Status Fn_WebUp_Notepad(WebContext& web, const ConnPtr& conn, const std::string& sessionId,
                        std::span<const uint8_t> payload) {
  types::WebUp_Notepad up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  Result<std::string> path = datadir::Path({"notepad.txt"});
  if (!path) return path.error();
  Result<std::string> tmpPath = datadir::Path({"notepad.txt.tmp"});
  if (!tmpPath) return tmpPath.error();

  {
    std::lock_guard lock(g_notepadMu);
    // Every notepad action creates the file, so it exists from the first one on.
    Fd file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return SysError("open notepad");

    if (!up.Update.empty()) {
      if (auto st = ReplaceNotepad(*path, *tmpPath, up.Update); !st) return st;
      types::WebDown_Notepad down{.H = hashany::Hash(std::string_view(up.Update)), .Data = up.Update};
      // To the other sessions that follow the notepad; the writer gets no echo.
      web.sessions.WriteToSessions(21, types::Encode(down),
                                   [](const wsConn& s) { return s.NotepadSubscribe; }, sessionId);
    } else if (up.Get) {
      Result<std::string> text = ReadAll(file.get());
      if (!text) return text.error();
      types::WebDown_Notepad down{.H = hashany::Hash(std::string_view(*text)), .Data = *text};
      if (up.H.empty() || up.H != down.H) {
        if (auto st = SendParcelToOne(conn, 21, down); !st) return st;
      }
    }
  }

  if (up.Subscribe == 1 || up.Subscribe == 2) {
    bool follow = up.Subscribe == 1;
    web.sessions.Update(sessionId, [&](wsConn& s) { s.NotepadSubscribe = follow; });
  }
  return Ok();
}

}  // namespace ferncask::core::web
