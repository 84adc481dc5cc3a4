#pragma once
// A TCP socket with a deadline, and a MessagePack object stream over it: a reader that pulls
// whole objects with a byte bound, and a buffered writer.
//
// Header-only on purpose: the parcel connection (this folder) hands handshake openings to the
// handshake package, which runs on these same streams; keeping them inline avoids a cycle
// between the two libraries.
//
// Sockets are blocking in effect: every call waits with poll() until the data is there or the
// deadline has passed ("i/o timeout"). A socket is used by one thread at a time.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "core/util/bytes.h"
#include "core/util/error.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"
#include "types/record.h"

namespace ferncask::core::conn {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The read bound of one operation: 17 MiB.
inline constexpr size_t kReadBound = 17825792;

// The time limits of the peer network. Tests shorten them before they start any connection;
// they are not changed while connections run.
struct Timeouts {
  Millis io{std::chrono::seconds(60)};          // one parcel read or write
  Millis handshake{std::chrono::seconds(600)};  // a whole handshake
  Millis dial{std::chrono::seconds(60)};        // one TCP dial
  Millis dialFallback{std::chrono::seconds(45)};  // the parallel dial gives up
};
inline Timeouts& MutableTimeouts() {
  static Timeouts timeouts;
  return timeouts;
}
inline const Timeouts& GetTimeouts() { return MutableTimeouts(); }
inline void SetTimeouts(const Timeouts& t) { MutableTimeouts() = t; }

// "ip:port", with an IPv6 address (any text holding a colon) in square brackets.
inline std::string JoinHostPort(const std::string& ip, uint32_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), deadline_(o.deadline_) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      deadline_ = o.deadline_;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Dials ip:port, waiting at most `timeout`.
  static Result<Socket> Dial(const std::string& ip, uint32_t port, Millis timeout) {
    const std::string address = JoinHostPort(ip, port);
    auto fail = [&](const std::string& why) { return Error("dial tcp " + address + ": " + why); };
    if (port == 0 || port > 65535) return fail("invalid port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
      return fail(std::string("lookup ") + ip + ": " + gai_strerror(rc));
    }
    const auto deadline = Clock::now() + timeout;
    std::string last = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      Socket s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!s.open()) {
        last = std::strerror(errno);
        continue;
      }
      s.SetDeadline(deadline);
      if (connect(s.fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          last = "connect: " + std::string(std::strerror(errno));
          continue;
        }
        if (auto st = s.Wait(POLLOUT); !st) {
          last = st.error().text();
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = "connect: " + std::string(std::strerror(err));
          continue;
        }
      }
      int one = 1;
      setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      s.SetDeadline(Clock::time_point::max());
      freeaddrinfo(found);
      return s;
    }
    freeaddrinfo(found);
    return fail(last);
  }

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The time by which every later read or write must be done.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void SetTimeout(Millis d) { deadline_ = Clock::now() + d; }

  // Some bytes, at most n; "EOF" when the peer closed the connection.
  Result<size_t> Read(uint8_t* buf, size_t n) {
    for (;;) {
      if (fd_ < 0) return Error("use of closed network connection");
      ssize_t got = recv(fd_, buf, n, 0);
      if (got > 0) return size_t(got);
      if (got == 0) return Error("EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::strerror(errno));
      if (auto st = Wait(POLLIN); !st) return st.error();
    }
  }

  Status WriteAll(std::span<const uint8_t> data) {
    while (!data.empty()) {
      if (fd_ < 0) return Error("use of closed network connection");
      ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data = data.subspan(size_t(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::strerror(errno));
      if (auto st = Wait(POLLOUT); !st) return st;
    }
    return Ok();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Status Wait(short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline_ - Clock::now()).count();
      if (deadline_ == Clock::time_point::max()) left = -1;
      else if (left <= 0) return Error("i/o timeout");
      pollfd p{fd_, events, 0};
      int rc = poll(&p, 1, left > 1000000 ? 1000000 : int(left));
      if (rc > 0) return Ok();  // readable, writable, or an error the next call reports
      if (rc < 0 && errno != EINTR) return Error(std::strerror(errno));
    }
  }

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};

