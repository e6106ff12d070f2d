/*
 * Turns raw request text into the values routes read, and builds the responses they return. A
 * Request takes over its head and body stream and parses the query once, at construction. Body
 * reads all go through buffer_body, which pulls chunks until the end or the limit and remembers
 * the outcome, so later calls never touch the stream again after a success or a refusal. Responses
 * carry either a whole body or a ResponseStream, which can wrap plain callbacks. Header lookups on
 * both sides share one ASCII case-insensitive comparison.
 */
#include "http/request.h"

#include <algorithm>

#include "common/errors.h"
#include "foundation/server/job_manager.h"

namespace vexlo::http {

namespace {

// Gives -1 for a non-hex character, which percent_decode takes as "not an escape".
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-decoding; `keep` says which decoded bytes stay in their escaped form.
template <class Keep>
std::string percent_decode(std::string_view text, bool plus_is_space, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must be present: a "%" or "%4" at the end of the text is copied literally, as is
    // an escape with a non-hex digit such as "%zz".
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the "/" byte. Decoding works byte by byte and does
        // not check that the result is valid UTF-8.
        const char decoded = static_cast<char>(high * 16 + low);
        if (keep(decoded)) {
          // Copies the three characters as sent, so the case of the hex digits survives.
          out.append(text.substr(i, 3));
        } else {
          out.push_back(decoded);
        }
        // With the loop's own increment this skips the whole escape, so its output is not decoded
        // again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string decode_path(std::string_view raw_path) {
  return percent_decode(raw_path, false, [](char decoded) { return decoded == '/' || decoded == '\0'; });
}

QueryParams parse_query(std::string_view raw_query) {
  QueryParams out;
  std::size_t start = 0;
  // Equality is allowed so that an empty query or one ending in "&" takes a last pass with an
  // empty pair, which is skipped; the following start lies past the size and ends the loop.
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const auto plain = [](char) { return false; };
      if (equals == std::string_view::npos) {
        out.emplace_back(percent_decode(pair, true, plain), std::string());
      } else {
        // Splitting comes before decoding, so an escaped "&" or "=" stays data. Only the first "="
        // separates: "a=b=c" gives the name "a" and the value "b=c".
        out.emplace_back(percent_decode(pair.substr(0, equals), true, plain),
                         percent_decode(pair.substr(equals + 1), true, plain));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> RequestScope::get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void RequestScope::set(std::string_view key, std::string value) { values_[std::string(key)] = std::move(value); }

namespace {

// Delivers a known body as a single chunk, then reports the end. An empty body ends at once and
// never yields an empty chunk.
class BufferedBody final : public BodyStream {
 public:
  explicit BufferedBody(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> declared_length() const override { return text_.size(); }
  boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
    if (sent_ || text_.empty()) {
      sent_ = true;
      co_return std::nullopt;
    }
    sent_ = true;
    co_return std::move(text_);
  }
  bool at_end() const override { return sent_ || text_.empty(); }

 private:
  std::string text_;
  bool sent_ = false;
};

}  // namespace

Request::Request(RequestHead head, std::unique_ptr<BodyStream> body, std::shared_ptr<const ConnectionProbe> probe)
    : head_(std::move(head)), body_(std::move(body)), probe_(std::move(probe)) {
  // Reads head_ rather than the parameter, which has already been moved from.
  query_ = parse_query(head_.query_text);
}

Request Request::with_body(RequestHead head, std::string body) {
  return Request(std::move(head), std::make_unique<BufferedBody>(std::move(body)));
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // With a repeated name the first value wins; query() still holds them all.
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : head_.headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : head_.headers) {
    if (header_name_equals(key, name)) out.push_back(value);
  }
  return out;
}

auth::HeaderLookup Request::header_lookup() const {
  // The lookup captures this, so it must not outlive the Request or be used after the Request is
  // moved.
  return [this](std::string_view name) { return header(name); };
}

std::string Request::origin() const {
  std::string host = header("host").value_or(head_.server_host);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return "http://" + host;
}

std::string Request::path_param(std::string_view name) const {
  const auto it = params_.find(name);
  // An absent parameter and an empty one look the same to the caller.
  return it == params_.end() ? std::string() : it->second;
}

std::optional<std::uint64_t> Request::declared_length() const {
  // Without a stream the length is a known 0; nullopt means that a stream exists but declared no
  // length.
  return body_ ? body_->declared_length() : std::optional<std::uint64_t>(0);
}

boost::asio::awaitable<std::optional<std::string>> Request::read_body(std::size_t limit) {
  // Named before the test: GCC 12 mishandles a negated co_await in a condition.
  const bool buffered = co_await buffer_body(limit);
  if (!buffered) co_return std::nullopt;
  // Returns a copy, so buffered_ stays available to later calls and to buffered_body.
  co_return *buffered_;
}

boost::asio::awaitable<bool> Request::buffer_body(std::size_t limit) {
  // A finished read is measured against the new limit: 8 stored bytes pass a limit of 10 and fail
  // a limit of 5, yet remain buffered.
  if (buffered_) co_return buffered_->size() <= limit;
  // A refusal is final even for a larger limit, because chunks taken before it may have been
  // dropped.
  if (refused_at_) co_return false;
  if (!body_) {
    body_ended_ = true;
    buffered_ = std::string();
    co_return true;
  }
  if (const auto declared = body_->declared_length(); declared && *declared > limit) {
    refused_at_ = limit;
    co_return false;
  }
  // Set before the first chunk is awaited, so a read that is refused or throws midway leaves
  // body_complete false.
  body_started_ = true;
  std::string text;
  // A declared length within the limit is the size to expect: one allocation
  // instead of a doubling series of copies (an upload body is tens of MB).
  if (const auto declared = body_->declared_length()) text.reserve(static_cast<std::size_t>(*declared));
  while (auto chunk = co_await body_->next_chunk()) {
    // text never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 3 exceeds the remaining 2 and is refused before being appended.
    if (chunk->size() > limit - text.size()) {
      refused_at_ = limit;
      co_return false;
    }
    text += *chunk;
  }
  body_ended_ = true;
  buffered_ = std::move(text);
  co_return true;
}

// The stream's at_end counts only while no read has begun; after that, only a read that reached
// the end makes the body complete.
bool Request::body_complete() const noexcept { return !body_ || body_ended_ || (!body_started_ && body_->at_end()); }

bool Request::disconnected() const { return probe_ && probe_->disconnected(); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
  // Removal comes before name is copied, so name must not view a string stored in headers.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return header_name_equals(entry.first, name); });
}

Response json_response(const Json& value, int status) {
  Response response;
  response.status = status;
  response.body = write_json(value);
  response.headers.emplace_back("content-type", "application/json");
  return response;
}

Response detail_response(int status, std::string_view detail) {
  return json_response(Json{{"detail", std::string(detail)}}, status);
}

namespace {

// Adapts a pair of callbacks to ResponseStream. Holding them as members keeps their captures alive
// while the coroutines they return are running, provided the stream itself is kept alive.
class CallbackStream final : public ResponseStream {
 public:
  CallbackStream(EventSource next, std::function<boost::asio::awaitable<void>()> on_close)
      : next_(std::move(next)), on_close_(std::move(on_close)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override { co_return co_await next_(); }
  boost::asio::awaitable<void> close() override {
    // The close callback is optional; awaiting an empty std::function would throw.
    if (on_close_) co_await on_close_();
  }

 private:
  EventSource next_;
  std::function<boost::asio::awaitable<void>()> on_close_;
};

}  // namespace

Response _sse_response(std::shared_ptr<ResponseStream> stream) {
  Response response;
  response.stream = std::move(stream);
  response.headers = {{"content-type", "text/event-stream; charset=utf-8"},
                      {"content-encoding", "identity"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  return response;
}

Response _sse_response(EventSource next, std::function<boost::asio::awaitable<void>()> on_close) {
  return _sse_response(std::make_shared<CallbackStream>(std::move(next), std::move(on_close)));
}

std::string sse_event(const Json& event) { return foundation::sse_event_text(event); }

}  // namespace vexlo::http
