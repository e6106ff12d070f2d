/*
 * Checks a chart context sent by the web view and returns it in canonical form, or throws an
 * ActionError with the text for the owner. The input is first encoded and parsed again, and every
 * later check works on that copy. Size, target and candle count come next, then the market chart
 * builder normalises the candles, and last their times are checked against the clock and the
 * interval. The first failing check decides the message.
 */
#include "agent/state/owner_context.h"

#include <chrono>
#include <exception>

#include "agent/errors.h"
#include "agent/store/canonical.h"
#include "market/snapshots/research_chart.h"

namespace vexlo::agent {
namespace {

constexpr const char* REAL_CHART = "Select a real chart, or send without chart context";
constexpr const char* COMPLETED = "Select completed, minute-aligned real chart candles";
constexpr const char* INTERVAL = "Selected chart timestamps do not match its interval";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An element that is not a string is taken as its JSON text, so the number 5 becomes "5".
std::string element_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The six elements of a non-empty target, or nothing for an empty one.
std::optional<Json> target_of(const Json& context) {
  // The target is a string that itself holds a JSON array. A missing, null or empty target means
  // no chart was named; any other kind of value is refused.
  const auto it = context.find("target");
  if (it == context.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ActionError(REAL_CHART);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const std::exception&) {
    throw ActionError(REAL_CHART);
  }
  if (!parsed.is_array() || parsed.size() != 6) throw ActionError(REAL_CHART);
  // All six positions are tested whatever they stand for, and without regard to ASCII case, so
  // "Synthetic" is refused as well.
  for (const Json& element : parsed) {
    const std::string name = lowered(element_text(element));
    if (name == "fixture" || name == "synthetic") throw ActionError(REAL_CHART);
  }
  return parsed;
}

// A missing or non-boolean flag matches neither value, so a candle that carries no `partial` and
// no `final` passes both tests below.
bool flag_is(const Json& candle, const char* key, bool value) {
  const auto it = candle.find(key);
  return it != candle.end() && it->is_boolean() && it->get<bool>() == value;
}

}  // namespace

OwnerContext validate_owner_context(const Json& input, std::optional<std::int64_t> now_ms) {
  if (!input.is_object()) throw ActionError("Selected chart context is required");
  OwnerContext out;
  try {
    out.context = parse_json(encoded(input));
    out.text = encoded(out.context);
  } catch (const std::exception&) {
    throw ActionError("Chart snapshot contains invalid or missing market values");
  }
  // The limit counts the bytes of the canonical text, not of the input as it was sent.
  if (out.text.size() > MAX_CONTEXT_BYTES) throw ActionError("Selected chart context is too large");
  const Json& context = out.context;

  const std::optional<Json> target = target_of(context);

  const auto candles_it = context.find("candles");
  // Absent and null candles both count as an empty list. Any other non-array value is kept and
  // treated as given candles, so it goes through the chart builder instead of passing as none.
  const Json given = candles_it == context.end() || candles_it->is_null() ? Json::array() : *candles_it;
  if (given.is_array() && given.size() > MAX_CONTEXT_CANDLES) {
    throw ActionError("At most 10000 completed chart candles per turn");
  }
  out.candles = Json::array();
  const bool has_candles = !given.is_array() || !given.empty();
  if (has_candles) {
    const std::string exchange = target ? element_text((*target)[2]) : "provided";
    const std::string symbol = target ? element_text((*target)[3]) : "provided";
    const std::string trading = target ? element_text((*target)[5]) : "futures";
    Json chart;
    try {
      // Without a bar the chart carries no quality receipt: only the candles
      // are wanted here, and their timing has checks of its own below.
      chart = market::snapshots::market_chart(exchange, symbol, "", given, trading);
    } catch (const std::exception&) {
      throw ActionError("Chart snapshot contains invalid or missing market values");
    }
    // The candles must already equal their normalised form. A difference is refused rather than
    // corrected, so the context text and `candles` cannot disagree.
    if (!same_json_value(chart["candles"], given)) throw ActionError("Chart candle snapshot needs normalization before sending");
    out.candles = chart["candles"];
  }

  // Without a `timeframeMs` the step stays at one minute, and gaps then only have to be multiples
  // of 60000.
  std::int64_t step = MIN_CONTEXT_TIMEFRAME_MS;
  const auto step_it = context.find("timeframeMs");
  if (step_it != context.end() && !step_it->is_null()) {
    // A bar length outside whole minutes up to 30 days cannot describe a chart.
    if (!step_it->is_number_integer() || step_it->get<std::int64_t>() < MIN_CONTEXT_TIMEFRAME_MS ||
        step_it->get<std::int64_t>() > MAX_CONTEXT_TIMEFRAME_MS) {
      throw ActionError(INTERVAL);
    }
    step = step_it->get<std::int64_t>();
  }
  const std::int64_t now = now_ms ? *now_ms : wall_ms();
  if (has_candles) {
    if (!target) throw ActionError(COMPLETED);
    for (const Json& candle : out.candles) {
      const Json& time = candle["time"];
      if (!time.is_number_integer()) throw ActionError(COMPLETED);
      const std::int64_t t = time.get<std::int64_t>();
      // A candle's time is its opening, so it has closed only when time plus step is not after
      // now. With now 1000000 and step 60000 the limit is 940000: a candle at 900000 passes and
      // one at 960000 is refused.
      if (t % MIN_CONTEXT_TIMEFRAME_MS != 0 || t > now - step || flag_is(candle, "partial", true) ||
          flag_is(candle, "final", false)) {
        throw ActionError(COMPLETED);
      }
    }
    for (std::size_t i = 1; i < out.candles.size(); ++i) {
      const std::int64_t gap = out.candles[i]["time"].get<std::int64_t>() - out.candles[i - 1]["time"].get<std::int64_t>();
      // A gap of zero or less means a duplicate or a wrong order. Missing bars are allowed as long
      // as the grid holds: with step 300000 a gap of 600000 passes and one of 120000 is refused.
      if (gap <= 0 || gap % step != 0) throw ActionError(INTERVAL);
    }
  }
  return out;
}

}  // namespace vexlo::agent
