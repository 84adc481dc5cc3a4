// Web sessions over WebSocket: one reader that runs the actions in order, one writer that sends
// queued parcels and keep-alive pings in order, and a keep-alive that ends a silent session.

#include <deque>
#include <variant>

#include "core/util/util.h"
#include "core/web/actions.h"
#include "core/web/beast.h"

namespace ferncask::core::web {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// The web message limit: 17 MiB per message.
constexpr size_t kReadLimit = 17825792;

struct Ping {};
using Outgoing = std::variant<std::shared_ptr<const Bytes>, Ping>;

class WebSession : public Conn, public std::enable_shared_from_this<WebSession> {
 public:
  WebSession(WebContext& web, SessionTimes times, WsStream ws)
      : web_(web),
        times_(times),
        ws_(std::move(ws)),
        wake_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        pongTimer_(ws_.get_executor()) {}

  // Called from any thread: the message joins the queue on the session's strand.
  void Write(std::shared_ptr<const Bytes> message) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
      self->Enqueue(message);
    });
  }

  asio::awaitable<void> Run(Request request) {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kReadLimit);
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaitingPong_ = false;
        pongTimer_.cancel();
      }
    });

    beast::error_code ec;
    co_await ws_.async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) {
      web_.log.Debug("websocket upgrade", {{"err", ec.message()}});
      co_return;
    }
    Result<std::string> id = util::RidStr();
    if (!id) {
      web_.log.Error("websocket session id", {{"err", id.error()}});
      Cancel();
      co_return;
    }
    id_ = *id;
    web_.sessions.Add(id_, self);

    auto ex = ws_.get_executor();
    asio::co_spawn(ex, self->Writer(), asio::detached);
    asio::co_spawn(ex, self->KeepAlive(), asio::detached);
    co_await Reader();
    Cancel();
    web_.sessions.Remove(id_);
  }

 private:
  void Enqueue(Outgoing item) {
    if (closed_) return;
    queue_.push_back(std::move(item));
    wake_.cancel();
  }

  // Ends the session at once: the connection closes without a closing handshake, which ends the
  // reader, the writer and the keep-alive.
  void Cancel() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    wake_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
  }

  asio::awaitable<void> Reader() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
      if (ec || closed_) co_return;
      auto data = buffer.cdata();
      // Parcels of one session run one after the other: the next read starts when the action
      // has finished.
      HandleMessage(web_, shared_from_this(), id_,
                    {static_cast<const uint8_t*>(data.data()), data.size()});
    }
  }

  asio::awaitable<void> Writer() {
    auto self = shared_from_this();
    for (;;) {
      while (queue_.empty() && !closed_) {
        beast::error_code ec;
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await wake_.async_wait(redirect_error(use_awaitable, ec));
      }
      if (closed_) co_return;
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      if (std::holds_alternative<Ping>(item)) {
        co_await ws_.async_ping({}, redirect_error(use_awaitable, ec));
        if (ec) {
          Cancel();
          co_return;
        }
      } else {
        const Bytes& message = *std::get<0>(item);
        // A failed write is not looked at: the reader or the keep-alive ends a broken session.
        co_await ws_.async_write(asio::buffer(message), redirect_error(use_awaitable, ec));
      }
    }
  }

  asio::awaitable<void> KeepAlive() {
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      pingTimer_.expires_after(times_.pingInterval);
      co_await pingTimer_.async_wait(redirect_error(use_awaitable, ec));
      if (closed_) co_return;
      awaitingPong_ = true;
      Enqueue(Ping{});
      pongTimer_.expires_after(times_.pongTimeout);
      co_await pongTimer_.async_wait(redirect_error(use_awaitable, ec));
      if (closed_) co_return;
      if (awaitingPong_) {
        web_.log.Debug("websocket ping timed out");
        Cancel();
        co_return;
      }
    }
  }

  WebContext& web_;
  SessionTimes times_;
  WsStream ws_;
  std::string id_;
  std::deque<Outgoing> queue_;
  asio::steady_timer wake_;  // woken (cancelled) when the queue gets an item
  asio::steady_timer pingTimer_;
  asio::steady_timer pongTimer_;
  bool awaitingPong_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> RunWebSession(WebContext& web, SessionTimes times, WsStream ws, Request request) {
  auto session = std::make_shared<WebSession>(web, times, std::move(ws));
  co_await session->Run(std::move(request));
}

}  // namespace ferncask::core::web
