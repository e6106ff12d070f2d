#pragma once
// «stream NAME = TYPE(exchange=..., symbol=..., market=..., timeframe=...)»:
// one more candle series beside the chart's own. A quoted selector is kept as
// the text between its quotes, exactly as written; an unquoted one as an
// expression tree for whoever resolves the stream. Which types and selectors
// a program may use is decided by the whole-program validation.
// Failures are OxleErrors with the message alone (an expression error keeps
// the column the expression parser gave it, without a line).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "oxle/nodes.h"
#include "oxle/record.h"

namespace vexlo::oxle {

// Of each literal/expression pair at most one is set; timeframe_expr only
// when timeframe_ms and timeframe are both absent.
struct OxleStreamRecord {
  std::string name{};
  std::string type{};  // the call name, lower-cased
  std::optional<std::string> exchange{};
  ExprPtr exchange_expr{};
  std::optional<std::string> symbol{};
  ExprPtr symbol_expr{};
  std::optional<std::string> market{};
  ExprPtr market_expr{};
  std::optional<std::int64_t> timeframe_ms{};
  std::optional<std::string> timeframe{};
  ExprPtr timeframe_expr{};

  static constexpr std::string_view record_name = "OxleStreamRecord";
  static constexpr auto record_fields() {
    return std::make_tuple(
        field("name", &OxleStreamRecord::name), field("type", &OxleStreamRecord::type),
        field("exchange", &OxleStreamRecord::exchange), field("exchangeExpr", &OxleStreamRecord::exchange_expr),
        field("symbol", &OxleStreamRecord::symbol), field("symbolExpr", &OxleStreamRecord::symbol_expr),
        field("market", &OxleStreamRecord::market), field("marketExpr", &OxleStreamRecord::market_expr),
        field("timeframeMs", &OxleStreamRecord::timeframe_ms), field("timeframe", &OxleStreamRecord::timeframe),
        field("timeframeExpr", &OxleStreamRecord::timeframe_expr));
  }
};

// The stream record as an object with the eleven keys "name", "type",
// "exchange", "exchangeExpr", "symbol", "symbolExpr", "market", "marketExpr",
// "timeframeMs", "timeframe", "timeframeExpr" in this order; absent values are
// null and expressions take the form of expr_to_json (oxle/program.h).
nlohmann::ordered_json to_json(const OxleStreamRecord& record);

// Null when the line is not a stream statement (case-insensitive
// «stream NAME = ...» with an ASCII-shaped name).
std::optional<OxleStreamRecord> _parse_stream_line(std::string_view line);

}  // namespace vexlo::oxle
