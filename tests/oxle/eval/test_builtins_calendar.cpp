// The calendar builtins through the evaluator: timestamp across daylight-saving
// changes, the calendar fields in named zones and in_session windows under both
// execution profiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "evaluator_fixture.h"

namespace vexlo::oxle {
namespace {

using testing::col;
using testing::error_of;
using testing::Eval;
using testing::NaN;
using testing::none;

Value builtins_calendar_whole(std::int64_t v) { return Value(v); }

Eval plain() { return Eval({{"close", col({1})}}, {{"x", Value()}, {"word", Value("abc")}, {"inf", Value(std::numeric_limits<double>::infinity())}}); }

TEST(CalendarBuiltins, Timestamp) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"timestamp(2024, 1, 15)", builtins_calendar_whole(1705276800000)},
      {"timestamp(2024, 1, 15, tz=\"America/New_York\")", builtins_calendar_whole(1705294800000)},  // 05:00 UTC
      {"timestamp(2024, 1, 15, 0, 0, \" utc \")", builtins_calendar_whole(1705276800000)},
      {"timestamp(2024.9, 1, 15)", builtins_calendar_whole(1705276800000)},
      {"timestamp(2024, 1, 15, x, x)", builtins_calendar_whole(1705276800000)},  // a missing hour or minute counts as 0
      {"timestamp(2024, 1, 15, 23.9, 59.9)", builtins_calendar_whole(1705276800000 + (23 * 60 + 59) * 60000)},
      {"timestamp(2024, 2, 30)", none},
      {"timestamp(2023, 2, 29)", none},
      {"timestamp(2024, 2, 29)", builtins_calendar_whole(1709164800000)},
      {"timestamp(2024, 13, 1)", none},
      {"timestamp(2024, 1, 15, 24)", none},
      {"timestamp(2024, 1, 15, 0, 60)", none},
      {"timestamp(0, 1, 1)", none},
      {"timestamp(10000, 1, 1)", none},
      {"timestamp(x, 1, 15)", none},
      {"timestamp(2024, word, 15)", none},
      {"timestamp(2024, 1, 15, 0, 0, \"Mars/Base\")", none},  // an unknown zone is missing here
      // New York, spring forward on 2024-03-10 (02:00 EST -> 03:00 EDT): the
      // skipped 02:30 takes the offset before the change, the instant shown as 03:30.
      {"timestamp(2024, 3, 10, 1, 59, \"America/New_York\")", builtins_calendar_whole(1710053940000)},
      {"timestamp(2024, 3, 10, 2, 30, \"America/New_York\")", builtins_calendar_whole(1710055800000)},
      {"timestamp(2024, 3, 10, 3, 30, \"America/New_York\")", builtins_calendar_whole(1710055800000)},
      // Fall back on 2024-11-03 (02:00 EDT -> 01:00 EST): 01:30 is its first occurrence.
      {"timestamp(2024, 11, 3, 1, 30, \"America/New_York\")", builtins_calendar_whole(1730611800000)},
      {"timestamp(2024, 11, 3, 2, 30, \"America/New_York\")", builtins_calendar_whole(1730619000000)},
      // East of UTC and south of the equator the same rule holds.
      {"timestamp(2024, 3, 31, 2, 30, \"Europe/Berlin\")", builtins_calendar_whole(1711848600000)},
      {"timestamp(2024, 10, 27, 2, 30, \"Europe/Berlin\")", builtins_calendar_whole(1729989000000)},
      {"timestamp(2024, 10, 6, 2, 30, \"Australia/Sydney\")", builtins_calendar_whole(1728145800000)},
      {"timestamp(2024, 4, 7, 2, 30, \"Australia/Sydney\")", builtins_calendar_whole(1712417400000)},
      {"hour(timestamp(2024, 3, 10, 2, 30, \"America/New_York\"), \"America/New_York\")", builtins_calendar_whole(3)},
  };
  for (const Case& c : cases) {
    Eval e = plain();
    EXPECT_EQ(e.at(c.text), c.expected) << c.text;
  }
}

// Bar 0: Sunday 2024-01-14 23:30 UTC; bar 1: 2024-01-15 15:00 UTC (winter);
// bar 2: 2024-07-15 15:00 UTC (summer); bar 3 has no time.
Eval dated() {
  return Eval({{"time", col({1705275000000, 1705330800000, 1721055600000, NaN})}},
              {{"x", Value()}, {"word", Value("abc")}, {"inf", Value(std::numeric_limits<double>::infinity())}});
}

