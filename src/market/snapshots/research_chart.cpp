/*
 * Candle rows are checked, normalised, hashed and wrapped into chart payloads here, and a saved
 * run's candles are packed into a gzip snapshot and read back from it. Both market entry points
 * send their rows through `checked_rows`; the snapshot side takes its candles as given and relies
 * on `digest`. On save, the digests of candles and result go into a reference that is stored in
 * front of the candles and also returned. On read, that reference must match the one in the saved
 * result, and both digests are computed again before a chart is filled.
 */
#include "market/snapshots/research_chart.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/canonical.h"
#include "common/durable_file.h"
#include "common/errors.h"
#include "market/bitunix_bounds.h"
#include "market/public_markets.h"
#include "market/receipts/quality_receipt.h"

namespace vexlo::market::snapshots {
namespace fs = std::filesystem;
namespace {

constexpr const char* OHLCV[] = {"time", "open", "high", "low", "close", "volume"};
constexpr const char* COMPLETENESS[] = {"final", "partial", "complete"};
constexpr std::size_t GZIP_CHUNK = 64 * 1024;
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib's gzip wrapper
constexpr const char* CHANGED = "The frozen candles or saved result changed. Chart review is unavailable.";

bool numeric(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// Exact comparison of two JSON numbers of either kind.
bool less(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() < b.get<double>();
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    // A negative value is settled before the unsigned cast, since -1 would become
    // 18446744073709551615 and compare above 5.
    if (a.is_number_integer() && a.get<std::int64_t>() < 0) return true;
    if (b.is_number_integer() && b.get<std::int64_t>() < 0) return false;
    return a.get<std::uint64_t>() < b.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() < b.get<std::int64_t>();
}
// Turning `less` round is right only without NaN, which would make both directions true;
// `checked_rows` therefore runs `numeric` over the row first.
bool less_equal(const Json& a, const Json& b) { return !less(b, a); }
const Json& lesser(const Json& a, const Json& b) { return less(b, a) ? b : a; }
const Json& greater(const Json& a, const Json& b) { return less(a, b) ? b : a; }

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  JsonWriteOptions options;
  options.non_finite = NonFinite::Names;
  options.other_kinds = OtherKinds::AsText;
  return write_json(v, options);
}


// The snapshot text: spaced separators, non-ASCII escaped, NaN refused.
JsonWriteOptions ordinary_options() {
  JsonWriteOptions options;
  options.spaced = true;
  options.ensure_ascii = true;
  return options;
}

class AppendSink final : public TextSink {
 public:
  explicit AppendSink(std::string& text) : text_(text) {}
  void write(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string& text_;
};

// The text of {"reference": ..., "candles": ...}, written without a document
// that would hold a second copy of the candles.
std::string snapshot_text(const Json& reference, const Json& candles) {
  // This framing must stay the same as the one in `packed_snapshot`, which falls back to this
  // function when it gets no thread.
  std::string text = R"({"reference": )";
  AppendSink sink(text);
  write_json(reference, sink, ordinary_options());
  text += R"(, "candles": )";
  write_json(candles, sink, ordinary_options());
  text += '}';
  return text;
}

// Text written on one thread and taken in pieces on another.
class Pieces final : public TextSink {
 public:
  // A threshold, not a fixed size: writes are not cut, so 262,140 held bytes plus a write of 10
  // leave as one piece of 262,150. The lock is taken once per piece instead of once per write.
  static constexpr std::size_t PIECE = 1 << 18;
  void write(std::string_view bytes) override {
    piece_.append(bytes);
    if (piece_.size() >= PIECE) hand_on();
  }
  // The writer's last act; `failure` is raised to the taker.
  void close(std::exception_ptr failure) {
    // The last short piece is queued before `closed_` is set, otherwise the taker could see the
    // end with text still missing. After a failure the remainder is dropped.
    if (!failure) hand_on();
    {
      const std::lock_guard guard(lock_);
      closed_ = true;
      failure_ = failure;
    }
    ready_.notify_one();
  }
  // The next piece, or nullopt once the writer closed.
  std::optional<std::string> take() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return closed_ || !handed_.empty(); });
    // Queued pieces go out before the end is looked at, so a writer's failure reaches the taker
    // only after the pieces handed on earlier.
    if (!handed_.empty()) {
      std::string piece = std::move(handed_.front());
      handed_.pop_front();
      return piece;
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }

