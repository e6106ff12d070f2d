// The node session: one authenticated WebSocket from the opening handshake to
// the close. It reports the link as up, says hello, runs the heartbeat beside
// the receive loop, hands every message to the dispatcher one at a time, and
// tells the link loop how the connection ended.
#include "uplink/session.h"
#include "common/json_truth.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "common/redaction.h"
#include "common/text.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

constexpr std::string_view MISSING_CREDENTIALS = "missing linked node credentials";
constexpr std::string_view DISCONNECTED_ERROR = "Vexlo node websocket disconnected";
constexpr std::string_view REASON_REVOKED = "revoked";
constexpr std::string_view REASON_UNAUTHORIZED = "unauthorized";
// Stands for an absent close code in messages and the log.
constexpr std::string_view NO_CODE = "none";
constexpr int HTTP_UNAUTHORIZED = 401;
constexpr int HTTP_FORBIDDEN = 403;

// Reads a close code leniently and never throws for an unusable one: the result is then absent and
// the close rules go by the reason alone. The number 1000, 1000.7 and the text " 1000 " all give
// 1000.
std::optional<std::int64_t> whole_code(const Json& code) {
  switch (code.type()) {
    case Json::value_t::number_integer:
      return code.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto v = code.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      const double v = code.get<double>();
      // The limit lies a little below 2^63 (about 9.223e18), so the cast that follows is always
      // defined.
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(v));
    }
    case Json::value_t::boolean:
      return code.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      const std::string_view t = text::trim(code.get_ref<const std::string&>());
      std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
      // Empty text stops here too, which makes reading t[0] at the end valid. Eighteen digits
      // always fit into an int64, so the loop needs no overflow test.
      if (i == t.size() || t.size() - i > 18) return std::nullopt;
      std::int64_t v = 0;
      for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
      }
      return t[0] == '-' ? -v : v;
    }
    default:
      return std::nullopt;
  }
}

// Makes reasons comparable whatever their case or surrounding spaces: " Revoked " becomes
// "revoked". A null reason becomes the empty text.
std::string normalised_reason(const Json& reason) {
  const std::string text = reason.is_null() ? std::string() : text_form(reason).value_or("");
  return text::to_lower(text::trim(text));
}

Json code_json(const std::optional<std::int64_t>& code) { return code ? Json(*code) : Json(); }
Json reason_json(const std::optional<std::string>& reason) { return reason ? Json(*reason) : Json(); }

std::string code_text(const std::optional<std::int64_t>& code) {
  return code ? std::to_string(*code) : std::string(NO_CODE);
}

// Throws the credential failure the close rules read from a closing, if any.
void apply_close_rules(const std::optional<std::int64_t>& code, const std::optional<std::string>& reason,
                       bool nested) {
  const Json c = code_json(code);
  const Json r = reason_json(reason);
  std::optional<std::string> kept;
  // An empty reason is carried in the exception as absent.
  if (reason && !reason->empty()) kept = *reason;
  const std::string message = "close " + code_text(code);
  // Tested before the unauthorized rule because both can match: the unauthorized code with the
  // reason "revoked" counts as revoked.
  if (_is_revoked_close(c, r)) {
    // Nesting attaches the exception being handled as the cause, so nested is passed as true only
    // from inside a catch handler.
    if (nested) std::throw_with_nested(LinkCredentialRejected(message, code, kept));
    throw LinkCredentialRejected(message, code, kept);
  }
  if (_is_unauthorized_close(c, r)) {
    if (nested) std::throw_with_nested(LinkAuthFailed(message, code, kept));
    throw LinkAuthFailed(message, code, kept);
  }
}

// Expects a valid code point; the callers reject surrogates and values above 0x10FFFF first. Each
// branch puts the top bits in the lead byte and six bits in each following byte: 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Assembles a code unit byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 12 34 give 0x1234 when big is set and 0x3412 otherwise.
std::uint32_t unit(const unsigned char* p, int width, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(p[big ? i : width - 1 - i]) << (8 * (width - 1 - i));
  return v;
}

std::string from_utf16(std::string_view bytes, bool big) {
  if (bytes.size() % 2 != 0) throw InvalidInputError("Invalid UTF-16 message: odd length");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(p + i, 2, big);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low surrogate takes bytes i + 2 and i + 3, and both must exist before they are read.
      if (i + 3 >= bytes.size()) throw InvalidInputError("Invalid UTF-16 message: unpaired surrogate");
      const std::uint32_t low = unit(p + i + 2, 2, big);
      if (low < 0xDC00 || low > 0xDFFF) throw InvalidInputError("Invalid UTF-16 message: unpaired surrogate");
      // Each surrogate supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step over the low half comes on top of the loop's own.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw InvalidInputError("Invalid UTF-16 message: unpaired surrogate");
    }
    append_utf8(out, u);
  }
  return out;
}

