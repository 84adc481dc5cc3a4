#pragma once
// Internal to core/web: the Beast and Asio types the server and the WebSocket sessions share.
// Only server.cpp and ws.cpp include this (each such file takes a minute to compile).

#include <utility>  // Boost 1.74's awaitable header misses it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>

#include "core/web/web.h"

namespace ferncask::core::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;
using Request = http::request<http::string_body>;

struct SessionTimes {
  std::chrono::milliseconds pingInterval;
  std::chrono::milliseconds pongTimeout;
};

// Runs one web session on an upgraded connection until it ends: the WebSocket handshake
// answering `request`, registration, the reader, the writer and the keep-alive.
asio::awaitable<void> RunWebSession(WebContext& web, SessionTimes times, WsStream ws, Request request);

// True when the request carries no Origin header, or one whose host equals the Host header.
bool SameOrigin(const Request& request);

}  // namespace ferncask::core::web
