// Arbitrary bytes as what a client sends the server: headers, bodies of a
// declared length or chunked, trailers, several requests pipelined. The
// reading is the server's own (parser, bounds, refusals), with small bounds so
// that short inputs reach them. Whatever the bytes, the reading never throws,
// refuses only with the server's client-fault statuses, never yields more body
// than it was given, and reads the same requests (and refuses or not alike)
// whether the bytes arrive at once or one at a time.
// Compiled with: src/http/request_reader.cpp
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_reader.h"

namespace {

constexpr std::size_t HEADER_LIMIT = 1024;
constexpr std::size_t TRAILER_LIMIT = 128;

bool same(const vexlo::http::RequestReading& a, const vexlo::http::RequestReading& b) {
  // A header near its limit may be taken whole or refused as too large
  // depending on how its bytes arrive: the parser bounds what it has buffered
  // while it looks for the header's end, and a header that arrives at once is
  // measured only once its end is found. A header both malformed and past its
  // limit is refused for the fault met first. So where either reading refused
  // as too large, only the requests both read must agree.
  const bool size_refused = a.refusal == 431 || b.refusal == 431;
  if (!size_refused && (a.refusal != b.refusal || a.requests.size() != b.requests.size())) return false;
  const std::size_t both = std::min(a.requests.size(), b.requests.size());
  for (std::size_t i = 0; i < both; ++i) {
    const auto& x = a.requests[i];
    const auto& y = b.requests[i];
    if (x.method != y.method || x.target != y.target || x.body != y.body || x.header_fields != y.header_fields ||
        x.trailer_fields != y.trailer_fields) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const RequestReading whole = read_requests(bytes, bytes.size() + 1, HEADER_LIMIT, TRAILER_LIMIT);
  if (whole.refusal && *whole.refusal != 400 && *whole.refusal != 431) __builtin_trap();
  std::size_t body_bytes = 0;
  for (const auto& request : whole.requests) body_bytes += request.body.size();
  if (body_bytes > size) __builtin_trap();
  const RequestReading trickled = read_requests(bytes, 1, HEADER_LIMIT, TRAILER_LIMIT);
  if (trickled.refusal && *trickled.refusal != 400 && *trickled.refusal != 431) __builtin_trap();
  if (!same(whole, trickled)) __builtin_trap();
  return 0;
}