std::string from_utf32(std::string_view bytes, bool big) {
  if (bytes.size() % 4 != 0) throw InvalidInputError("Invalid UTF-32 message: length not a multiple of 4");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t u = unit(p + i, 4, big);
    // Surrogates are not characters in UTF-32, and append_utf8 relies on their being refused here.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) throw InvalidInputError("Invalid UTF-32 message");
    append_utf8(out, u);
  }
  return out;
}

// The encoding of JSON bytes from their first four (the BOMs first, then the
// zero bytes that ASCII leaves in UTF-16 and UTF-32).
std::string binary_text(std::string_view b) {
  // The cast matters where char is signed: a byte FF would otherwise read as -1 and never equal
  // 0xFF.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one has to be
  // tried first.
  if (b.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return from_utf32(b.substr(4), false);
  if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return from_utf32(b.substr(4), true);
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return from_utf16(b.substr(2), false);
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return from_utf16(b.substr(2), true);
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return std::string(b.substr(3));
  // Without a mark, the zero bytes around an ASCII first character decide. "{}" as little-endian
  // UTF-16 is 7B 00 7D 00, so the second byte is zero and the third is not; as UTF-32 the "{"
  // alone is 7B 00 00 00.
  if (b.size() >= 4) {
    if (at(0) == 0) return at(1) == 0 ? from_utf32(b, true) : from_utf16(b, true);
    if (at(1) == 0) return (at(2) == 0 && at(3) == 0) ? from_utf32(b, false) : from_utf16(b, false);
  } else if (b.size() == 2) {
    if (at(0) == 0) return from_utf16(b, true);
    if (at(1) == 0) return from_utf16(b, false);
  }
  return std::string(b);
}

// A field of the link record as the session takes it: empty values give the
// empty text, others their text form, trimmed.
std::string link_field(const Json& link, const char* key) {
  if (!link.is_object() || !link.contains(key)) return {};
  const Json& value = link[key];
  if (!json_truthy(value)) return {};
  return std::string(text::trim(text_form(value).value_or("")));
}

}  // namespace

// The revoked code can be overruled by the reason "unauthorized", and the reason "revoked" is
// enough under any other code or none.
bool _is_revoked_close(const Json& code, const Json& reason) {
  const std::string r = normalised_reason(reason);
  if (whole_code(code) == CLOSE_REVOKED) return r != REASON_UNAUTHORIZED;
  return r == REASON_REVOKED;
}

bool _is_unauthorized_close(const Json& code, const Json& reason) {
  if (whole_code(code) == CLOSE_UNAUTHORIZED) return true;
  return normalised_reason(reason) == REASON_UNAUTHORIZED;
}

// Only binary frames go through encoding detection; text frames are parsed as they arrive. In
// run_session an exception from here ends the session, since the receive loop does not skip bad
// messages.
Json decode_inbound(const NodeFrame& frame) {
  JsonReadOptions options;
  options.non_finite_literals = true;
  if (!frame.binary) return parse_json(frame.data, options);
  return parse_json(binary_text(frame.data), options);
}

