/*
 * Runs the accepting side of peer connections: InitNet reads NetPort, Server::Listen binds one
 * socket (dual-stack IPv6, or IPv4 alone) and Start runs AcceptLoop on a thread of its own. Each
 * accepted socket is served on a detached thread by ServeConn, which reads parcels until a read
 * fails and dispatches each by action code through the Handlers map. The map and the
 * active-connection counter are held by shared_ptr, so detached threads keep them alive even after
 * the Server is gone. Stop shuts the listening socket down to wake accept; the destructor then
 * joins the accept thread and closes the descriptor.
 */
#include "core/net/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/config/config.h"
#include "core/log/log.h"
#include "core/web/web.h"

namespace ferncask::core::net {
namespace {

// Built once on first use; every line it writes carries for=net.
const log::Logger& NetLog() {
  static const log::Logger logger{{"for", "net"}};
  return logger;
}

// Reads errno, so it must be called before anything that may change it.
Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A listening socket on every address: IPv6 with IPv4-mapped addresses, or IPv4 alone where
// the host has no IPv6.
Result<int> ListenAny(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With IPV6_V6ONLY off, the one IPv6 socket also accepts IPv4 clients as mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Only a missing IPv6 family or address falls back to IPv4; any other error, such as the port
    // being in use, is returned.
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
      Error e = Errno("listen tcp :" + std::to_string(port));
      close(fd);
      return e;
    }
    close(fd);
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = Errno("listen tcp 0.0.0.0:" + std::to_string(port));
    close(fd);
    return e;
  }
  return fd;
}

}  // namespace

const Handlers& DefaultHandlers() {
  // Room files (5) and file chunks (6) are wired here with the file sharing.
  static const Handlers handlers{
      {conn::kActionRoomMessage,
       [](conn::Parconn& c, const Bytes& payload) {
         return Fn_Net_RoomMessage(c.PeerId, payload, web::ProcessSessions());
       }},
      {conn::kActionUpdatePeerInfo,
       [](conn::Parconn& c, const Bytes& payload) { return Fn_Net_UpdatePeerInfo(c.PeerId, payload); }},
      {conn::kActionNegotiateProtocol,
       [](conn::Parconn& c, const Bytes& payload) { return Fn_NetAsk_NegotiateProtocol(c, payload); }},
  };
  return handlers;
}

Result<std::unique_ptr<Server>> Server::Listen(uint16_t port, Handlers handlers) {
  auto fd = ListenAny(port);
  if (!fd) return fd.error();
  if (listen(*fd, SOMAXCONN) != 0) {
    Error e = Errno("listen");
    close(*fd);
    return e;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel chooses the port, so the bound address is read back, in whichever
  // family ListenAny used.
  getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t actual = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Server>(new Server(*fd, actual, std::move(handlers)));
}

Server::~Server() {
  Stop();
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

void Server::Start() { thread_ = std::thread([this] { AcceptLoop(); }); }

void Server::Stop() {
  // The exchange makes every call after the first, including the destructor's, do nothing.
  if (stopping_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
}

bool Server::WaitIdle(conn::Millis timeout) const {
  const auto deadline = conn::Clock::now() + timeout;
  // Polls the shared counter every 10 ms until it reaches zero or the deadline passes.
  while (*active_ > 0) {
    if (conn::Clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After Stop's shutdown, accept fails and this ends the loop instead of logging an error.
      if (stopping_) break;
      if (errno == EINTR) continue;
      NetLog().Error("net accept", {{"err", Errno("accept")}});
      // Out of descriptors or memory: pause briefly instead of spinning on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100000);
      continue;
    }
    // Counted before the thread starts, so WaitIdle cannot miss a connection that is accepted but
    // not yet running.
    ++*active_;
    // Captures shared_ptr copies rather than `this`, so a detached thread can outlive the Server.
    std::thread([handlers = handlers_, active = active_, fd] {
      ServeConn(conn::Socket(fd), *handlers);
      --*active;
    }).detach();
  }
}

void ServeConn(conn::Socket socket, const Handlers& handlers) {
  conn::Parconn pc = conn::NewReceiver(std::move(socket));
  for (;;) {
    auto parcel = pc.Read();
    if (!parcel) {
      // EOF is the normal end of a connection and is not logged.
      if (parcel.error().text() != "EOF") NetLog().Debug("conn read", {{"err", parcel.error()}});
      break;
    }
    NetLog().Debug("parcel intake", {{"action", parcel->Ac}});
    auto handler = handlers.find(parcel->Ac);
    // A parcel without a handler is skipped, and reading goes on.
    if (handler == handlers.end()) continue;
    // A handler's error is logged but does not close the connection.
    if (Status st = handler->second(pc, parcel->Pl); !st) {
      NetLog().Error("action function", {{"err", st.error()}});
    }
  }
  (void)pc.Close();
}

void InitNet() {
  const uint32_t port = config::Active().Get().NetPort;
  log::Info("starting TCP server", {{"address", "0.0.0.0:" + std::to_string(port)}});
  auto server = Server::Listen(uint16_t(port), DefaultHandlers());
  if (!server) {
    log::Error("TCP server", {{"err", server.error()}});
    return;
  }
  // The server runs for the life of the process.
  Server* running = server->release();
  running->Start();
}

}  // namespace ferncask::core::net