TEST(CalendarBuiltins, CalendarFields) {
  struct Case {
    const char* text;
    std::int64_t idx;
    Value expected;
  };
  const Case cases[] = {
      {"day_of_week()", 0, builtins_calendar_whole(7)},
      {"dayofweek(tz=\"Asia/Tokyo\")", 0, builtins_calendar_whole(1)},  // already Monday in Tokyo
      {"day_of_month(tz=\"Asia/Tokyo\")", 0, builtins_calendar_whole(15)},
      {"dayofmonth()", 0, builtins_calendar_whole(14)},
      {"year()", 0, builtins_calendar_whole(2024)},
      {"month()", 2, builtins_calendar_whole(7)},
      {"minute()", 0, builtins_calendar_whole(30)},
      {"hour()", 1, builtins_calendar_whole(15)},
      {"hour(tz=\"America/New_York\")", 1, builtins_calendar_whole(10)},  // UTC-5 in winter
      {"hour(tz=\"America/New_York\")", 2, builtins_calendar_whole(11)},  // UTC-4 in summer
      {"hour(time, \"America/New_York\")", 2, builtins_calendar_whole(11)},
      {"hour(1705276800000)", 2, builtins_calendar_whole(0)},
      {"hour()", 3, none},  // a bar without a time
      {"hour(word)", 1, none},
      {"hour(x)", 1, none},
      {"hour(inf)", 1, none},
      {"year(x, \"Mars/Base\")", 1, none},  // no instant: the zone is never resolved
  };
  for (const Case& c : cases) {
    Eval e = dated();
    EXPECT_EQ(e.at(c.text, c.idx), c.expected) << c.text << " at " << c.idx;
  }
}

// Bars at 09:29, 09:30, 12:00, 16:00, 16:01, 23:00, 00:00 and 05:00 UTC, then one
// without a time.
Eval session_bars(std::string semantics) {
  return Eval({{"time", col({1705310940000, 1705311000000, 1705320000000, 1705334400000, 1705334460000,
                             1705359600000, 1705363200000, 1705381200000, NaN})}},
              {}, semantics == "causal-1" ? "2" : "1", semantics);
}

std::vector<Value> flags(std::initializer_list<bool> bits) {
  std::vector<Value> out;
  for (const bool b : bits) out.emplace_back(b);
  return out;
}

TEST(CalendarBuiltins, InSessionWindows) {
  Eval legacy = session_bars("legacy-1");
  EXPECT_EQ(legacy.all("in_session(\"0930-1600\")"), flags({false, true, true, true, false, false, false, false, false}));
  EXPECT_EQ(legacy.all("in_session(\" 2200-0600 \")"), flags({false, false, false, false, false, true, true, true, false}));
  // An empty window: only its one minute in version 1, the whole day in version 2.
  EXPECT_EQ(legacy.all("in_session(\"0000-0000\")"), flags({false, false, false, false, false, false, true, false, false}));
  Eval causal = session_bars("causal-1");
  EXPECT_EQ(causal.all("in_session(\"0000-0000\")"), flags({true, true, true, true, true, true, true, true, false}));
  // 04:30-11:00 in New York is 09:30-16:00 UTC in winter.
  EXPECT_EQ(causal.all("in_session(\"0430-1100\", \"America/New_York\")"),
            flags({false, true, true, true, false, false, false, false, false}));
}

TEST(CalendarBuiltins, Messages) {
  const std::string unknown = "Unknown timezone: Mars/Base. Use an IANA timezone such as UTC.";
  const std::string session = "Session must be one valid HHmm-HHmm interval.";
  struct Case {
    const char* text;
    std::int64_t idx;
    std::string message;
  };
  const Case cases[] = {
      {"timestamp(2024, 1)", 0, "timestamp requires at least year, month, and day"},
      {"timestamp(2024, 1, 15, 0, 0, \"UTC\", 1)", 0, "timestamp received too many arguments"},
      // Three arguments, but day is unbound and is evaluated as an absent node.
      {"timestamp(year=2024, month=1, hour=3)", 0, "Unsupported expression node"},
      {"hour(time, \"UTC\", 1)", 0, "hour received too many arguments"},
      {"dayofweek(zone=\"UTC\")", 0, "dayofweek got unexpected argument: zone"},
      {"hour(time, \" Mars/Base \")", 0, unknown},
      {"in_session()", 0, "in_session requires a session string"},
      {"in_session(\"0930-1600\", \"UTC\", 1)", 0, "in_session received too many arguments"},
      {"in_session(\"9:30-16:00\")", 0, session},
      {"in_session(\"930-1600\")", 0, session},
      {"in_session(\"2500-0100\")", 0, session},
      {"in_session(\"0960-1000\")", 0, session},
      {"in_session(tz=\"UTC\")", 0, session},
      {"in_session(\"2500-0100\")", 8, session},  // also at a bar without a time
      {"in_session(\"2500-0100\", \"Mars/Base\")", 0, unknown},  // the zone fails first
  };
  for (const Case& c : cases) {
    Eval e = session_bars("legacy-1");
    EXPECT_EQ(error_of([&] { e.at(c.text, c.idx); }), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vexlo::oxle
