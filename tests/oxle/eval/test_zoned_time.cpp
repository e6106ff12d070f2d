#include "oxle/eval/core/zoned_time.h"

#include <gtest/gtest.h>

#include "test_evaluator.h"

#include <cmath>
#include <string>

#include "oxle/core/errors.h"

namespace vexlo::oxle {
namespace {

std::string unknown(std::string_view name) {
  return "Unknown timezone: " + std::string(name) + ". Use an IANA timezone such as UTC.";
}

TEST(BarResolution, MedianOfTheFirstPositiveSpacings) {
  struct Case {
    std::vector<Value> times;
    std::int64_t expected;
  };
  std::vector<Value> drift;  // 20 minute bars, then hourly ones the estimate never sees
  for (int i = 0; i < 20; ++i) drift.emplace_back(60000.0 * i);
  for (int i = 0; i < 40; ++i) drift.emplace_back(60000.0 * 20 + 3600000.0 * i);
  const std::vector<Case> cases = {
      {{}, 86400000},
      {{Value(5.0)}, 86400000},
      {{Value(7.0), Value(7.0), Value(7.0)}, 86400000},
      {{Value(0.0), Value(60000.0), Value(120000.0), Value(240000.0)}, 60000},
      {{Value(0.0), Value(60000.0), Value(180000.0)}, 120000},  // upper middle of two
      {{Value(1000.9), Value(2000.2)}, 1000},                   // cut to whole ms first
      {{Value(300.0), Value(200.0), Value(100.0)}, 86400000},   // falling times are ignored
      // A non-number drops both pairs it is in; the others count.
      {{Value(0.0), Value(10.0), Value("x"), Value(30.0), Value(90.0), Value(150.0)}, 60},
      {{Value(0.0), Value(), Value(20.0), Value(std::int64_t{30}), Value(true)}, 10},
      {drift, 60000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_resolution_ms_from_times(Column::from_values(c.times)), c.expected)
        << Column::from_values(c.times).text();
  }
}

TEST(ZonedTime, CalendarFieldsInUtcAndNewYork) {
  const std::optional<ZonedDateTime> utc = _datetime_from_ms(Value(0.0), std::nullopt);
  ASSERT_TRUE(utc);
  EXPECT_EQ((std::array<int, 5>{utc->year, utc->month, utc->day, utc->hour, utc->minute}),
            (std::array<int, 5>{1970, 1, 1, 0, 0}));
  EXPECT_EQ(utc->weekday, 3);  // Thursday
  EXPECT_EQ(utc->isoweekday(), 4);
  EXPECT_EQ(utc->ordinal, 719163);
  EXPECT_TRUE(utc->zone.is_fixed_utc());

  const std::optional<ZonedDateTime> ny = _datetime_from_ms(Value(std::int64_t{0}), "America/New_York");
  ASSERT_TRUE(ny);
  EXPECT_EQ((std::array<int, 5>{ny->year, ny->month, ny->day, ny->hour, ny->minute}),
            (std::array<int, 5>{1969, 12, 31, 19, 0}));
  EXPECT_EQ(ny->weekday, 2);
  EXPECT_EQ(ny->utc_offset_seconds, -5 * 3600);
  EXPECT_EQ(ny->zone.name(), "America/New_York");

  // 2024-03-10 is the spring change in New York: 06:59 UTC is 01:59 EST, 07:00
  // UTC is 03:00 EDT.
  const double change = 1710054000000.0;
  const auto before = _datetime_from_ms(change - 60000.0, "America/New_York");
  const auto after = _datetime_from_ms(change, "America/New_York");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->hour * 100 + before->minute, 159);
  EXPECT_EQ(after->hour * 100 + after->minute, 300);
}

TEST(ZonedTime, MicrosecondsRoundHalfToEvenAndNegativeTimesBorrow) {
  const auto half_up = _datetime_from_ms(Value(0.0025), std::nullopt);  // 2.5 us -> 2
  const auto half_odd = _datetime_from_ms(Value(0.0035), std::nullopt);  // 3.5 us -> 4
  const auto before_epoch = _datetime_from_ms(Value(-1.5), std::nullopt);
  ASSERT_TRUE(half_up && half_odd && before_epoch);
  EXPECT_EQ(half_up->microsecond, 2);
  EXPECT_EQ(half_odd->microsecond, 4);
  EXPECT_EQ((std::array<int, 4>{before_epoch->year, before_epoch->second, before_epoch->microsecond,
                                before_epoch->weekday}),
            (std::array<int, 4>{1969, 59, 998500, 2}));
}

TEST(ZonedTime, MissingTimesAndTheCalendarEdges) {
  // A time that is no number is missing before the zone is looked at.
  for (const Value& v : {Value(), Value("0"), Value(testing::QUIET_NAN), Value(testing::INF), Value(ValueList{})}) {
    EXPECT_FALSE(_datetime_from_ms(v, "Mars/Base")) << v;
  }
  EXPECT_TRUE(_datetime_from_ms(Value(true), std::nullopt));  // true counts as 1 ms
  const double last_ms = 253402300799999.0;                   // 9999-12-31 23:59:59.999 UTC
  const auto last = _datetime_from_ms(last_ms, std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->year, 9999);
  EXPECT_FALSE(_datetime_from_ms(last_ms + 1.0, std::nullopt));    // year 10000
  EXPECT_FALSE(_datetime_from_ms(last_ms + 1.0, "Mars/Base"));     // out of range wins over the zone
  EXPECT_FALSE(_datetime_from_ms(last_ms, "Asia/Tokyo"));          // in range in UTC, not locally
  EXPECT_FALSE(_datetime_from_ms(-62135596800001.0, std::nullopt));  // before year 1
  EXPECT_TRUE(_datetime_from_ms(-62135596800000.0, std::nullopt));
}

TEST(ZonedTime, UnknownZonesAreRefusedAndNeverBecomePaths) {
  for (const char* name : {"Mars/Base", "../x", "/etc/localtime", "localtime", "posix/../UTC", "America/New_York/.."}) {
    try {
      _datetime_from_ms(Value(0.0), name);
      ADD_FAILURE() << name << " resolved";
    } catch (const OxleError& e) {
      EXPECT_EQ(e.message(), unknown(name));
    }
  }
  // Trimmed before the message.
  try {
    _datetime_from_ms(Value(0.0), "  Mars/Base ");
    ADD_FAILURE();
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), unknown("Mars/Base"));
  }
  // Without the database only the UTC spellings resolve.
  TimeZoneCache without(false);
  EXPECT_TRUE(without.resolve(" utc ").is_fixed_utc());
  EXPECT_THROW(without.resolve("Europe/Berlin"), OxleError);
}

TEST(ZonedTime, APassAgreesWithBarByBarConversionAcrossOffsetChanges) {
  ZoneClock clock("Europe/Berlin");
  // Hourly bars over the autumn change of 2023 and back across the spring one.
  const double start = 1698537600000.0;  // 2023-10-29 00:00 UTC
  for (int k = 0; k < 48; ++k) {
    const double ms = start + 3600000.0 * k;
    const ZonedDateTime* local = clock.local(ms);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(*local, _datetime_from_ms(ms, "Europe/Berlin")) << k;
  }
  const double spring = 1679792400000.0;  // 2023-03-26 01:00 UTC, before the start above
  EXPECT_EQ(*clock.local(spring), _datetime_from_ms(spring, "Europe/Berlin"));
  EXPECT_EQ(clock.local(spring)->hour, 3);
}

TEST(ZonedTime, AClockResolvesItsZoneAtTheFirstUsableTimeOnly) {
  ZoneClock unknown_zone("Mars/Base");
  EXPECT_EQ(unknown_zone.local(NAN), nullptr);
  EXPECT_EQ(unknown_zone.local(1e300), nullptr);
  EXPECT_THROW(unknown_zone.local(0.0), OxleError);
}

}  // namespace
}  // namespace vexlo::oxle
