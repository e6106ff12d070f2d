#include "runner/candle_digests.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "worker/host/transport.h"

namespace vexlo::runner {
namespace {

// The encoding of a long list is shared by this many threads.
constexpr unsigned ENCODING_THREADS = 4;

constexpr std::array<std::string_view, 6> KEYS = {"time", "open", "high", "low", "close", "volume"};
constexpr std::string_view FINAL = "final";

bool read_row(const Json& row, backtest::Candle& out, std::int8_t& final) {
  if (!row.is_object() || row.size() < KEYS.size() || row.size() > KEYS.size() + 1) return false;
  std::size_t k = 0;
  final = -1;
  double* const prices[] = {&out.open, &out.high, &out.low, &out.close, &out.volume};
  for (const auto& [key, value] : row.items()) {
    if (k == KEYS.size()) {
      if (key != FINAL || !value.is_boolean()) return false;
      final = value.get<bool>() ? 1 : 0;
    } else if (key != KEYS[k]) {
      return false;
    } else if (k == 0) {
      // Signed or not, a whole number has the one decimal text.
      if (!value.is_number_integer()) return false;
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return false;
      out.time = value.get<std::int64_t>();
    } else {
      if (!value.is_number_float()) return false;
      *prices[k - 1] = value.get<double>();
    }
    ++k;
  }
  return true;
}

// digest() of a list, from its elements: the canonical text of a list is its
// elements' texts between brackets, separated by bare commas.
std::string list_digest(const Json::array_t& list) {
  struct HashSink final : TextSink {
    Sha256 hash;
    void write(std::string_view bytes) override { hash.update(bytes); }
  } sink;
  sink.write("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sink.write(",");
    write_canonical_json(list[i], CanonicalForm::Digest, sink);
  }
  sink.write("]");
  return sink.hash.finish_hex();
}

}  // namespace

// Equal bits give equal digest text, so equal bytes give the same digest.
// Negative zeros and other values of one text but two bit patterns only miss.
bool same_records(const CandleRecords& a, const CandleRecords& b) {
  static_assert(sizeof(backtest::Candle) == sizeof(std::int64_t) + 5 * sizeof(double), "candles are unpadded");
  return a.candles.size() == b.candles.size() && a.finals == b.finals &&
         (a.candles.empty() ||
          std::memcmp(a.candles.data(), b.candles.data(), a.candles.size() * sizeof(backtest::Candle)) == 0);
}

bool CandleRecords::plain() const noexcept {
  for (const std::int8_t flag : finals) {
    if (flag >= 0) return false;
  }
  return true;
}

std::size_t CandleRecords::bytes() const noexcept {
  return candles.size() * sizeof(backtest::Candle) + finals.size();
}

std::optional<CandleRecords> candle_records(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  CandleRecords out;
  out.candles.resize(rows.size());
  out.finals.resize(rows.size());
  std::size_t i = 0;
  for (const Json& row : rows) {
    if (!read_row(row, out.candles[i], out.finals[i])) return std::nullopt;
    ++i;
  }
  return out;
}

PendingCandleDigest::PendingCandleDigest(PendingCandleDigest&&) noexcept = default;
PendingCandleDigest& PendingCandleDigest::operator=(PendingCandleDigest&&) noexcept = default;
PendingCandleDigest::~PendingCandleDigest() = default;

std::shared_ptr<const worker::EncodedMember> PendingCandleDigest::encoding(const Json& rows) {
  if (encoded_ || !records_) return encoded_;
  try {
    encoded_ = std::make_shared<const worker::EncodedMember>("candles", rows, ENCODING_THREADS);
  } catch (const InvalidInputError&) {
    return nullptr;
  }
  // Candles whose digest was known before keep their new encoding at once.
  if (!known_.empty() && owner_) owner_->remember(records_, known_, encoded_);
  return encoded_;
}

std::string PendingCandleDigest::take() {
  if (!known_.empty()) return known_;
  std::string digest;
  if (typed_) {
    digest = typed_->take();
    typed_.reset();
  } else if (tree_.valid()) {
    digest = tree_.get();
  } else {
    return digest;
  }
  if (owner_) owner_->remember(std::move(records_), digest, std::move(encoded_));
  return digest;
}

PendingCandleDigest CandleDigests::begin(const Json& rows) {
  PendingCandleDigest pending;
  std::optional<CandleRecords> records = candle_records(rows);
  if (!records) return pending;
  {
    std::lock_guard guard(lock_);
    if (const Entry* entry = find_entry(*records)) {
      pending.known_ = entry->digest;
      pending.encoded_ = entry->encoded;
      pending.records_ = entry->records;
      pending.owner_ = this;
      return pending;
    }
  }
  auto kept = std::make_shared<const CandleRecords>(std::move(*records));
  if (kept->plain()) {
    // Written straight from the records, on threads of its own.
    pending.typed_ = std::make_unique<backtest::oxle_driver::BackgroundCandleDigest>(
        std::shared_ptr<const std::vector<backtest::Candle>>(kept, &kept->candles));
  } else {
    // The list's own storage, which stays where it is while the run lends the
    // rows to its worker body: the Json holding it may be moved meanwhile.
    const Json::array_t* list = &rows.get_ref<const Json::array_t&>();
    pending.tree_ = std::async(std::launch::async, [list] { return list_digest(*list); });
  }
  pending.records_ = std::move(kept);
  pending.owner_ = this;
  return pending;
}

std::size_t CandleDigests::Entry::bytes() const noexcept {
  return records->bytes() + (encoded ? encoded->bytes() : 0);
}

const CandleDigests::Entry* CandleDigests::find_entry(const CandleRecords& records) const {
  for (const Entry& entry : entries_) {
    if (same_records(*entry.records, records)) return &entry;
  }
  return nullptr;
}

std::optional<std::string> CandleDigests::find(const CandleRecords& records) const {
  std::lock_guard guard(lock_);
  if (const Entry* entry = find_entry(records)) return entry->digest;
  return std::nullopt;
}

void CandleDigests::remember(std::shared_ptr<const CandleRecords> records, std::string digest,
                             std::shared_ptr<const worker::EncodedMember> encoded) {
  if (!records) return;
  Entry fresh{std::move(records), std::move(digest), std::move(encoded)};
  // An encoding that would not fit is left out, the digest still kept.
  if (fresh.bytes() > MAX_BYTES) fresh.encoded = nullptr;
  if (fresh.bytes() > MAX_BYTES) return;
  std::lock_guard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!same_records(*it->records, *fresh.records)) continue;
    if (it->encoded || !fresh.encoded) return;
    entries_.erase(it);
    break;
  }
  entries_.push_front(std::move(fresh));
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (const Entry& entry : entries_) {
    if (kept == MAX_ENTRIES || bytes + entry.bytes() > MAX_BYTES) break;
    bytes += entry.bytes();
    ++kept;
  }
  entries_.resize(kept);
}

}  // namespace vexlo::runner
