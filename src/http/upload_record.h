#pragma once
// The candle upload's record read without its whole JSON tree: the candle list
// goes row by row into the rows an import takes, every other member is kept
// for the request model, a list or object member as an empty one of its kind
// (the model judges those by kind alone, and skipping their contents keeps a
// big unknown member from costing more than its reading).
#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "market/candle_import.h"

namespace vexlo::http {

struct UploadRecord {
  // The top-level members, "candles" an empty list when it is one; anything
  // but an object when the text is not one.
  Json record;
  // Rows of the last "candles" member when it is a list: the first `max_rows`
  // kept, the rest only counted in `row_count`.
  market::ImportedCandleRows rows;
  std::size_t row_count = 0;
};

// Reads the text as parse_json does (its refusals are InvalidInputError with
// parse_json's texts); duplicate members keep the last value.
UploadRecord read_upload_record(std::string_view text, std::size_t max_rows);

}  // namespace vexlo::http
