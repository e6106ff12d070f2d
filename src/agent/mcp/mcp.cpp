/*
 * Reads JSON-RPC messages line by line from one descriptor and writes one reply line to another
 * for each message that gets an answer. `serve` holds the handshake state and decides which
 * messages may pass, while `dispatch` knows nothing of that state and maps one decoded message to
 * its reply. A tool call goes from `dispatch` through `call_tool` to the `Forward` function, which
 * `main` sets to `call_http`, and the server's answer returns as a text result. Messages are
 * handled strictly one after another, so a slow forwarded call holds up the lines behind it.
 */
#include "agent/mcp/mcp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/mcp/mcp_http.h"
#include "agent/tools/catalogue.h"
#include "agent/tools/receipts.h"
#include "common/errors.h"
#include "common/json_big_integers.h"

namespace vexlo::agent::mcp {

namespace {

constexpr std::size_t SESSION_ID_LENGTH = 32;
constexpr std::string_view TOOLS_ROUTE = "/api/agent/v1/tools/";
constexpr std::size_t READ_CHUNK = 65'536;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int NOT_INITIALIZED = -32002;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

// Falls back to null, the id JSON-RPC uses when the request's own id cannot be read.
Json id_of(const Json& message) {
  if (message.is_object()) {
    if (const auto found = message.find("id"); found != message.end()) return *found;
  }
  return nullptr;
}

Json error_reply(Json id, int code, std::string_view message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  reply["error"] = std::move(error);
  return reply;
}

Json result_reply(Json id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  reply["result"] = std::move(result);
  return reply;
}

Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json info = Json::object();
  info["name"] = SERVER_NAME;
  info["version"] = SERVER_VERSION;
  Json result = Json::object();
  result["protocolVersion"] = PROTOCOL_VERSION;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  return result;
}

// A failed tool call is still a JSON-RPC result; `is_error` marks the failure inside it, so the
// text travels as tool output and not as a protocol error.
Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

// The pointer refers into `object` and lasts no longer than it does. Null means the key is absent;
// a key that holds JSON null gives a non-null pointer.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool method_is(const Json& message, std::string_view name) {
  const Json* method = member(message, "method");
  return method != nullptr && method->is_string() && method->get_ref<const std::string&>() == name;
}

// Bad parameters and unknown tool names are protocol errors and do not reach `forward`. Absent
// arguments become an empty object; present ones are passed on without a check of their shape.
Json call_tool(const Json& id, const Json& params, const Forward& forward) {
  if (!params.is_object()) return error_reply(id, INVALID_PARAMS, "Invalid parameters");
  const Json* name = member(params, "name");
  if (name == nullptr || !name->is_string() || find_tool(name->get_ref<const std::string&>()) == nullptr) {
    return error_reply(id, INVALID_PARAMS, "Invalid parameters");
  }
  const Json* given = member(params, "arguments");
  const Json arguments = given != nullptr ? *given : Json::object();
  // Converting the reply sits inside the try as well, so a receipt that cannot be built or written
  // gives the same fixed text as a refused call.
  try {
    const Json reply = forward(name->get_ref<const std::string&>(), arguments);
    return result_reply(id, text_result(write_json(model_receipt(reply)), false));
  } catch (...) {
    // The server's reason stays with the owner; the agent gets one text.
    return result_reply(id, text_result(std::string(REJECTED_TEXT), true));
  }
}

std::string environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// `call_http` appends this id to the request path; allowing just 32 lower-case hex digits keeps
// slashes, dots and query marks out of the target.
bool session_id_ok(std::string_view session) {
  return session.size() == SESSION_ID_LENGTH && std::all_of(session.begin(), session.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Input lines, at most MAX_LINE bytes each with the newline; buffered ahead,
// but an over-long line stops reading at once.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Outcome { Line, End, TooLong };

  // The view points into `buffer_` and holds until the next call, which may erase or move those
  // bytes. Input that ends without a newline still yields its last bytes as a line, and End comes
  // on the call after that. TooLong consumes nothing, so the caller has to stop there.
  Outcome next(std::string_view& line) {
    for (;;) {
      // Bytes already searched are skipped, so a long line that arrives in many reads is not
      // searched from its start each time.
      const std::size_t from = std::max(scanned_, start_);
      const void* found =
          from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
      if (found != nullptr) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
        if (end - start_ > MAX_LINE) return Outcome::TooLong;
        line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = scanned_ = end;
        return Outcome::Line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > MAX_LINE) return Outcome::TooLong;
      // A read error makes `fill` return false too and counts as end of input.
      if (ended_ || !fill()) {
        ended_ = true;
        if (buffer_.size() == start_) return Outcome::End;
        line = std::string_view(buffer_).substr(start_);
        start_ = scanned_ = buffer_.size();
        return Outcome::Line;
      }
    }
  }

 private:
  bool fill() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // Never hold more than one byte past the longest line without a newline.
    const std::size_t room = std::min(READ_CHUNK, MAX_LINE + 1 - buffer_.size());
    // `room` is at least 1, because `next` refuses more than MAX_LINE unread bytes before it
    // calls. With 2,097,152 bytes held it is exactly 1, and that byte, newline or not, takes the
    // line past the limit.
    const std::size_t old = buffer_.size();
    buffer_.resize(old + room);
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data() + old, room);
      if (got < 0 && errno == EINTR) continue;
      // Cuts the buffer back to what arrived, so the zero bytes added by the resize are not taken
      // for input.
      buffer_.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
      return got > 0;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread input begins
  std::size_t scanned_ = 0;  // searched for a newline up to here
  bool ended_ = false;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

