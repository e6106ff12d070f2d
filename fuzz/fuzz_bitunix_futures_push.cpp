// Arbitrary bytes as a stream of Bitunix futures push messages, one JSON text a
// line, through one decoder on the catalogue's own row checks. A message may be
// refused with an InvalidInputError; every record that leaves must lie on the
// bar grid with finite prices and a high and low that hold the open and close.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "market/download/bitunix_futures_push.h"
#include "market/download/market_services.h"

namespace {

using vexlo::Json;
namespace download = vexlo::market::download;

constexpr std::int64_t MINUTE_MS = 60'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

double number(const Json& record, const char* key) {
  const auto it = record.find(key);
  check(it != record.end() && it->is_number());
  const double value = it->get<double>();
  check(std::isfinite(value));
  return value;
}

void check_record(const Json& record) {
  check(record.is_object());
  const auto time = record.find("time");
  check(time != record.end() && time->is_number_integer());
  check(time->get<std::int64_t>() % MINUTE_MS == 0);
  const double open = number(record, "open"), high = number(record, "high"), low = number(record, "low"),
               close = number(record, "close");
  number(record, "volume");
  check(low <= std::min(open, close) && high >= std::max(open, close));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const download::SpotMarket market{"bitunix", "futures", "BTCUSDT", "1m", MINUTE_MS};
  download::FuturesCandles decoder(market, download::push_services(market));
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    try {
      for (const Json& record : decoder.decode(vexlo::parse_json(line, 16))) check_record(record);
    } catch (const vexlo::InvalidInputError&) {
    }
  }
  return 0;
}
