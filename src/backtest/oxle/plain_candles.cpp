#include "backtest/oxle/plain_candles.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/sha256.h"

namespace vexlo::backtest::oxle_driver {

namespace {

constexpr std::size_t CANDLE_KEYS = 6;

// The float field a key names, or -1 for "time", or -2 for any other key.
enum Field : int { OTHER = -2, TIME = -1, OPEN, HIGH, LOW, CLOSE, VOLUME };

Field field_of(std::string_view key) noexcept {
  switch (key.size()) {
    case 3:
      return key == "low" ? LOW : OTHER;
    case 4:
      if (key == "time") return TIME;
      if (key == "open") return OPEN;
      if (key == "high") return HIGH;
      return OTHER;
    case 5:
      return key == "close" ? CLOSE : OTHER;
    case 6:
      return key == "volume" ? VOLUME : OTHER;
    default:
      return OTHER;
  }
}

bool read_plain(const Json& row, Candle& out) {
  if (!row.is_object() || row.size() != CANDLE_KEYS) return false;
  unsigned seen = 0;
  double* const prices[] = {&out.open, &out.high, &out.low, &out.close, &out.volume};
  for (const auto& [key, value] : row.items()) {
    const Field field = field_of(key);
    if (field == OTHER) return false;
    const unsigned bit = 1U << static_cast<unsigned>(field + 1);
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (field == TIME) {
      if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out.time = static_cast<std::int64_t>(whole);
      } else if (value.is_number_integer()) {
        out.time = value.get<std::int64_t>();
      } else {
        return false;
      }
      continue;
    }
    if (!value.is_number_float()) return false;
    *prices[field] = value.get<double>();
  }
  return true;
}

// The canonical text of the candle list: keys in code-point order, compact
// separators, floats by the number text rule. Sent to the hash in blocks.
class DigestWriter {
 public:
  void put(std::string_view text) {
    if (used_ + text.size() > BLOCK_BYTES) flush();
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put_float(double value) {
    // The digest form has no text for these (the writer of rows refuses them too).
    if (!std::isfinite(value)) throw InvalidInputError("Out of range float values are not JSON compliant");
    if (used_ + FLOAT_TEXT_CAPACITY > BLOCK_BYTES) flush();
    used_ += format_float_to(value, buffer_ + used_);
  }
  void put_int(std::int64_t value) {
    if (used_ + INT_TEXT_CAPACITY > BLOCK_BYTES) flush();
    used_ += static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + BLOCK_BYTES, value).ptr -
                                      (buffer_ + used_));
  }
  std::string finish() {
    flush();
    return hash_.finish_hex();
  }

 private:
  static constexpr std::size_t BLOCK_BYTES = 16 * 1024;
  static constexpr std::size_t INT_TEXT_CAPACITY = 24;

  void flush() {
    hash_.update(std::string_view(buffer_, used_));
    used_ = 0;
  }

  Sha256 hash_;
  char buffer_[BLOCK_BYTES];
  std::size_t used_ = 0;
};

}  // namespace

std::optional<std::vector<Candle>> plain_candles(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  std::vector<Candle> out(rows.size());
  std::size_t i = 0;
  for (const Json& row : rows) {
    if (!read_plain(row, out[i])) return std::nullopt;
    ++i;
  }
  return out;
}

CandleColumns candle_columns_of(std::span<const Candle> candles) {
  CandleColumns out;
  out.reserve(candles.size());
  for (const Candle& c : candles) {
    out.time.push_back(c.time);
    out.open.push_back(c.open);
    out.high.push_back(c.high);
    out.low.push_back(c.low);
    out.close.push_back(c.close);
    out.volume.push_back(c.volume);
  }
  return out;
}

std::string plain_candles_digest(std::span<const Candle> candles) {
  DigestWriter out;
  out.put("[");
  bool first = true;
  for (const Candle& c : candles) {
    out.put(first ? "{\"close\":" : ",{\"close\":");
    first = false;
    out.put_float(c.close);
    out.put(",\"high\":");
    out.put_float(c.high);
    out.put(",\"low\":");
    out.put_float(c.low);
    out.put(",\"open\":");
    out.put_float(c.open);
    out.put(",\"time\":");
    out.put_int(c.time);
    out.put(",\"volume\":");
    out.put_float(c.volume);
    out.put("}");
  }
  out.put("]");
  return out.finish();
}

}  // namespace vexlo::backtest::oxle_driver
