// The owner's chart context check: real charts only, completed candles on
// the chart's interval (gaps of whole bars allowed), in the normalised form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/state/owner_context.h"
#include "common/json.h"

namespace vexlo::agent {
namespace {

constexpr std::int64_t OWNER_CONTEXT_MINUTE = 60000;
// As a minute number this is 28333333, not a multiple of five. The five-minute charts accepted
// below therefore start on a whole minute but not on a five-minute mark.
constexpr std::int64_t START = 1699999980000;  // a whole minute
// Passed to the check as the current time, so results do not depend on the clock of the machine.
constexpr std::int64_t NOW = 1767225600000;
// The target is a string that itself holds a JSON array of six elements. Tests change it by
// replacing the whole string.
constexpr const char* OWNER_CONTEXT_TARGET = R"(["ws",0,"okx","BTC-USDT","5m","futures"])";

// The prices are consistent: low 9.5 is below open 10 and close 10.5, and high 11 is above both. A
// test can then break one relation alone.
Json candle(std::int64_t time) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 11.0}, {"low", 9.5}, {"close", 10.5}, {"volume", 2.0}};
}

// The step sets both the spacing of the candles and timeframeMs, so the result agrees with itself.
// By default the candles lie 0, 5, 10 and 15 minutes after START.
Json context(std::int64_t step = 5 * OWNER_CONTEXT_MINUTE, int count = 4) {
  Json candles = Json::array();
  for (int i = 0; i < count; ++i) candles.push_back(candle(START + i * step));
  return Json{{"target", OWNER_CONTEXT_TARGET}, {"candles", candles}, {"timeframeMs", step}, {"draft", "d"},
              {"strategy", Json::object()}};
}

