#pragma once
// Requests read from bytes as the server reads them from a connection (the
// same parser, bounds and reading of failures), without a socket: each read
// delivers at most `piece_bytes`. For the fuzz target of the server's edge.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace vexlo::http {

struct ReadRequestRecord {
  std::string method;
  std::string target;
  std::size_t header_fields = 0;
  std::size_t trailer_fields = 0;
  std::string body;
};

struct RequestReading {
  std::vector<ReadRequestRecord> requests;  // every request read whole, in order
  // The status the server answers the first refused request with; none when
  // the bytes ended (between requests or inside one) without a refusal.
  std::optional<int> refusal;
};

RequestReading read_requests(std::string_view bytes, std::size_t piece_bytes,
                             std::size_t header_limit = MAX_REQUEST_HEADER_BYTES,
                             std::size_t trailer_limit = MAX_REQUEST_TRAILER_BYTES);

}  // namespace vexlo::http
