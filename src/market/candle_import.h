#pragma once
// The import of user candle rows over rows already read, for readers that
// take rows straight from a document instead of from a JSON list.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "market/candle.h"

namespace vexlo::market {

class CandleStore;

// One user row's fields as read, each nullptr when the row has none.
struct ImportedCandleFields {
  const Json* time = nullptr;
  const Json* open = nullptr;
  const Json* high = nullptr;
  const Json* low = nullptr;
  const Json* close = nullptr;
  const Json* volume = nullptr;
};

// User rows for an import, taken one at a time. Once a row fails to read, the
// rows after it are only counted: the import refuses at that row whatever
// follows.
class ImportedCandleRows {
 public:
  void reserve(std::size_t rows) { candles_.reserve(rows); }
  // An object row: time, open, high, low and close must read (as the
  // inspection reads them: numbers or numeric text), volume is 0 when absent.
  void add(const ImportedCandleFields& fields);
  // A row already read whole.
  void add(const Candle& candle) {
    ++count_;
    if (!unreadable_) candles_.push_back(candle);
  }
  // A row that is not an object, or lacks a field that must read.
  void add_unreadable();
  std::size_t size() const noexcept { return count_; }
  const std::optional<std::size_t>& first_unreadable() const noexcept { return unreadable_; }
  const std::vector<Candle>& candles() const noexcept { return candles_; }

 private:
  std::vector<Candle> candles_;
  std::optional<std::size_t> unreadable_;
  std::size_t count_ = 0;
};

// CandleStore::import_candles over rows already read: the same checks, the
// same refusals, nothing saved on any of them.
std::size_t import_candles(CandleStore& store, std::string_view exchange, std::string_view symbol,
                           std::string_view bar, const ImportedCandleRows& rows);

}  // namespace vexlo::market
