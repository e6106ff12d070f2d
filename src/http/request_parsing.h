#pragma once
// The request parser of the server and its reading of a body's failures,
// shared by the socket reader (server.cpp) and the in-memory reader that the
// fuzz target drives (request_reader.cpp). Beast-heavy: include it from those
// sources only.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "http/request.h"
#include "http/server.h"

namespace vexlo::http::detail {

// Beast keeps a field's name and value lengths in 16 bits and throws past
// them, from inside a read's completion; the parser refuses such a field
// instead.
inline constexpr std::size_t MAX_FIELD_PART_BYTES = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast bounds the header but not a chunked body's trailer, which it collects
// whole before parsing it. Each trailer field counts its name, value and
// separators against the trailer limit; the connection's buffer
// bounds what may pile up before the trailer ends.
//
// A request's transfer coding must be chunked alone. Beast takes a body as
// chunked only when "chunked" is the last coding and named once; otherwise it
// reads no body at all ("chunked, chunked", "chunked, gzip") and would take
// the chunks that follow for the next request.
class BoundedRequestParser final : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  explicit BoundedRequestParser(std::size_t trailer_limit = MAX_REQUEST_TRAILER_BYTES) : trailer_limit_(trailer_limit) {}

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > MAX_FIELD_PART_BYTES || value.size() > MAX_FIELD_PART_BYTES) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (is_header_done()) {
      trailer_bytes_ += name_string.size() + value.size() + 4;  // ": " and CRLF
      if (trailer_bytes_ > trailer_limit_) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
    } else if (name == boost::beast::http::field::transfer_encoding) {
      coded_ = true;
      for (const auto coding : boost::beast::http::token_list{value}) {
        ++codings_;
        if (boost::beast::iequals(coding, "chunked")) ++chunked_;
      }
    }
    get().insert(name, name_string, value);
  }

  void on_header_impl(boost::beast::error_code& ec) override {
    ec = {};
    if (coded_ && !(codings_ == 1 && chunked_ == 1)) ec = boost::beast::http::error::bad_transfer_encoding;
  }

  // Beast lets a quoted extension hold a bare LF; a line so ended is refused
  // (chunk_framing_stalled) when it arrives in pieces, so it is refused here
  // too when it arrives whole. (No chunk callback is used: none is called.)
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override {
    ec = {};
    ++chunk_lines_;
    if (extensions.find('\n') != boost::beast::string_view::npos) ec = boost::beast::http::error::bad_chunk_extension;
  }

 public:
  // How many chunk lines the parser has taken: the unparsed bytes a body read
  // leaves are one unfinished line, which is consumed only when a line is
  // taken.
  std::size_t chunk_lines() const noexcept { return chunk_lines_; }

 private:

  std::size_t trailer_limit_;
  std::size_t trailer_bytes_ = 0;
  bool coded_ = false;
  std::size_t codings_ = 0;
  std::size_t chunked_ = 0;
  std::size_t chunk_lines_ = 0;
};

// What chunk_framing_stalled already knows of the unfinished line a body's
// reads keep growing, so that each byte is looked at once however finely a
// client trickles it (a long chunk extension or trailer).
struct FramingScan {
  std::size_t chunk_lines = 0;  // the parser's count when the line was started
  const char* start = nullptr;  // where the line's bytes began
  std::size_t seen = 0;         // how many of them hold no bare LF
  std::size_t line_end = std::string_view::npos;  // its first CRLF, once seen (after any leading CRLF)
  bool last = false;            // that line is the last chunk's
};

// Whether a chunked body's framing has gone wrong where Beast would wait for
// more bytes for ever, given what the parser left unparsed when it asked for
// more: a chunk line or trailer line ended by a bare LF (Beast ends lines at
// CRLF only), or a line already whole that Beast still does not take, as an
// unterminated quoted chunk extension leaves it. The reads refuse such a body
// at once instead of at their deadline. `scan` carries what earlier calls over
// the same line found.
bool chunk_framing_stalled(const BoundedRequestParser& parser, std::string_view unparsed, FramingScan& scan) noexcept;

// The same check for single-pass readers: one new scan each call.
inline bool chunk_framing_stalled(const BoundedRequestParser& parser, std::string_view unparsed) noexcept {
  FramingScan scan;
  return chunk_framing_stalled(parser, unparsed, scan);
}

// The throwing read a synchronous stream also offers, over the derived
// stream's read with an error code.
template <class Stream>
class ThrowingReads {
 public:
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = static_cast<Stream&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// An asynchronous stream's executor type, for the wrappers that forward it.
template <class Stream, class = void>
struct ExecutorOf {};
template <class Stream>
struct ExecutorOf<Stream, std::void_t<typename Stream::executor_type>> {
  using executor_type = typename Stream::executor_type;
};

// A stream as a body read sees it: a read the parser asks for once its chunk
// framing has stalled fails at once as that framing's fault, instead of
// waiting for bytes that cannot mend it. Synchronous or asynchronous, as
// `Stream` is; one per request, so that its scan carries over.
template <class Stream>
class FramingWatch : public ThrowingReads<FramingWatch<Stream>>, public ExecutorOf<Stream> {
 public:
  using ThrowingReads<FramingWatch<Stream>>::read_some;

  FramingWatch(Stream& stream, const BoundedRequestParser& parser, const boost::beast::flat_buffer& buffer)
      : stream_(stream), parser_(parser), buffer_(buffer) {}

  auto get_executor() noexcept { return stream_.get_executor(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    if (stalled()) {
      ec = boost::beast::http::error::bad_chunk;
      return 0;
    }
    return stream_.read_some(buffers, ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (stalled()) {
            const boost::beast::error_code refused = boost::beast::http::error::bad_chunk;
            boost::asio::post(stream_.get_executor(),
                              boost::beast::bind_front_handler(std::move(handler), refused, std::size_t{0}));
            return;
          }
          stream_.async_read_some(into, std::move(handler));
        },
        token, buffers);
  }

 private:
  bool stalled() {
    const auto pending = buffer_.data();
    return chunk_framing_stalled(parser_, {static_cast<const char*>(pending.data()), pending.size()}, scan_);
  }

  Stream& stream_;
  const BoundedRequestParser& parser_;
  const boost::beast::flat_buffer& buffer_;
  FramingScan scan_;
};

// A connection's read buffer: room for a whole header and a whole body chunk.
inline std::size_t connection_buffer_limit(std::size_t header_limit) { return header_limit + BODY_CHUNK_BYTES; }

// The answer to a request whose header could not be read; none where the
// client went away or fell silent.
std::optional<boost::beast::http::status> header_failure_status(const boost::beast::error_code& ec);

// What a failed body read means for the answer.
BodyReadFailure::Kind body_failure_kind(const boost::beast::error_code& ec);

}  // namespace vexlo::http::detail
