/*
 * Keeps the candle fields as parallel columns, where index i is one bar in each, with optional
 * byte masks beside them; push_back keeps the lengths in step and check verifies them.
 */
#include "common/candle_columns.h"

#include "common/errors.h"

namespace vexlo {

// The masks are not reserved, as an empty mask stands for no bar marked.
void CandleColumns::reserve(std::size_t n) {
  time.reserve(n);
  open.reserve(n);
  high.reserve(n);
  low.reserve(n);
  close.reserve(n);
  volume.reserve(n);
}

void CandleColumns::push_back(std::int64_t t, double o, double h, double l, double c, double v) {
  time.push_back(t);
  open.push_back(o);
  high.push_back(h);
  low.push_back(l);
  close.push_back(c);
  volume.push_back(v);
  // A bar pushed after masked or flagged ones keeps every mask in step.
  for (std::vector<std::uint8_t>* mask : {&time_missing, &open_missing, &high_missing, &low_missing, &close_missing,
                                          &volume_missing, &forming}) {
    // An empty mask stays empty; a close_missing of 0, 1 becomes 0, 1, 0.
    if (!mask->empty()) mask->push_back(0);
  }
}

void CandleColumns::check() const {
  // The time column sets the length that the others must match.
  const std::size_t n = time.size();
  for (const std::vector<double>* field : {&open, &high, &low, &close, &volume}) {
    if (field->size() != n) throw InvalidInputError("Candle columns differ in length");
  }
  for (const std::vector<std::uint8_t>* mask : {&time_missing, &open_missing, &high_missing, &low_missing,
                                                &close_missing, &volume_missing, &forming}) {
    if (!mask->empty() && mask->size() != n) throw InvalidInputError("Candle columns differ in length");
  }
}

}  // namespace vexlo
