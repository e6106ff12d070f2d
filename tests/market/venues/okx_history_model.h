#pragma once
// OKX's candle history as the venue serves it, for the loopback TLS server: every
// bar of [first, end), of which the candle endpoint holds only the newest
// `recent` rows and the history endpoint all of them, each endpoint capped to its
// own page (300 and 100) and answering newest first, with `after` and `before`
// exclusive.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "net/tls_stub.h"

namespace vexlo::market::testing {

// The query value of `key` in a request target, or "" (no decoding needed here).
inline std::string query_of(const std::string& target, const std::string& key) {
  const std::string needle = key + "=";
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at)) {
    ++at;
    if (target.compare(at, needle.size(), needle) == 0) {
      const std::size_t end = target.find('&', at);
      return target.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
    }
  }
  return "";
}

struct OkxHistoryModel {
  std::int64_t step = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t recent = 0;

  static constexpr const char* RECENT_PATH = "/api/v5/market/candles";
  static constexpr const char* HISTORY_PATH = "/api/v5/market/history-candles";

  // The answer to a request on either candle endpoint; nothing for another path.
  std::optional<net::testing::StubReply> reply(const net::testing::StubRequest& request) const {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path != RECENT_PATH && path != HISTORY_PATH) return std::nullopt;
    const bool history = path == HISTORY_PATH;
    const std::int64_t floor = history ? first : std::max(first, end - recent * step);
    const std::string after = query_of(request.target, "after");
    const std::string before = query_of(request.target, "before");
    const std::int64_t limit = std::min<std::int64_t>(std::stoll(query_of(request.target, "limit")), history ? 100 : 300);
    Json data = Json::array();
    for (std::int64_t t = end - step; t >= floor && static_cast<std::int64_t>(data.size()) < limit; t -= step) {
      if (!after.empty() && t >= std::stoll(after)) continue;
      if (!before.empty() && t <= std::stoll(before)) break;
      const std::string p = std::to_string(2000 + (t / step) % 50);
      data.push_back({std::to_string(t), p, p + ".5", p, p, "1.5", "1.5", "3000", "1"});
    }
    net::testing::StubReply reply;
    reply.body = Json{{"code", "0"}, {"msg", ""}, {"data", data}}.dump();
    return reply;
  }
};

}  // namespace vexlo::market::testing
