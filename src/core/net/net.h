#pragma once
// The node's peer-to-peer endpoint on the accepting side: a TCP server on the net port with one
// reading thread per connection, which hands every parcel to the handler of its action code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>

#include "core/conn/conn.h"
#include "core/util/error.h"

namespace ferncask::core::web {
class Sessions;
}

namespace ferncask::core::net {

// A handler of one action code. Handlers of codes that concern only the peer read
// `conn.PeerId`; those of asks (file chunks, protocol negotiation) answer on the connection.
using Handler = std::function<Status(conn::Parconn& conn, const Bytes& payload)>;
using Handlers = std::map<uint16_t, Handler>;

// The handlers wired so far. Codes without a handler (and 0 and 4, which have none) are read,
// authenticated and acknowledged, then ignored.
const Handlers& DefaultHandlers();

// A listening socket and its accept loop.
class Server {
 public:
  // Listens on every local address, IPv6 and IPv4, at `port` (0 picks a free port).
  static Result<std::unique_ptr<Server>> Listen(uint16_t port, Handlers handlers);
  ~Server();

  uint16_t port() const { return port_; }
  // Accepts in a thread of its own until Stop; every connection gets its own reading thread.
  void Start();
  // Stops accepting (open connections run on until they end).
  void Stop();
  // Waits until no connection of this server is being served any more, at most `timeout`;
  // false when some still is.
  bool WaitIdle(conn::Millis timeout) const;

 private:
  Server(int fd, uint16_t port, Handlers handlers)
      : fd_(fd), port_(port), handlers_(std::make_shared<Handlers>(std::move(handlers))) {}
  void AcceptLoop();

  int fd_;
  uint16_t port_;
  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Action 2: a change of a room's messages from the member `peerId`. The web sessions it is
// shown on may be null (no web server).
Status Fn_Net_RoomMessage(const Bytes& peerId, std::span<const uint8_t> payload,
                          web::Sessions* sessions);

// Action 3: a peer's new addresses and port replace those stored for it; nothing happens for
// a peer without a network record.
Status Fn_Net_UpdatePeerInfo(const Bytes& peerId, std::span<const uint8_t> payload);

// Action 7: answers a protocol negotiation on the connection and, when a version is agreed,
// renews the pair's secret with a fresh ML-KEM-1024 exchange.
Status Fn_NetAsk_NegotiateProtocol(conn::Parconn& conn, std::span<const uint8_t> payload);
// Stores a renewed secret with the version and the Unix time of the renewal: "peer not found"
// when the peer has no network record.
Status StoreRenewedSecret(const Bytes& peerId, const Bytes& secret, uint16_t version, uint64_t upgraded);

// The reading loop of one accepted connection.
void ServeConn(conn::Socket socket, const Handlers& handlers);

// Starts the TCP server on ActiveConfig's NetPort for the life of the process and returns at
// once. A failed listen is logged ("TCP server") and the node runs on without it.
void InitNet();

}  // namespace ferncask::core::net