namespace detail {

// Finds where the MessagePack values that start in `in` end, resuming from `pos` with
// `pending` values still to pass over; it advances both. Returns 1 when every value is
// complete, 0 when more input is needed and -1 on a byte that starts no MessagePack value.
// Only the value headers are inspected, so the cost is linear in the input however it arrives.
inline int ScanValues(std::span<const uint8_t> in, size_t& pos, uint64_t& pending) {
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in[at + i];
    return v;
  };
  while (pending > 0) {
    if (pos >= in.size()) return 0;
    const uint8_t b = in[pos];
    size_t head = 1;      // header bytes
    int lenBytes = 0;     // size of a length field that follows the type byte
    uint64_t body = 0;    // payload bytes after the header
    uint64_t children = 0;
    bool perElementTwo = false;  // maps hold two values per entry
    if (b <= 0x7f || b >= 0xe0) {
    } else if (b <= 0x8f) {
      children = 2 * uint64_t(b & 0x0f);
    } else if (b <= 0x9f) {
      children = b & 0x0f;
    } else if (b <= 0xbf) {
      body = b & 0x1f;
    } else {
      switch (b) {
        case 0xc0: case 0xc2: case 0xc3: break;
        case 0xc4: case 0xd9: lenBytes = 1; break;
        case 0xc5: case 0xda: lenBytes = 2; break;
        case 0xc6: case 0xdb: lenBytes = 4; break;
        case 0xc7: lenBytes = 1; body = 1; break;  // ext: length, then a type byte
        case 0xc8: lenBytes = 2; body = 1; break;
        case 0xc9: lenBytes = 4; body = 1; break;
        case 0xca: body = 4; break;
        case 0xcb: body = 8; break;
        case 0xcc: case 0xd0: body = 1; break;
        case 0xcd: case 0xd1: body = 2; break;
        case 0xce: case 0xd2: body = 4; break;
        case 0xcf: case 0xd3: body = 8; break;
        case 0xd4: body = 2; break;
        case 0xd5: body = 3; break;
        case 0xd6: body = 5; break;
        case 0xd7: body = 9; break;
        case 0xd8: body = 17; break;
        case 0xdc: lenBytes = 2; children = 1; break;
        case 0xdd: lenBytes = 4; children = 1; break;
        case 0xde: lenBytes = 2; children = 1; perElementTwo = true; break;
        case 0xdf: lenBytes = 4; children = 1; perElementTwo = true; break;
        default: return -1;  // 0xc1
      }
    }
    head += size_t(lenBytes);
    if (pos + head > in.size()) return 0;
    if (lenBytes > 0) {
      uint64_t len = be(pos + 1, lenBytes);
      if (children) {
        children = perElementTwo ? 2 * len : len;
      } else {
        body += len;
      }
    }
    if (in.size() - pos - head < body) return 0;
    pos += head + size_t(body);
    pending = pending - 1 + children;
  }
  return 1;
}

}  // namespace detail

// A MessagePack object stream over a socket it owns.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() { return socket_; }
  void SetTimeout(Millis d) { socket_.SetTimeout(d); }
  // Allows the next reads to pull kReadBound more bytes from the connection. A new stream may
  // pull nothing until this is called.
  void ResetBounds() { remaining_ = kReadBound; }
  void Close() { socket_.Close(); }

  // The bytes of one whole object. When the input ends inside it (the peer closed, or the read
  // bound is spent) or a byte starts no value, the bytes so far come with `complete` false so
  // that the decoder can name the reason and the field; an input that ends before the object
  // began is the error "EOF".
  struct Object {
    Bytes bytes;
    bool complete = false;
  };
  Result<Object> ReadObject() {
    size_t pos = 0;
    uint64_t pending = 1;
    for (;;) {
      int r = detail::ScanValues(in_, pos, pending);
      if (r == 1) {
        Object out{Bytes(in_.begin(), in_.begin() + long(pos)), true};
        in_.erase(in_.begin(), in_.begin() + long(pos));
        return out;
      }
      if (r < 0) return TakeAll();
      if (remaining_ == 0) {
        if (in_.empty()) return Error("EOF");
        return TakeAll();
      }
      uint8_t buf[65536];
      auto got = socket_.Read(buf, std::min(sizeof buf, remaining_));
      if (!got) {
        if (got.error().text() == "EOF" && !in_.empty()) return TakeAll();
        return got.error();
      }
      remaining_ -= *got;
      in_.insert(in_.end(), buf, buf + *got);
    }
  }

  template <types::Record R>
  Status ReadRecord(R& record) {
    auto obj = ReadObject();
    if (!obj) return obj.error();
    auto rest = types::Decode(obj->bytes, record);
    if (!rest) return rest.error();
    if (!obj->complete) return Error(std::string(msgpack::kErrShortBytes));
    return Ok();
  }

  // One bare bin object.
  Result<Bytes> ReadBin() {
    auto obj = ReadObject();
    if (!obj) return obj.error();
    msgpack::Reader reader(obj->bytes);
    auto bin = reader.ReadBin();
    if (!bin) return bin.error();
    if (!obj->complete) return Error(std::string(msgpack::kErrShortBytes));
    return std::move(*bin);
  }

  template <types::Record R>
  void AppendRecord(const R& record) {
    types::EncodeTo(record, out_);
  }
  void AppendBin(std::span<const uint8_t> bin) { msgpack::AppendBin(out_, bin); }

  // Sends what was appended.
  Status Flush() {
    Bytes out = std::move(out_);
    out_.clear();
    return socket_.WriteAll(out);
  }

 private:
  Object TakeAll() {
    Object out{std::move(in_), false};
    in_.clear();
    return out;
  }

  Socket socket_;
  Bytes in_;   // read from the connection, not yet handed out
  Bytes out_;  // appended, not yet flushed
  size_t remaining_ = 0;
};

}  // namespace ferncask::core::conn