// Success has its own nonempty text, and callers compare the whole message, so an accepted context
// cannot be mistaken for a refusal.
std::string owner_context_refusal(const Json& value, std::int64_t now = NOW) {
  try {
    (void)validate_owner_context(value, now);
  } catch (const ActionError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(OwnerContext, RefusesWhatIsNoCompletedRealChart) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Each change aims at one rule. Moving all candles by 1000 ms keeps their spacing and breaks
  // only the minute alignment. A candle at 17 minutes comes 7 after the one at 10, which is no
  // multiple of 5. The candle opened 4 minutes before NOW would close 1 minute after it; its
  // distance from the previous candle is not whole bars either, so the expected text also shows
  // that completion is judged before spacing.
  const std::vector<Case> cases = {
      {"five-element target", [](Json& c) { c["target"] = R"(["ws",0,"okx","BTC-USDT","5m"])"; },
       "Select a real chart, or send without chart context"},
      {"target that is no JSON", [](Json& c) { c["target"] = "ws/okx"; },
       "Select a real chart, or send without chart context"},
      {"synthetic market", [](Json& c) { c["target"] = R"(["ws",0,"Synthetic","BTC-USDT","5m","futures"])"; },
       "Select a real chart, or send without chart context"},
      {"fixture chart", [](Json& c) { c["target"] = R"(["FIXTURE",0,"okx","BTC-USDT","5m","futures"])"; },
       "Select a real chart, or send without chart context"},
      {"candles without target", [](Json& c) { c["target"] = nullptr; },
       "Select completed, minute-aligned real chart candles"},
      {"candle closing after now", [](Json& c) { c["candles"].push_back(candle(NOW - 4 * OWNER_CONTEXT_MINUTE)); },
       "Select completed, minute-aligned real chart candles"},
      {"forming candle", [](Json& c) { c["candles"][3]["partial"] = true; },
       "Select completed, minute-aligned real chart candles"},
      {"not final", [](Json& c) { c["candles"][3]["final"] = false; },
       "Select completed, minute-aligned real chart candles"},
      {"incomplete", [](Json& c) { c["candles"][3]["complete"] = false; },
       "Chart candle snapshot needs normalization before sending"},
      {"seconds in time", [](Json& c) {
         for (Json& k : c["candles"]) k["time"] = k["time"].get<std::int64_t>() + 1000;
       },
       "Select completed, minute-aligned real chart candles"},
      {"extra candle key", [](Json& c) { c["candles"][1]["trades"] = 12; },
       "Chart candle snapshot needs normalization before sending"},
      {"missing close", [](Json& c) { c["candles"][1].erase("close"); },
       "Chart snapshot contains invalid or missing market values"},
      {"high under close", [](Json& c) { c["candles"][1]["high"] = 10.0; },
       "Chart snapshot contains invalid or missing market values"},
      {"candles not a list", [](Json& c) { c["candles"] = "many"; },
       "Chart snapshot contains invalid or missing market values"},
      {"gap off the interval", [](Json& c) { c["candles"][3]["time"] = START + 17 * OWNER_CONTEXT_MINUTE; },
       "Selected chart timestamps do not match its interval"},
      {"interval under a minute", [](Json& c) { c["timeframeMs"] = 1000; },
       "Selected chart timestamps do not match its interval"},
  };
  for (const Case& c : cases) {
    // A new context for each row, because change edits it in place and the edits would otherwise
    // add up.
    Json value = context();
    c.change(value);
    EXPECT_EQ(owner_context_refusal(value), c.message) << c.name;
  }
  EXPECT_EQ(owner_context_refusal(Json::array()), "Selected chart context is required");
  EXPECT_EQ(owner_context_refusal(Json()), "Selected chart context is required");

  // One candle over the limit of 10000, with everything else about the candles in order.
  Json many = context(OWNER_CONTEXT_MINUTE, 10001);
  EXPECT_EQ(owner_context_refusal(many), "At most 10000 completed chart candles per turn");
  Json large = context();
  // The draft alone fills the whole byte limit, so the other members push the context over it.
  large["draft"] = std::string(MAX_CONTEXT_BYTES, 'x');
  EXPECT_EQ(owner_context_refusal(large), "Selected chart context is too large");
}

TEST(OwnerContext, AcceptsGapsOfWholeBarsAndCandlesClosedByNow) {
  Json value = context();
  // The candle moves from 15 to 30 minutes, 20 after its neighbour at 10. That is four steps of
  // five, so the spacing rule holds.
  value["candles"][3]["time"] = START + 30 * OWNER_CONTEXT_MINUTE;  // three missing bars
  value["candles"][3]["final"] = true;
  const OwnerContext checked = validate_owner_context(value, NOW);
  EXPECT_EQ(checked.candles.size(), 4u);
  // Works as a test for compact JSON because no string in this input contains a space. Giving the
  // draft a space would break it.
  EXPECT_EQ(checked.text.find(' '), std::string::npos);
  EXPECT_TRUE(same_json_value(checked.context, value));
  EXPECT_EQ(parse_json(checked.text), checked.context);

  // The last bar closes exactly now.
  Json edge = context(OWNER_CONTEXT_MINUTE, 1);
  edge["target"] = R"(["ws",0,"okx","BTC-USDT","1m","futures"])";
  // Opens one minute before NOW with a one-minute step, so it closes at NOW exactly. That counts
  // as completed; with the current time 1 ms earlier, the same candle is refused.
  edge["candles"][0] = candle(NOW - OWNER_CONTEXT_MINUTE);
  EXPECT_EQ(owner_context_refusal(edge, NOW), "(accepted)");
  EXPECT_EQ(owner_context_refusal(edge, NOW - 1), "Select completed, minute-aligned real chart candles");

  // No candles and no target: a chat without chart context.
  EXPECT_EQ(owner_context_refusal(Json{{"target", nullptr}, {"candles", Json::array()}}), "(accepted)");
  EXPECT_EQ(owner_context_refusal(Json{{"target", ""}, {"draft", "x"}}), "(accepted)");
  // Without a timeframe the step is one minute.
  Json minute = context(OWNER_CONTEXT_MINUTE);
  // The candles are one minute apart to match the default step. The target still says 5m, and the
  // context is accepted all the same.
  minute.erase("timeframeMs");
  EXPECT_EQ(owner_context_refusal(minute), "(accepted)");
}

}  // namespace
}  // namespace vexlo::agent