 private:
  void hand_on() {
    if (piece_.empty()) return;
    {
      const std::lock_guard guard(lock_);
      handed_.push_back(std::move(piece_));
    }
    piece_.clear();
    ready_.notify_one();
  }
  std::string piece_;
  std::mutex lock_;
  std::condition_variable ready_;
  // The queue has no upper limit and the writer never waits for the taker. While the reference is
  // still being made, the candles' whole text may gather here.
  std::deque<std::string> handed_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// gzip_text over a text given in pieces: zlib's stream does not depend on how
// its input is cut, so the bytes are gzip_text's of the pieces joined.
class GzipPieces {
 public:
  GzipPieces() {
    // These settings match those of `gzip_text` at its default level, which the equality of the
    // two outputs depends on.
    if (deflateInit2(&z_, SNAPSHOT_GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw RuntimeFailure("gzip writer unavailable");
  }
  ~GzipPieces() { deflateEnd(&z_); }
  GzipPieces(const GzipPieces&) = delete;
  GzipPieces& operator=(const GzipPieces&) = delete;
  void add(std::string_view text) { run(text, Z_NO_FLUSH); }
  std::string finish() {
    run({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void run(std::string_view text, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    while (true) {
      const std::size_t used = out_.size();
      // Growing may move the buffer, so `next_out` is set again on each turn. The later resize
      // cuts the unused tail: with 65,000 of 65,536 bytes left, 536 are kept.
      out_.resize(used + GZIP_CHUNK);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      z_.avail_out = static_cast<uInt>(GZIP_CHUNK);
      const int rc = deflate(&z_, flush);
      out_.resize(used + GZIP_CHUNK - z_.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw RuntimeFailure("gzip compression failed");
      // Used-up input is not enough to stop, because a full chunk can leave output waiting inside
      // zlib. With `Z_FINISH` only `Z_STREAM_END` ends the loop normally.
      if (flush == Z_NO_FLUSH && z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }
  z_stream z_{};
  std::string out_;
};

// The gzip of snapshot_text(reference, candles), the reference made by
// `reference_of` (the result's digest) while another thread writes the
// candles' text; in turn where no thread can be had.
template <typename Reference>
std::string packed_snapshot(Reference&& reference_of, const Json& candles) {
  Pieces pieces;
  std::thread writer;
  try {
    // An exception leaving a thread's function ends the process, so it is caught and handed over
    // through `close`. Closing on both paths also keeps `take` from waiting forever.
    writer = std::thread([&] {
      std::exception_ptr failure;
      try {
        write_json(candles, pieces, ordinary_options());
      } catch (...) {
        failure = std::current_exception();
      }
      pieces.close(failure);
    });
  } catch (const std::system_error&) {
    // Reached only when the thread could not be started. `reference_of` has not run yet, so it
    // runs once on either path.
    return gzip_text(snapshot_text(reference_of(), candles));
  }
  // Destroying a joinable thread ends the process, so the join has to happen even if
  // `reference_of` or the compression throws. It cannot hang on a full queue, since `Pieces` has
  // no limit.
  struct Joined {
    std::thread& thread;
    ~Joined() { thread.join(); }
  } joined{writer};
  // Runs on the calling thread beside the writer, but must finish before the first `add`, because
  // the reference stands first in the text.
  const Json reference = reference_of();
  GzipPieces gzip;
  std::string head = R"({"reference": )";
  AppendSink sink(head);
  write_json(reference, sink, ordinary_options());
  head += R"(, "candles": )";
  gzip.add(head);
  while (std::optional<std::string> piece = pieces.take()) gzip.add(*piece);
  gzip.add("}");
  return gzip.finish();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read the research snapshot", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool flag_false(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && !it->get<bool>();
}

// Missing keys and non-objects give one shared null, so lookups can be chained without tests. The
// result otherwise refers into `object` and lives no longer than it does.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

std::string digest(const Json& value) { return canonical_sha256(value, CanonicalForm::Digest); }

namespace {

// A row already in the form the check gives it: the six OHLCV members in
// their order, then completeness flags (null or boolean) in theirs, and no
// "complete" false (which the check marks "partial").
bool kept_as_is(const Json& row) {
  if (!row.is_object() || row.size() < std::size(OHLCV)) return false;
  std::size_t k = 0;
  std::size_t flag = 0;
  for (const auto& [key, value] : row.items()) {
    if (k < std::size(OHLCV)) {
      if (key != OHLCV[k++]) return false;
      continue;
    }
    while (flag < std::size(COMPLETENESS) && key != COMPLETENESS[flag]) ++flag;
    // `flag` only moves forward, which enforces the order: after "complete" (index 2) it stands at
    // 3, so a "partial" that follows finds no match and the row is rebuilt. An unknown member ends
    // the same way, and the rebuild does not copy it.
    if (flag == std::size(COMPLETENESS) || !(value.is_null() || value.is_boolean())) return false;
    if (key == std::string_view("complete") && value.is_boolean() && !value.get<bool>()) return false;
    ++flag;
  }
  return true;
}

// The checked, normalised rows of `candles`; with `owned`, rows already in
// the checked form are moved out of it instead of rebuilt.
Json checked_rows(const std::string& exchange, const std::string& symbol, const std::string& bar, const Json& candles,
                  Json* owned) {
  if (!candles.is_array()) throw InvalidInputError("Candles must be a list");
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(candles.size());
  const Json* previous = nullptr;
  std::size_t n = 0;
  for (const Json& row : candles) {
    ++n;
    if (!row.is_object()) throw InvalidInputError("Missing candle field: time");
    for (const char* key : OHLCV)
      if (!row.contains(key)) throw InvalidInputError(std::string("Missing candle field: ") + key);
    const Json &time = row["time"], &open = row["open"], &high = row["high"], &low = row["low"],
               &close = row["close"], &volume = row["volume"];
    const bool is_numeric = std::all_of(std::begin(OHLCV), std::end(OHLCV), [&](const char* k) { return numeric(row[k]); });
    // The first hit is reported, and the comparisons need the numeric test before them. Equal
    // times are refused; zero volume passes, a low of zero does not. With open 10, close 12, low 9
    // and high 11 the low passes, but 11 is below the greater price 12, so the row is refused.
    const char* reason = nullptr;
    if (!is_numeric)
      reason = "non-finite or non-numeric OHLCV";
    else if (previous && less_equal(time, *previous))
      reason = "duplicate or out-of-order timestamp";
    else if (less(volume, Json(0)))
      reason = "negative volume";
    else if (less_equal(low, Json(0)))
      reason = "non-positive low";
    else if (less(lesser(open, close), low) || less(high, greater(open, close)))
      reason = "high/low excludes the reported open or close";
    // Rows are counted from 1. With `owned`, accepted rows before this one may already have been
    // moved out, so the caller's list is no longer whole after a refusal.
    if (reason)
      throw InvalidInputError("Downloaded candles are invalid at row " + std::to_string(n) + " (" + exchange + " " +
                              symbol + " " + bar + ", time=" + value_text(time) + "): " + reason +
                              ". Existing saved data is unchanged.");
    // Bitunix rows are rebuilt in any case, because their recorded bounds have to be merged in.
    if (owned && exchange != "bitunix" && kept_as_is(row)) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the row is the caller's own, given up
      rows.push_back(std::move(const_cast<Json&>(row)));
      // Must point at the row in its new place; `time` still refers to the moved-from original.
      previous = &rows.back()["time"];
      continue;
    }
    // Rebuilding fixes the member order and leaves out members not copied here, so they cannot
    // influence the digest.
    Json out = Json::object();
    for (const char* key : OHLCV) out[key] = row[key];
    for (const char* key : COMPLETENESS) {
      auto it = row.find(key);
      if (it == row.end()) continue;
      if (!it->is_null() && !it->is_boolean()) throw InvalidInputError("Invalid candle completeness metadata");
      out[key] = *it;
    }
    // Comes after the flags are copied, so it wins: complete false with partial false ends as
    // partial true.
    if (flag_false(out, "complete")) out["partial"] = true;
    if (exchange == "bitunix")
      for (auto& [key, value] : recorded_bounds(row).items()) out[key] = value;
    rows.push_back(std::move(out));
    previous = &rows.back()["time"];
  }
  return rows;
}

Json rows_receipt(const std::string& exchange, const std::string& symbol, const std::string& bar,
                  const std::string& trading_type, const Json& rows, std::optional<std::string> candle_sha) {
  if (bar.empty()) return unknown_receipt(NO_INTERVAL_REASON);
  ReceiptOptions options;
  options.exchange = exchange;
  options.symbol = symbol;
  options.bar = bar;
  options.trading_type = trading_type;
  // A digest the caller already has is passed along; without one, as in `checked_market_rows`,
  // `hash_candles` is switched off.
  options.candle_hash = std::move(candle_sha);
  options.hash_candles = options.candle_hash.has_value();
  return quality_receipt(rows, options);
}

}  // namespace

Json market_chart(const std::string& exchange, const std::string& symbol, const std::string& bar, const Json& candles,
                  const std::string& trading_type) {
  Json rows = checked_rows(exchange, symbol, bar, candles, nullptr);
  // Taken over the normalised rows, not the input, and before they are moved into the chart below.
  const std::string candle_sha = digest(rows);
  Json receipt = rows_receipt(exchange, symbol, bar, trading_type, rows, candle_sha);
  Json chart = Json::object();
  chart["version"] = 1;
  chart["mode"] = "market";
  chart["resultFile"] = nullptr;
  chart["exchange"] = exchange;
  chart["symbol"] = symbol;
  chart["bar"] = bar;
  chart["candles"] = std::move(rows);
  chart["trades"] = Json::array();
  chart["equity"] = Json::array();
  chart["metrics"] = nullptr;
  chart["config"] = Json::object();
  chart["verification"] = Json{{"candlesSha256", candle_sha}};
  chart["qualityReceipt"] = std::move(receipt);
  return chart;
}

CheckedMarketRows checked_market_rows(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                      Json&& candles, const std::string& trading_type) {
  CheckedMarketRows out;
  // The list goes in twice: as the rows to read, and as a pointer whose presence permits moving
  // rows out. Moved rows leave moved-from values behind in the caller's list.
  out.candles = checked_rows(exchange, symbol, bar, candles, &candles);
  const Json receipt = rows_receipt(exchange, symbol, bar, trading_type, out.candles, std::nullopt);
  out.receipt_status = receipt.value("status", "");
  return out;
}

void check_result_name(const std::string& filename) {
  constexpr std::string_view SUFFIX = ".json";
  const bool bare = !filename.empty() && filename.find('/') == std::string::npos &&
                    filename.find('\\') == std::string::npos && filename.find('\0') == std::string::npos &&
                    filename != "." && filename != "..";
  // The strict size test refuses a bare ".json", and the comparison is case-sensitive: "a.json"
  // passes, "a.JSON" does not.
  const bool json = filename.size() > SUFFIX.size() && filename.compare(filename.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
  if (!bare || !json) throw InvalidInputError("Invalid saved result filename.");
}

fs::path snapshot_path(const fs::path& results_dir, const std::string& filename) {
  check_result_name(filename);
  return results_dir / SNAPSHOT_FOLDER / (filename + ".gz");
}

Json save_snapshot(const fs::path& results_dir, const std::string& filename, const Json& result, const Json& candles,
                   const std::string* candles_digest) {
  const fs::path target = snapshot_path(results_dir, filename);
  Json reference = Json::object();
  reference["version"] = 1;
  // A supplied digest is taken as it is. If it does not belong to these candles, the snapshot is
  // still written but `read_chart` will refuse it.
  reference["candlesSha256"] = candles_digest ? *candles_digest : digest(candles);
  // The candles' text is written while the result's digest is taken.
  const std::string bytes = packed_snapshot(
      [&] {
        // Fills the outer object, so the stored text and the value returned at the end carry the
        // same two digests.
        reference["resultSha256"] = digest(result);
        return reference;
      },
      candles);
  create_folders(target.parent_path());
  write_file_atomic(target, bytes);
  return reference;
}

void remove_snapshot(const fs::path& results_dir, const std::string& filename) {
  std::error_code ec;
  fs::remove(snapshot_path(results_dir, filename), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Cannot remove the research snapshot", ec);
}

Json read_chart(const fs::path& results_dir, const std::string& filename, const Json& saved,
                const RunCaptureServices& services) {
  const fs::path path = snapshot_path(results_dir, filename);
  const Json& reference = member(saved, "researchSnapshot");
  // Null and the empty object, text and list count as no snapshot. Another wrong kind, such as a
  // number, gets past this test and is refused as changed further down.
  const bool has_reference = !reference.is_null() && !(reference.is_object() && reference.empty()) &&
                             !(reference.is_string() && reference.get<std::string>().empty()) &&
                             !(reference.is_array() && reference.empty());
  if (member(saved, "kind") != "single" || !has_reference)
    throw InvalidInputError("This result has no frozen candle snapshot. Run a new single backtest to view it in V3.");
  const Json snapshot = parse_json(gunzip_text(read_file(path), MAX_SNAPSHOT_TEXT_BYTES));
  const Json& stored = member(snapshot, "reference");
  const Json& candles = member(snapshot, "candles");
  const Json& result = member(saved, "result");
  // The stored reference ties the file to this result, and the digests are computed afresh from
  // what was read. A changed trade alters `resultSha256`, a changed candle `candlesSha256`; a
  // missing digest reads as null and matches no text.
  if (!same_json_value(stored, reference) || !reference.is_object() ||
      digest(candles) != member(reference, "candlesSha256") || digest(result) != member(reference, "resultSha256"))
    throw InvalidInputError(CHANGED);

  const std::string bar = member(result, "bar").is_string() ? member(result, "bar").get<std::string>() : "";
  Json chart = Json::object();
  chart["version"] = 1;
  chart["mode"] = "simulation";
  chart["resultFile"] = filename;
  chart["exchange"] = member(result, "exchange");
  chart["symbol"] = member(result, "symbol");
  chart["bar"] = member(result, "bar");
  chart["tradingType"] = result.contains("tradingType") ? result["tradingType"] : Json("futures");
  chart["candles"] = candles;
  for (const char* key : {"trades", "equity", "metrics", "config"}) chart[key] = member(result, key);
  chart["verification"] = reference;
  const Json& receipt = member(result, "qualityReceipt");
  const bool empty_receipt = receipt.is_null() || (receipt.is_object() && receipt.empty());
  chart["qualityReceipt"] = empty_receipt ? unknown_receipt() : receipt;

  if (result.is_object() && result.contains("oxleInspection")) {
    Json inspection = services.inspection_reference
                          ? services.inspection_reference(result, filename, market_bar_ms(bar))
                          : Json(nullptr);
    const Json& receipt_reason = member(result["oxleInspection"], "reason");
    chart["inspectionRef"] = inspection;
    chart["inspectionUnavailable"] = receipt_reason.is_null() ? Json(nullptr) : receipt_reason;
  }
  const Json& visual = member(result, "savedRunVisual");
  if (!visual.is_null()) {
    // Set first and raised to "ready" only after verification, so a refusal caught below leaves
    // the right status. A result without a visual gets none of these keys.
    chart["savedRunVisualStatus"] = "unavailable";
    if (visual.is_object() && member(visual, "status") == "ready") {
      const Json& strategy = member(result, "strategy");
      std::optional<std::string> code;
      if (member(strategy, "code").is_string()) code = strategy["code"].get<std::string>();
      try {
        // Thrown into the catch below, so a missing service becomes a reason in the chart and does
        // not fail the whole read.
        if (!services.require_saved_run_visual) throw InvalidInputError("Saved account visual history is unavailable.");
        Json verified = services.require_saved_run_visual(result, candles, code);
        chart["savedRunVisualRef"] = Json{{"version", 1},
                                          {"resultFile", filename},
                                          {"identity", member(verified, "identity")},
                                          {"timeframeMs", market_bar_ms(bar)}};
        chart["savedRunVisualStatus"] = "ready";
        if (code && services.requires_saved_visuals) {
          // The inner catch keeps a failed purity check away from the outer one, which would add a
          // reason to a visual already marked ready.
          try {
            chart["savedRunVisualPure"] = !services.requires_saved_visuals(*code, member(strategy, "libraries"));
          } catch (const InvalidInputError&) {
            // Purity unknown: the key stays out.
          }
        }
      } catch (const InvalidInputError& e) {
        // Only `InvalidInputError` is turned into a reason; other exceptions leave `read_chart`.
        chart["savedRunVisualReason"] = e.what();
      }
    } else if (visual.is_object()) {
      const Json& reason = member(visual, "reason");
      chart["savedRunVisualReason"] = reason.is_null() ? std::string("Saved account plots are unavailable.") : value_text(reason);
    } else {
      chart["savedRunVisualReason"] = "Invalid saved account plot metadata.";
    }
  }
  return chart;
}

std::string gzip_text(const std::string& text, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeFailure("gzip writer unavailable");
  std::string out;
  std::string chunk(GZIP_CHUNK, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  // The whole input is offered at once with `Z_FINISH`, and turns repeat until the stream ends. An
  // output of 150,000 bytes takes at least three: two full chunks of 65,536 and one of 18,928.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw RuntimeFailure("gzip compression failed");
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

std::string gunzip_text(const std::string& bytes, std::size_t max_bytes) {
  z_stream z{};
  if (inflateInit2(&z, GZIP_WINDOW_BITS) != Z_OK) throw RuntimeFailure("gzip reader unavailable");
  std::string out;
  std::string chunk(GZIP_CHUNK, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // `Z_STREAM_END` comes only after zlib has matched the checksum and length in the gzip trailer,
  // so a normal return means the text arrived undamaged.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw InvalidInputError("Research snapshot is not a valid gzip stream");
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
    // Tested after each chunk, so a small file that expands enormously is stopped at most 64 KiB
    // past the limit. Exactly `max_bytes` is accepted.
    if (out.size() > max_bytes) {
      inflateEnd(&z);
      throw InvalidInputError("Research snapshot exceeds its size limit");
    }
    // Room left in the chunk with no input means the stream stopped early. If the chunk was
    // exactly full, another turn follows, and `inflate` then reports an error if there is really
    // nothing more.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      throw InvalidInputError("Research snapshot is not a valid gzip stream");  // truncated
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace vexlo::market::snapshots
