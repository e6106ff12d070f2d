/*
 * Wraps request handlers in layers and provides one that compresses answers with gzip. On each
 * request the compression layer first awaits the inner handler, then decides from the finished
 * response and the Accept-Encoding header whether to replace the body. accepts_gzip splits that
 * header into codings and leaves the q parameter to refused_by_q; gzip_compress does the work in a
 * single zlib call.
 */
#include "http/layers.h"

#include <zlib.h>

#include <cctype>

#include "common/errors.h"

namespace vexlo::http {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The second argument must already be lower case, as only the first is lowered.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// q=0 (with any number of zero decimals) refuses the coding.
bool refused_by_q(std::string_view parameters) {
  // The first q parameter decides and others are skipped: in "level=1;q=0" the level is passed
  // over and q refuses the coding.
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trim_blanks(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !equals_lower(trim_blanks(parameter.substr(0, equals)), "q")) continue;
    const std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.empty() || value.front() != '0') return false;
    // "0" and "0.000" run through to a refusal; "0.5" stops at the 5 and leaves the coding
    // acceptable.
    for (char c : value.substr(1)) {
      if (c != '.' && c != '0') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    // Without a comma the position is npos and substr takes the whole rest. For "br, gzip;q=0.5"
    // the first item is passed over, the second trims to "gzip", and its non-zero q makes the
    // answer true.
    const std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::string_view coding = trim_blanks(item.substr(0, semicolon));
    if (!equals_lower(coding, "gzip") && coding != "*") continue;
    if (!refused_by_q(semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1))) {
      return true;
    }
  }
  return false;
}

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16: the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RuntimeFailure("gzip compression could not start");
  }
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH has room for the
  // whole output and no loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // The length is taken before deflateEnd, and the status is tested after it, so the zlib state is
  // freed even when the failure throws.
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw RuntimeFailure("gzip compression failed");
  out.resize(written);
  return out;
}

Layer compression_layer(std::size_t minimum_size) {
  return [minimum_size](Handler next) -> Handler {
    return [next = std::move(next), minimum_size](Request& request) -> boost::asio::awaitable<Response> {
      Response response = co_await next(request);
      // Streamed answers have no complete body to compress here, and an already encoded one must
      // not be encoded twice. A body of exactly minimum_size is compressed.
      if (response.stream || response.body.size() < minimum_size || response.header("content-encoding")) {
        co_return response;
      }
      const auto accept = request.header("accept-encoding");
      if (!accept || !accepts_gzip(*accept)) co_return response;
      response.body = gzip_compress(response.body);
      response.set_header("content-encoding", "gzip");
      // An existing length would describe the uncompressed body.
      response.remove_header("content-length");
      response.add_header("vary", "Accept-Encoding");
      co_return response;
    };
  };
}

Handler wrap(Handler inner, const std::vector<Layer>& layers) {
  // Each layer encloses the ones before it: with layers A and B the result is B(A(inner)), so the
  // last in the list sees the request first and the response last. An empty list returns the
  // handler unchanged.
  for (const Layer& layer : layers) inner = layer(std::move(inner));
  return inner;
}

}  // namespace vexlo::http
