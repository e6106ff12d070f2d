/*
 * Gives tests a blocking HTTP client over asynchronous sockets: each operation sets a flag when it
 * completes, and Impl::wait runs the event loop on the caller's thread until the flag is set or
 * time is up. Whole requests go through send, which keeps one connection open between calls and
 * replaces it when it has been closed. Raw exchanges use a separate socket and collect what
 * arrives in one buffer, so open_raw must come before send_raw and the two read methods. Failures
 * and timeouts are mostly reported as exceptions, while read_rest returns what it has.
 */
#include "test_client.h"

#include <zlib.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vexlo::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Only a guard against a server that never answers: a sanitized backtest of
// 60,000 candles on a loaded machine takes well over 20 s.
constexpr auto CLIENT_TIMEOUT = std::chrono::seconds(90);

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Names are stored in lower case by send, so the argument must be lower case as well. Of a
// repeated header the first value is returned.
std::optional<std::string> ClientResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

Json ClientResponse::json() const { return parse_json(body); }

// Gives an empty string when the body is not JSON or has no text under "detail", so a test
// comparing messages fails normally instead of ending in an exception.
std::string ClientResponse::detail() const {
  try {
    const Json value = json();
    if (value.is_object() && value.contains("detail") && value["detail"].is_string()) {
      return value["detail"].get<std::string>();
    }
  } catch (...) {
  }
  return {};
}

// The io_context is declared first and so destroyed last, after the stream and the socket that use
// it.
struct TestClient::Impl {
  asio::io_context io;
  std::unique_ptr<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::unique_ptr<tcp::socket> raw;
  std::string received;

  // Runs the loop until `done` or the deadline.
  void wait(const bool& done, std::chrono::steady_clock::duration limit) {
    // A loop that ran out of work counts as stopped and would run no further handlers until
    // restarted.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      // Handlers of pending operations refer to local variables of the calling method. They are
      // cancelled and run to their end here, before the exception takes those variables away.
      if (stream) stream->cancel();
      if (raw) {
        error_code ignored;
        raw->cancel(ignored);
      }
      io.restart();
      while (io.run_one_for(std::chrono::milliseconds(100)) > 0) {
      }
      throw std::runtime_error("test client timed out");
    }
  }
};

TestClient::TestClient(std::uint16_t port) : port_(port), impl_(std::make_unique<Impl>()) {}
TestClient::~TestClient() = default;

ClientResponse TestClient::send(const std::string& method, const std::string& target, const HeaderList& headers,
                                const std::optional<std::string>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Noted before a new connection is made, since only a failure on a kept connection is worth a
    // second attempt.
    const bool reused = impl_->stream != nullptr;
    if (!impl_->stream) {
      impl_->stream = std::make_unique<beast::tcp_stream>(impl_->io);
      impl_->stream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      // Bytes left over from the previous connection would otherwise be read as the start of the
      // new one's response.
      impl_->buffer.clear();
      ++connections_;
    }
    bhttp::request<bhttp::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    bool has_host = false;
    for (const auto& [name, value] : headers) {
      if (lower(name) == "host") has_host = true;
      // Inserts instead of replacing, so a test can send the same header twice.
      request.insert(name, value);
    }
    if (!has_host) request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    if (body) {
      request.body() = *body;
      // Sets Content-Length from the body; a request without a body gets no such header from here.
      request.prepare_payload();
    }
    error_code ec;
    bool done = false;
    bhttp::async_write(*impl_->stream, request, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    impl_->wait(done, CLIENT_TIMEOUT);
    bhttp::response_parser<bhttp::string_body> parser;
    // Removes the default limit on the body for large results; headers may take up to 1 MiB.
    parser.body_limit(boost::none);
    parser.header_limit(1u << 20);
    // A HEAD response may state a length without sending a body, and the parser would wait for
    // bytes that never come.
    parser.skip(method == "HEAD");
    if (!ec) {
      done = false;
      bhttp::async_read(*impl_->stream, impl_->buffer, parser, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      impl_->wait(done, CLIENT_TIMEOUT);
    }
    if (ec) {
      impl_->stream.reset();
      // A kept-alive connection the server had closed: one retry on a new one.
      if (reused && attempt == 0) continue;
      throw std::runtime_error("request failed: " + ec.message());
    }
    auto message = parser.release();
    ClientResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) response.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
    response.body = std::move(message.body());
    // The server is closing this connection, so the next send opens a new one.
    if (!message.keep_alive()) impl_->stream.reset();
    return response;
  }
  throw std::runtime_error("request failed");
}

ClientResponse TestClient::post_json(const std::string& target, const Json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return send("POST", target, headers, write_json(body));
}

// Sends the bytes exactly as given, which allows malformed or partial requests. An earlier raw
// socket and its received text are dropped.
void TestClient::open_raw(const std::string& request_bytes) {
  impl_->raw = std::make_unique<tcp::socket>(impl_->io);
  impl_->raw->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  ++connections_;
  impl_->received.clear();
  asio::write(*impl_->raw, asio::buffer(request_bytes));
}

void TestClient::send_raw(const std::string& bytes) { asio::write(*impl_->raw, asio::buffer(bytes)); }

// Returns the text from the start up to and including the marker but keeps the buffer whole: with
// "abcXdef" received, the marker "X" gives "abcX", and asking again gives the same without
// reading.
std::string TestClient::read_until(const std::string& marker, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (impl_->received.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("marker not received: " + marker);
    char chunk[4096];
    bool done = false;
    std::size_t got = 0;
    error_code ec;
    impl_->raw->async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    // The extra millisecond keeps the limit from being zero or less when the deadline passes just
    // before the call.
    impl_->wait(done, std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now()) +
                          std::chrono::milliseconds(1));
    impl_->received.append(chunk, got);
    // Leaves the loop after the last bytes are stored, so a marker that came just before the
    // connection closed is still found below.
    if (ec) break;
  }
  const std::size_t at = impl_->received.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not received: " + marker);
  return impl_->received.substr(0, at + marker.size());
}

// Reads until the connection ends or time is up; a timeout is a normal end here. The result also
// contains what earlier reads had collected.
std::string TestClient::read_rest(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    char chunk[4096];
    bool done = false;
    std::size_t got = 0;
    error_code ec;
    impl_->raw->async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    try {
      impl_->wait(done, std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now()) +
                            std::chrono::milliseconds(1));
    } catch (const std::runtime_error&) {
      break;
    }
    impl_->received.append(chunk, got);
    if (ec) break;
  }
  return impl_->received;
}

std::string TestClient::raw_exchange(const std::string& request_bytes, const std::string& until, double seconds) {
  open_raw(request_bytes);
  if (until.empty()) return read_rest(seconds);
  return read_until(until, seconds);
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string gunzip(const std::string& data) {
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer.
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // Only the part that was filled is added: 40,000 bytes of output arrive as 16,384, 16,384 and
    // 7,232.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  // Input that is cut short makes inflate stop without reaching the end of the stream, so partial
  // output is never returned.
  if (status != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
  return out;
}

}  // namespace vexlo::http::testing
