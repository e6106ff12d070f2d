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

// A synchronous stream over fixed bytes: end of file once they are read.
class BytesStream : public detail::ThrowingReads<BytesStream> {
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

bool chunk_framing_stalled(const BoundedRequestParser& parser, std::string_view unparsed, FramingScan& scan) noexcept {
  // Inside a chunk's data the parser takes every byte it is given: what it
  // leaves while it asks for more is always a chunk line, or the last chunk's
  // line and its trailer.
  if (!parser.is_header_done() || !parser.chunked() || parser.is_done()) return false;
  // The line only grows until the parser takes it (and counts it); a moved
  // buffer, or a start too short to say whether a CRLF leads it, is scanned
  // anew.
  if (scan.chunk_lines != parser.chunk_lines() || scan.start != unparsed.data() || unparsed.size() < scan.seen ||
      scan.seen < 2) {
    scan = FramingScan{parser.chunk_lines(), unparsed.data()};
  }
  const std::size_t lead = unparsed.starts_with("\r\n") ? 2 : 0;  // the end of the chunk before
  const std::string_view rest = unparsed.substr(lead);
  const std::size_t from = scan.seen > lead ? scan.seen - lead : 0;
  for (std::size_t i = from; i < rest.size(); ++i) {
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return true;
  }
  scan.seen = unparsed.size();
  if (scan.line_end == std::string_view::npos) {
    scan.line_end = rest.find("\r\n", from > 0 ? from - 1 : 0);
    if (scan.line_end == std::string_view::npos) return false;  // the line is still coming
    const std::string_view size =
        rest.substr(0, std::min(rest.find_first_not_of("0123456789abcdefABCDEF"), scan.line_end));
    scan.last = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  }
  // The line of a chunk with data is taken once whole; the last chunk's waits
  // for the end of its trailer.
  const std::size_t trailer_from = std::max(scan.line_end, from >= 3 ? from - 3 : 0);
  return !scan.last || rest.find("\r\n\r\n", trailer_from) != std::string_view::npos;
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
    detail::FramingWatch<BytesStream> watched(stream, parser, buffer);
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
