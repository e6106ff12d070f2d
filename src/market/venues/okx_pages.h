#pragma once
// OKX serves only its latest candles (1,440 rows by its documentation) on the
// candle endpoint; older pages there come back empty, although the history
// endpoint still has them, in pages of at most 100 with the same parameters and
// row form. Every OKX candle reader, futures and spot, pages through the one rule
// here: a backward page that comes back empty from the recent endpoint is asked
// again of the history endpoint, and pages older than one found empty go there
// directly. Without it a download reads the end of the recent window as the
// start of the venue's history.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "market/net/public_reader.h"

namespace vexlo::market::venues {

inline constexpr std::string_view OKX_CANDLES_PATH = "/api/v5/market/candles";
inline constexpr std::string_view OKX_HISTORY_CANDLES_PATH = "/api/v5/market/history-candles";
inline constexpr std::int64_t OKX_HISTORY_PAGE_MAX = 100;

// Per instrument and bar, the newest backward cursor at which the recent endpoint
// came back empty. The recent window only moves forward in time, so every older
// cursor lies past it as well. Held by a long-lived reader (the facade's backend,
// the download's OKX transport, the spot state) so that a paging series that
// spans many calls stays on the history endpoint; thread-safe.
class OkxHistoryDepth {
 public:
  bool past_recent(const std::string& inst_id, const std::string& okx_bar, std::int64_t cursor) const;
  void mark_empty(const std::string& inst_id, const std::string& okx_bar, std::int64_t cursor);

 private:
  // Markets remembered before the memory starts over (it only saves requests).
  static constexpr std::size_t MAX_MARKETS = 1024;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::int64_t> empty_at_;
};

// One OKX candle page: `after` is the backward cursor (rows older than it),
// `before` the lower bound (rows newer than it), sent only without a cursor.
struct OkxPageQuery {
  std::string inst_id;
  std::string okx_bar;  // the venue's bar code
  std::int64_t size = 0;
  std::optional<std::int64_t> after;
  std::optional<std::int64_t> before;
};

// The request of a page on one endpoint; on the history endpoint the size is
// capped to its page.
net::PublicRequest okx_page_request(const OkxPageQuery& query, bool history);

// One OKX page by the rule above: send request(), tell retry_on_history whether
// the answer held any row, and when it says so send request() once more (now on
// the history endpoint). `depth` may be null: no memory across calls, so each
// older page asks the candle endpoint first.
class OkxPage {
 public:
  OkxPage(OkxPageQuery query, OkxHistoryDepth* depth);
  net::PublicRequest request() const { return okx_page_request(query_, history_); }
  bool retry_on_history(bool had_rows);
  // The size the endpoint of request() is asked, for callers that stop on a short page.
  std::int64_t asked() const;

 private:
  OkxPageQuery query_;
  OkxHistoryDepth* depth_;
  bool history_ = false;
};

}  // namespace vexlo::market::venues
