#include "http/request_reader.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/request_parsing.h"

namespace vexlo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// The throwing read a synchronous stream also offers, over the derived
// stream's read with an error code.
template <class Stream>
class ThrowingReads {
 public:
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = static_cast<Stream&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A synchronous stream over fixed bytes: end of file once they are read.
class BytesStream : public ThrowingReads<BytesStream> {
 public:
  using ThrowingReads::read_some;
  BytesStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes_.data(), std::min(piece_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

// The bytes as a body read sees them: a read the parser asks for once its
// chunk framing has stalled fails as that framing's fault.
class WatchedBytes : public ThrowingReads<WatchedBytes> {
 public:
  using ThrowingReads::read_some;
  WatchedBytes(BytesStream& bytes, const detail::BoundedRequestParser& parser, const beast::flat_buffer& buffer)
      : bytes_(bytes), parser_(parser), buffer_(buffer) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (detail::chunk_framing_stalled(parser_, buffer_)) {
      ec = bhttp::error::bad_chunk;
      return 0;
    }
    return bytes_.read_some(buffers, ec);
  }

 private:
  BytesStream& bytes_;
  const detail::BoundedRequestParser& parser_;
  const beast::flat_buffer& buffer_;
};

}  // namespace

namespace detail {

std::optional<bhttp::status> header_failure_status(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return std::nullopt;
  }
  return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow
             ? bhttp::status::request_header_fields_too_large
             : bhttp::status::bad_request;
}

BodyReadFailure::Kind body_failure_kind(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return BodyReadFailure::Kind::too_large;
  if (ec == beast::error::timeout) return BodyReadFailure::Kind::timed_out;
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return BodyReadFailure::Kind::peer_gone;
  // Every other refusal of the parser is the body's framing; a socket's own
  // failure (reset, closed, cancelled) leaves nobody to answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) return BodyReadFailure::Kind::malformed;
  return BodyReadFailure::Kind::peer_gone;
}

bool chunk_framing_stalled(const BoundedRequestParser& parser, std::string_view unparsed) noexcept {
  // Inside a chunk's data the parser takes every byte it is given: what it
  // leaves while it asks for more is always a chunk line, or the last chunk's
  // line and its trailer.
  if (!parser.is_header_done() || !parser.chunked() || parser.is_done()) return false;
  std::string_view rest = unparsed;
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return true;
  }
  const std::size_t line_end = rest.find("\r\n");
  if (line_end == std::string_view::npos) return false;  // the line is still coming
  // The line of a chunk with data is taken once whole; the last chunk's waits
  // for the end of its trailer.
  const std::string_view size = rest.substr(0, std::min(rest.find_first_not_of("0123456789abcdefABCDEF"), line_end));
  const bool last = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  return !last || rest.find("\r\n\r\n", line_end) != std::string_view::npos;
}

}  // namespace detail

RequestReading read_requests(std::string_view bytes, std::size_t piece_bytes, std::size_t header_limit,
                             std::size_t trailer_limit) {
  RequestReading reading;
  BytesStream stream(bytes, piece_bytes);
  beast::flat_buffer buffer(detail::connection_buffer_limit(header_limit));
  for (;;) {
    detail::BoundedRequestParser parser(trailer_limit);
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (const auto status = detail::header_failure_status(ec)) reading.refusal = static_cast<int>(*status);
      return reading;
    }
    ReadRequestRecord record;
    record.method = std::string(parser.get().method_string());
    record.target = std::string(parser.get().target());
    record.header_fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
    if (buffer.capacity() < BODY_CHUNK_BYTES) buffer.reserve(BODY_CHUNK_BYTES);
    std::string chunk(BODY_CHUNK_BYTES, '\0');
    WatchedBytes watched(stream, parser, buffer);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      bhttp::read_some(watched, buffer, parser, ec);
      const std::size_t received = chunk.size() - parser.get().body().size;
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        const BodyReadFailure::Kind kind = detail::body_failure_kind(ec);
        if (kind != BodyReadFailure::Kind::peer_gone) {
          reading.refusal = BodyReadFailure(kind).status();
        }
        return reading;
      }
      record.body.append(chunk.data(), received);
    }
    // The trailer's fields join the header's in the message.
    record.trailer_fields =
        static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) - record.header_fields;
    reading.requests.push_back(std::move(record));
    if (!parser.get().keep_alive()) return reading;
  }
}

}  // namespace vexlo::http