// The version is checked before the id, so a message without "jsonrpc": "2.0" is answered with a
// null id even when it carries one. A batch array is not an object and gets the same answer.
std::optional<Json> dispatch(const Json& message, const Forward& forward) {
  if (!message.is_object()) return error_reply(nullptr, INVALID_REQUEST, "Invalid request");
  const Json* version = member(message, "jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return error_reply(nullptr, INVALID_REQUEST, "Invalid request");
  }
  const Json* id = member(message, "id");
  // Without an id the message is a notification and is dropped whatever its method: a "tools/call"
  // sent that way runs nothing.
  if (id == nullptr) return std::nullopt;
  if (method_is(message, "initialize")) return result_reply(*id, initialize_result());
  if (method_is(message, "ping")) return result_reply(*id, Json::object());
  if (method_is(message, "tools/list")) {
    Json result = Json::object();
    result["tools"] = tools_list();
    return result_reply(*id, std::move(result));
  }
  if (method_is(message, "tools/call")) {
    const Json* params = member(message, "params");
    return call_tool(*id, params != nullptr ? *params : Json::object(), forward);
  }
  return error_reply(*id, METHOD_NOT_FOUND, "Method not found");
}

Json call_http(std::string_view name, const Json& arguments) {
  const auto base = parse_loopback_base(environment(URL_VARIABLE, DEFAULT_URL));
  const std::string session = environment(SESSION_VARIABLE, "");
  const std::string capability = environment(CAPABILITY_VARIABLE, "");
  // An unset session or capability reads as empty text and fails here, before a connection is
  // opened. `call_tool` turns the exception into its fixed text.
  if (!base || !session_id_ok(session) || capability.empty()) throw ForwardingFailure("forwarding not configured");
  Json body = Json::object();
  body["name"] = name;
  body["arguments"] = arguments;
  LoopbackPost request;
  request.base = *base;
  request.target = std::string(TOOLS_ROUTE) + session;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Vexlo-Agent-Capability", capability},
                     {COMPACT_HEADER, COMPACT_VERSION}};
  request.body = write_json(body);
  request.max_body = MAX_REPLY_BODY;
  return parse_json_exact_integers(post_loopback(request));
}

void serve(int input_fd, int output_fd, const Forward& forward) {
  JsonWriteOptions line_options;
  line_options.ensure_ascii = true;
  // `initialised` is set by the first "initialize"; `ready` also needs the client's
  // "notifications/initialized" after it. Until then, apart from the handshake, just "ping" and
  // messages that are not objects go on to `dispatch`.
  bool initialised = false;
  bool ready = false;
  LineReader reader(input_fd);
  std::string_view line;
  while (reader.next(line) == LineReader::Outcome::Line) {
    std::optional<Json> reply;
    std::string text;
    try {
      const Json message = parse_json_exact_integers(line);
      if (message.is_object() && method_is(message, "initialize")) {
        if (initialised) {
          reply = error_reply(id_of(message), INVALID_REQUEST, "Already initialized");
        } else {
          reply = dispatch(message, forward);
          initialised = true;
        }
      } else if (message.is_object() && method_is(message, "notifications/initialized")) {
        // Sent too early, this notification leaves `ready` false and has to be sent again after
        // "initialize". It gets no reply, even with an id.
        ready = initialised;
      } else if (message.is_object() && !method_is(message, "ping") && !ready) {
        if (member(message, "id") != nullptr) {
          reply = error_reply(id_of(message), NOT_INITIALIZED, "Initialize the MCP connection first");
        }
      } else {
        reply = dispatch(message, forward);
      }
      // Serialised inside the try, so a failure of the kinds caught below becomes an error reply
      // instead of ending the loop.
      if (reply) text = write_json(*reply, line_options);
    } catch (const InvalidInputError&) {
      reply = error_reply(nullptr, PARSE_ERROR, "Parse error");
    } catch (const TypeMismatchError&) {
      reply = error_reply(nullptr, PARSE_ERROR, "Parse error");
    } catch (const nlohmann::json::exception&) {
      reply = error_reply(nullptr, PARSE_ERROR, "Parse error");
    }
    if (!reply) continue;
    // `text` is still empty when a handler above replaced the reply; otherwise the reply is
    // already serialised.
    if (text.empty()) text = write_json(*reply, line_options);
    text += '\n';
    // A reader that went away ends the connection like end of input.
    if (!write_all(output_fd, text)) return;
  }
}

void main() {
  // A closed standard output or server socket is an error to see, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  serve(STDIN_FILENO, STDOUT_FILENO, call_http);
}

}  // namespace vexlo::agent::mcp
