// Bounded public context acquisition against an in-memory venue history.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "contexts/acquisition.h"
#include "fake_provider.h"

namespace vexlo::contexts {
namespace {

using namespace testing;

// Runs acquire_context against an in-memory venue and checks either the returned envelope or the
// exact refusal text. Each test fills hourly rows, builds a request, and drives the coroutine to
// its end on a fresh loop in the calling thread. Faults come from editing stored rows, from the
// tamper hook that rewrites a page, or from a delay on the fetch. The clock is pinned 1000 hours
// past DAY0, so results do not depend on wall time and a future end can be asked for on purpose.
constexpr std::int64_t NOW = DAY0 + 1000 * HOUR;

// Keys in `extra` replace the defaults, so a case can spoil one field and leave the rest valid.
// The symbol is spelled BTC-USDT, unlike the fake catalogue's BTCUSDT, which lets a test see which
// spelling reaches the envelope.
Json request(std::int64_t start, std::int64_t end, Json extra = Json::object()) {
  Json r{{"exchange", "bybit"}, {"symbol", "BTC-USDT"}, {"market", "futures"}, {"bar", "1H"},
         {"start", start},      {"end", end},           {"stale_after_ms", HOUR - 1}, {"gaps", "null"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The options hold a bare pointer to the provider. That works because run_coroutine blocks until
// the acquisition ends, and its future rethrows whatever the coroutine threw.
Json acquire(FakeProvider& provider, Json req, std::chrono::milliseconds budget = MAX_ACQUIRE_SECONDS) {
  AcquireOptions options;
  options.provider = &provider;
  options.now_ms = NOW;
  options.time_budget = budget;
  return run_coroutine(acquire_context(std::move(req), std::move(options)));
}

// Turns the outcome into text, so a refusal that fails to happen shows up as a mismatch with "<no
// error>" instead of ending the test with an exception.
std::string failure(FakeProvider& provider, Json req, std::chrono::milliseconds budget = MAX_ACQUIRE_SECONDS) {
  try {
    acquire(provider, std::move(req), budget);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Acquisition, CompleteRangeBecomesAVerifiedEnvelope) {
  FakeProvider provider;
  // The history overhangs the range by 10 rows before and 24 after, so a row count of 24 also
  // shows that neighbours are left out.
  provider.fill(DAY0 - 10 * HOUR, DAY0 + 48 * HOUR, HOUR);
  const Json r = acquire(provider, request(DAY0, DAY0 + 24 * HOUR));
  EXPECT_EQ(r["coverage"]["expectedRows"], 24);
  EXPECT_EQ(r["coverage"]["rowCount"], 24);
  EXPECT_EQ(r["coverage"]["complete"], true);
  EXPECT_EQ(r["context"]["symbol"], "BTCUSDT") << "the catalogue's spelling";
  EXPECT_EQ(r["context"]["candles"].size(), 24U);
  EXPECT_EQ(r["context"]["candles"][0]["time"], DAY0);
  EXPECT_EQ(r["market"]["exchange"], "bybit");
  // Newest first, never more than missing + 1 rows: one page of 25 here.
  EXPECT_EQ(provider.limits, (std::vector<std::int64_t>{25}));

  // One missing bar gives a limit of 2. The history runs on to DAY0 + 4h, so a page of two rows
  // can reach DAY0 only if the cursor lies before DAY0 + 2h; a single request depends on that.
  FakeProvider one;
  one.fill(DAY0 - 5 * HOUR, DAY0 + 5 * HOUR, HOUR);
  const Json single = acquire(one, request(DAY0, DAY0 + HOUR));
  EXPECT_EQ(single["coverage"]["requests"], 1);
  EXPECT_EQ(one.limits, (std::vector<std::int64_t>{2}));
}

TEST(Acquisition, RefusalsBeforeAnyRequest) {
  FakeProvider provider;
  provider.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
  struct Case {
    Json req;
    std::string message;
  };
  // The numeric cases sit just past a bound: 100001 hourly bars against 100000, and five bars
  // against max_rows 4. DAY0 + 1 to DAY0 + 1h is increasing but contains no hourly open, so it
  // counts zero complete bars.
  const Case cases[] = {
      // A future end is refused first, ahead of a malformed calendar.
      {request(DAY0, NOW + HOUR, {{"calendar", "bad"}}), "Acquisition end must not include future or still-forming time."},
      {request(DAY0, DAY0 + HOUR, {{"market", "margin"}}), "Public acquisition requires explicit spot or futures market."},
      {request(DAY0, DAY0 + HOUR, {{"bar", "7m"}}), "Public acquisition interval is unsupported for this market."},
      {request(DAY0, DAY0 + HOUR, {{"max_rows", 100001}}),
       "Acquisition needs an increasing bounded range of at most 100000 bars."},
      {request(DAY0, DAY0 - HOUR), "Acquisition needs an increasing bounded range of at most 100000 bars."},
      {request(0, 100001 * HOUR), "Selected acquisition exceeds the 100000-row limit."},
      {request(DAY0, DAY0 + 5 * HOUR, {{"max_rows", 4}}),
       "Selected range has no complete bars or exceeds the requested row limit."},
      {request(DAY0 + 1, DAY0 + HOUR), "Selected range has no complete bars or exceeds the requested row limit."},
      {request(DAY0, DAY0 + HOUR, {{"gaps", "skip"}}), "Context gaps must explicitly be null or error."},
  };
  // One provider serves the whole table, so the zero counters below cover every case: a refused
  // request reaches neither the catalogue nor the candle history.
  for (const Case& c : cases) EXPECT_EQ(failure(provider, c.req), c.message) << c.req.dump();
  EXPECT_EQ(provider.resolves.load(), 0);
  EXPECT_EQ(provider.fetches.load(), 0);
}

TEST(Acquisition, ProviderFaults) {
  const Json range = request(DAY0, DAY0 + 10 * HOUR);
  {
    FakeProvider p;
    p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
    // Nine of the ten bars remain, and the message has to name the open time of the hole.
    p.history.erase(DAY0 + 3 * HOUR);
    EXPECT_EQ(failure(p, range), "Public context range is incomplete: 1 missing bars; first missing timestamp " +
                                     std::to_string(DAY0 + 3 * HOUR) +
                                     ". Provider retention, gaps or unsupported history prevent this snapshot.");
  }
  {
    FakeProvider p;  // the same page whatever the cursor
    p.fill(DAY0 + 5 * HOUR, DAY0 + 10 * HOUR, HOUR);
    Json fixed;
    // The first page holds bars 5 to 9, leaving 0 to 4 missing and forcing a second request. That
    // one gets the same rows again, so no older bar arrives.
    p.tamper = [&](Json page) {
      if (fixed.is_null()) fixed = page;
      return fixed;
    };
    EXPECT_EQ(failure(p, range), "Public provider pagination did not advance toward the selected history.");
  }
  {
    FakeProvider p;
    p.fill(DAY0 - 2 * HOUR, DAY0 + 10 * HOUR, HOUR);
    // Ten missing bars give a limit of 11, so the page does reach back to this row at DAY0 - 1h.
    p.history[DAY0 - HOUR]["final"] = false;  // outside the range: ignored
    EXPECT_NO_THROW(acquire(p, range));
    p.history[DAY0 + 2 * HOUR]["final"] = false;
    EXPECT_EQ(failure(p, range), "Provider returned an unfinished or partial historical candle.");
    // Restored first, so the non-Boolean flag is the only thing wrong with the row.
    p.history[DAY0 + 2 * HOUR]["final"] = true;
    p.history[DAY0 + 2 * HOUR]["complete"] = "yes";
    EXPECT_EQ(failure(p, range), "Provider completeness flags must be Boolean.");
  }
  {
    FakeProvider p;
    p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
    // Half past the hour is off the 1H grid, although the time lies inside the range.
    p.history[DAY0 + 30 * MIN] = venue_row(DAY0 + 30 * MIN, 1);
    EXPECT_EQ(failure(p, range), "Provider candle interval/calendar does not match the selected range.");
  }
  {
    FakeProvider p;  // a provider failure passes through at once, not at the end of the budget
    p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
    p.tamper = [](Json) -> Json { throw UnavailableError("Public market request failed"); };
    EXPECT_EQ(failure(p, range), "Public market request failed");
  }
  {
    FakeProvider p;
    p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
    // The fetch sleeps ten times longer than the 20 ms budget, so time runs out during the first
    // page.
    p.delay = std::chrono::milliseconds(200);
    EXPECT_EQ(failure(p, range, std::chrono::milliseconds(20)), "Public context acquisition exceeded its time budget.");
  }
  {
    FakeProvider p;
    p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
    // Bar 4 closes at 104. Only the refusal is checked, not its wording.
    p.history[DAY0 + 4 * HOUR]["low"] = 1000.0;  // low above the close
    EXPECT_NE(failure(p, range), "<no error>");
  }
}

TEST(Acquisition, DuplicateRevisionsMustAgree) {
  FakeProvider p;
  p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
  int pages = 0;
  // The first page holds only the newest three rows; the second repeats the
  // newest one with another close.
  const Json req = request(DAY0, DAY0 + 10 * HOUR);
  // The first page is cut from ten rows to bars 7, 8 and 9, so bars 0 to 6 need a second request.
  // That page then carries bar 9 again with close 999 against the 109 already received.
  p.tamper = [&](Json page) {
    ++pages;
    if (pages == 1) {
      Json newest = Json::array();
      for (std::size_t i = page.size() - 3; i < page.size(); ++i) newest.push_back(page[i]);
      return newest;
    }
    page.push_back(venue_row(DAY0 + 9 * HOUR, 999));
    return page;
  };
  EXPECT_EQ(failure(p, req), "Public provider returned conflicting duplicate candle revisions.");
}

// A whole volume past 2^53 reaches the envelope with every digit, and a
// revision that differs from it by one is another revision.
TEST(Acquisition, WholeNumbersPast53BitsStayExact) {
  // This is 2^53 + 1, which a double rounds to 2^53, the value ODD - 1 used below. Compared as
  // doubles the two revisions would be equal and the conflict would go unnoticed.
  constexpr std::int64_t ODD = 9007199254740993;
  {
    FakeProvider p;
    p.fill(DAY0, DAY0 + 3 * HOUR, HOUR);
    p.history[DAY0 + HOUR]["volume"] = ODD;
    const Json r = acquire(p, request(DAY0, DAY0 + 3 * HOUR));
    EXPECT_EQ(r["context"]["candles"][1]["volume"], ODD);
  }
  FakeProvider p;
  p.fill(DAY0, DAY0 + 10 * HOUR, HOUR);
  p.history[DAY0 + 9 * HOUR]["volume"] = ODD;
  int pages = 0;
  p.tamper = [&](Json page) {
    ++pages;
    if (pages == 1) {
      Json newest = Json::array();
      for (std::size_t i = page.size() - 3; i < page.size(); ++i) newest.push_back(page[i]);
      return newest;
    }
    // Copied from the stored row so that the volume is the sole difference between the two
    // revisions.
    Json repeated = p.history[DAY0 + 9 * HOUR];
    repeated["volume"] = ODD - 1;
    page.push_back(repeated);
    return page;
  };
  EXPECT_EQ(failure(p, request(DAY0, DAY0 + 10 * HOUR)),
            "Public provider returned conflicting duplicate candle revisions.");
}

}  // namespace
}  // namespace vexlo::contexts
