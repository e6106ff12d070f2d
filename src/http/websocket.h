#pragma once
// A WebSocket as a route sees it. Upgrade requests pass through no layer: the
// route checks Host, Origin and token itself, then accepts, or returns without
// accepting, which answers the upgrade with 403.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "http/request.h"

namespace vexlo::http {

inline constexpr std::size_t WEBSOCKET_DEFAULT_MESSAGE_BYTES = 65536;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual boost::asio::awaitable<void> accept() = 0;
  virtual bool accepted() const noexcept = 0;
  // The next message (text or binary); nothing once the peer closed or the
  // connection failed. A message over the limit closes the socket.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> close(int code = 1000, std::string reason = {}) = 0;
  virtual void set_max_message_bytes(std::size_t bytes) = 0;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(Request& upgrade, WebSocket& socket)>;

}  // namespace vexlo::http