// Counts characters in text frames by leaving out UTF-8 continuation bytes (10xxxxxx), so a
// two-byte letter counts once. Binary frames are counted in bytes.
std::size_t inbound_length(const NodeFrame& frame) {
  if (frame.binary) return frame.data.size();
  std::size_t n = 0;
  for (const char c : frame.data) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Takes over an open connection and closes it on the way out, whether the session ended normally
// or by an exception. A normal close that matches no credential rule sets the disconnected status
// and returns; the other endings are rethrown after the cleanup for _connect to classify.
asio::awaitable<void> NodeLinkClient::run_session(std::shared_ptr<NodeConnection> ws, const std::string& node_id) {
  // Declared outside the try block so that the heartbeat can be stopped after any ending. It stays
  // null when the session fails before or during the hello.
  std::unique_ptr<LinkTask> heartbeat;
  std::exception_ptr failure;
  try {
    log(LogLevel::Info, "Connected Vexlo node websocket (node_id=" + node_id + ")");
    StatusChange up;
    up.connected = true;
    _set_status(STATE_LINKED, up);
    const std::string hello = _json_dumps(_hello_payload());
    log(LogLevel::Info, "Sending Vexlo node hello (node_id=" + node_id + ")");
    co_await ws->send_text(hello);
    // Only now: the hello is the first message on the connection.
    heartbeat = std::make_unique<LinkTask>(loop_, std::string(HEARTBEAT_TASK_NAME), _heartbeat_loop(ws));
    for (;;) {
      std::optional<NodeFrame> frame = co_await ws->receive();
      if (!frame) break;
      log(LogLevel::Debug, "Received Vexlo node WS message (node_id=" + node_id +
                               " len=" + std::to_string(inbound_length(*frame)) + ")");
      Json message = decode_inbound(*frame);
      // Frees the raw message before handling starts, so a large frame is not kept beside its
      // parsed form while the handler is suspended.
      frame.reset();
      // Awaited to its end before the next receive, which keeps handling in arrival order. A slow
      // handler therefore delays the messages behind it.
      co_await _handle_message(ws, std::move(message));
    }
    // Reached only when receive returned nothing, that is, after a normal close frame. Lost
    // connections and other close codes arrive as NodeSocketClosed instead.
    const std::optional<std::int64_t> code = ws->close_code();
    const std::optional<std::string> reason = ws->close_reason();
    // May throw even for a normal close code when the reason names a credential problem; the
    // disconnected status below is then not set here.
    apply_close_rules(code, reason, false);
    log(LogLevel::Warning, "Vexlo node websocket closed by server (node_id=" + node_id + " code=" + code_text(code) +
                               " reason=" + redact_text(reason.value_or("")) + ")");
    StatusChange down;
    down.error = std::string(DISCONNECTED_ERROR);
    down.close_code = code;
    if (reason && !reason->empty()) down.close_reason = *reason;
    down.disconnected = true;
    _set_status(STATE_DISCONNECTED, down);
  } catch (...) {
    failure = std::current_exception();
  }
  // The heartbeat uses the same connection, so it is cancelled and awaited before the close. That
  // also leaves no heartbeat send in progress that would prevent a closing handshake.
  if (heartbeat) {
    heartbeat->cancel();
    try {
      // A cancelled session still waits for its heartbeat to end.
      co_await asio::this_coro::reset_cancellation_state();
      co_await heartbeat->join();
    } catch (...) {
      // An error while waiting never hides the one that ended the session.
      if (!failure) failure = std::current_exception();
    }
    // The heartbeat's own failure, by contrast, replaces whatever the receive loop reported. An
    // end caused by the cancel above does not count as one.
    if (heartbeat->done() && heartbeat->failure() && !heartbeat->cancelled()) failure = heartbeat->failure();
  }
  co_await ws->close();
  if (failure) std::rethrow_exception(failure);
}

// Makes one connection attempt and runs the session on it. Incomplete credentials fail before any
// network access, and refused or closed connections are translated into the link's credential
// errors where the rules match.
asio::awaitable<void> NodeLinkClient::_connect(Json link) {
  const std::string ws_url = link_field(link, "wsUrl");
  const std::string token = link_field(link, "nodeToken");
  const std::string node_id = link_field(link, "nodeId");
  if (ws_url.empty() || token.empty() || node_id.empty()) throw RuntimeFailure(std::string(MISSING_CREDENTIALS));
  const std::string url = _node_websocket_url(ws_url, settings_.vexlo_api_base_url, trusted_ws_host_suffix_);
  // Works on a copy, so the token never enters the client's stored options. Headers set there are
  // replaced, not extended.
  NodeSocketOptions options = socket_options_;
  options.headers = {{"Authorization", "Bearer " + token},
                     {"User-Agent", std::string(NODE_USER_AGENT_PREFIX) + settings_.app_version}};
  options.trust_root_file = trust_root_file_;
  try {
    std::shared_ptr<NodeConnection> ws = co_await connect_(url, std::move(options));
    // Stays inside the try block so that a NodeSocketClosed from the running session reaches the
    // same close rules as one from the opening.
    co_await run_session(std::move(ws), node_id);
  } catch (const NodeHandshakeRefused& refused) {
    // Both statuses are treated as rejected credentials. The HTTP status takes the place of the
    // close code, so a 401 is reported as "http 401" with code 401 and the reason "unauthorized".
    // Other statuses pass on unchanged.
    if (refused.status == HTTP_UNAUTHORIZED || refused.status == HTTP_FORBIDDEN) {
      std::throw_with_nested(LinkAuthFailed("http " + std::to_string(refused.status), refused.status,
                                            std::string(REASON_UNAUTHORIZED)));
    }
    throw;
  } catch (const NodeSocketClosed& closed) {
    // Returns without throwing when no credential rule matches, and the original exception then
    // goes on to the caller.
    apply_close_rules(closed.close_code, closed.close_reason, true);
    throw;
  }
}

}  // namespace vexlo::uplink
