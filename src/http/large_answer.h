#pragma once
// The whole answer of a record that may be megabytes: its text is written
// here, and a large record is then destroyed on the blocking pool, not the
// event loop, after which the freed heap goes back to the system.
#include <cstddef>

#include "common/json.h"
#include "http/request.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

// Answers at least this long have their record released on the pool.
inline constexpr std::size_t LARGE_ANSWER_BYTES = std::size_t{1} << 20;

Response large_json_response(Json value, boost::asio::thread_pool& pool, int status = 200);

}  // namespace vexlo::http
