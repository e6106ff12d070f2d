/*
 * Keeps paper sessions as checksummed JSON documents in SQLite and drives them with closed candles
 * from a live feed. create stores a session; start_session gives it a new epoch and spawns _run,
 * which awaits forward; forward collects the seed and passes later candles to _apply, which reruns
 * the strategy over the whole series. A running session's storage and calculation go through
 * blocking to a thread pool, while active_ belongs to the loop. Late writers compare the stored
 * epoch before changing a document. After a restart recover clears stored active statuses, which
 * start_session would refuse.
 */
#include "research/paper/manager.h"

#include "research/alerts/alert_json.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "backtest/candles.h"
#include "common/canonical.h"
#include "foundation/settings.h"
#include "market/candle_store.h"
#include "market/live/live_broker.h"
#include "market/live/live_catalog.h"
#include "market/market_facade.h"
#include "market/receipts/quality_receipt.h"
#include "oxle/check/input_checks.h"
#include "oxle/engine_identity.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/history_requirements.h"
#include "oxle/native_contexts.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"
#include "research/off_loop.h"
#include "worker/engine/backtest_worker.h"

namespace vexlo::research {
namespace asio = boost::asio;

namespace {

// The document column holds the whole session as encoded JSON and sha the digest of its parsed
// form, so the two columns have to be written together or the next load refuses.
constexpr const char* PAPER_SCHEMA =
    "CREATE TABLE IF NOT EXISTS research_paper (id TEXT PRIMARY KEY, owner TEXT NOT NULL, document TEXT NOT NULL,"
    " sha TEXT NOT NULL)";

constexpr std::string_view CATALOGUE_UNAVAILABLE = "Public market catalogue is unavailable";
constexpr std::string_view FEEDS_UNAVAILABLE = "Public live feeds are unavailable in this host.";
constexpr std::string_view FINAL_SOURCES[] = {"public-websocket-candle-final", "public-observed-interval-rest-confirmed"};
// Feed statuses that end a forward run with a gap. "connecting" is tolerated for a grace period as
// long as the feed has not been seen live.
constexpr std::string_view INTERRUPTED_STATUSES[] = {"connecting", "reconnecting", "error", "stale", "stopped"};
constexpr std::string_view CANDLE_FIELDS[] = {"time", "open", "high", "low", "close", "volume"};

using alert_json::member;
using alert_json::refuse;

// A value that is not a boolean matches neither true nor false, so asking whether "complete" is
// false rejects an explicit false but lets a candle without that field through.
bool paper_flag_is(const Json& object, std::string_view key, bool value) {
  const Json& v = member(object, key);
  return v.is_boolean() && v.get<bool>() == value;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The first `count` characters of a UTF-8 text.
std::string paper_first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls in
    // front of a whole character. With count 2, "aéb" counts a and the lead byte of é, skips its
    // second byte and cuts at b, keeping three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// "pausing" still counts as active because the task has not yet finished its end handling.
bool is_active_status(std::string_view status) {
  return status == "starting" || status == "running" || status == "pausing";
}

// "starting" is included because a resumed session that already has its seed becomes "running"
// only with its first committed candle. "pausing" is left out, so a pause stored in the meantime
// stops both the acceptance and the commit of a candle.
bool applies(std::string_view status) { return status == "running" || status == "starting"; }

// The session's document, its digest verified.
Json paper_load(SQLite::Database& db, const std::string& owner, const std::string& id) {
  SQLite::Statement q(db, "SELECT owner, document, sha FROM research_paper WHERE id = ?");
  q.bind(1, id);
  // An unknown id and a session of another owner are refused alike, so the answer does not reveal
  // that the id exists.
  if (!q.executeStep() || q.getColumn(0).getString() != owner) refuse(PAPER_UNAVAILABLE);
  Json document;
  try {
    document = parse_json(q.getColumn(1).getString());
  } catch (const std::exception&) {
    refuse(PAPER_CHECKSUM);
  }
  // The digest is taken from the parsed document, not from the stored text. Text that does not
  // parse is refused with the same message as a digest that does not match.
  if (digest(document) != q.getColumn(2).getString()) refuse(PAPER_CHECKSUM);
  return document;
}

void save(SQLite::Database& db, const std::string& id, const Json& document) {
  const std::string text = encoded(document);
  // Checked before the statement runs, so a document that has grown too large leaves the stored
  // row as it was. Documents grow with each accepted candle, so the bound can be met in the middle
  // of a session.
  if (text.size() > MAX_PAPER_DOCUMENT_BYTES) refuse(PAPER_BOUND);
  SQLite::Statement q(db, "UPDATE research_paper SET document = ?, sha = ? WHERE id = ?");
  q.bind(1, text);
  q.bind(2, digest(document));
  q.bind(3, id);
  q.exec();
}

template <class T>
Json last_entries(const Json& list, T count) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  // The size is compared first because the subtraction is unsigned: 12 entries with a count of 10
  // start at index 2, while 3 entries start at 0 instead of wrapping round.
  const std::size_t from = list.size() > static_cast<std::size_t>(count) ? list.size() - count : 0;
  for (std::size_t i = from; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// Builds the answer for callers: the observations appear as a count and a digest, trades and gaps
// as their newest entries. Fields that create writes are indexed directly and have to exist; those
// that appear later, such as sourceQuality, go through member.
Json read_view(const std::string& id, const Json& document) {
  const Json& spec = document["spec"];
  const Json& result = member(document, "result");
  const Json& observations = document["observations"];
  const Json& gaps = document["gaps"];
  const Json& open_positions = member(result, "openPositions");
  return Json{{"id", id},
              {"profile", PAPER_PROFILE},
              {"name", spec["name"]},
              {"status", document["status"]},
              {"epoch", document["epoch"]},
              {"market",
               Json{{"exchange", spec["exchange"]},
                    {"symbol", spec["symbol"]},
                    {"market", spec["market"]},
                    {"bar", spec["bar"]}}},
              {"acceptedBars", observations.size()},
              {"pending", !member(document, "pending").is_null()},
              {"metrics", member(result, "metrics")},
              {"account", member(result, "account")},
              {"openPositions", open_positions.is_array() ? open_positions : Json::array()},
              {"recentTrades", last_entries(member(result, "trades"), RECENT_TRADES)},
              {"gaps", last_entries(gaps, RECENT_GAPS)},
              {"totalGapEvents", gaps.size()},
              {"sourceQuality", member(document, "sourceQuality")},
              {"lastObservedAt", observations.empty() ? Json() : member(observations.back(), "observedAt")},
              {"observationsSha256", digest(observations)},
              {"error", member(document, "error")},
              {"simulation", PAPER_SIMULATION}};
}

// True when a stream names a market or timeframe of its own, fixed or as an expression. create
// refuses such programs, since a session is fed the candles of one market at one bar size.
bool has_stream_selector(const oxle::OxleProgram& program) {
  for (const oxle::OxleStreamRecord& s : program.streams) {
    if (s.exchange || s.symbol || s.timeframe || s.timeframe_ms || s.exchange_expr || s.symbol_expr ||
        s.timeframe_expr) {
      return true;
    }
  }
  return false;
}

bool same_market(const Json& description, const Json& other) {
  for (const char* key : {"exchange", "symbol", "bar", "tradingType"}) {
    if (member(description, key) != member(other, key)) return false;
  }
  return true;
}

// The newest `count` contiguous final candles that had closed by `started_at`,
// oldest first; accepted when there are `count` and the newest is the last
// candle closed by then.
std::optional<Json> seed_of(const Json& rows, std::int64_t interval, std::int64_t started_at, std::size_t count) {
  Json collected = Json::array();
  if (rows.is_array()) {
    std::optional<std::int64_t> next;
    for (auto it = rows.rbegin(); it != rows.rend() && collected.size() < count; ++it) {
      const Json& row = *it;
      const Json& time_v = member(row, "time");
      if (!paper_flag_is(row, "final", true) || !time_v.is_number_integer()) continue;
      const std::int64_t time = time_v.get<std::int64_t>();
      // Skips candles still open at the start. With an interval of 60 and a start at 630, the
      // candle at 600 closes at 660 and is passed over, while the one at 540 closed at 600 and is
      // taken.
      if (time + interval > started_at) continue;
      // Walking backwards, each candle has to lie exactly one interval before the last one taken.
      // A hole or a repeated time ends the walk, which leaves too few candles and so gives no
      // seed.
      if (next && time != *next - interval) break;
      collected.push_back(row);
      next = time;
    }
  }
  if (collected.size() != count) return std::nullopt;
  std::reverse(collected.begin(), collected.end());
  // Rejects a seed that is out of date. With interval 60 and start 630, a newest candle at 480
  // gives 600, so the candle at 540 had closed too and is absent; a newest candle at 540 gives 660
  // and passes.
  if (collected.back()["time"].get<std::int64_t>() + 2 * interval <= started_at) return std::nullopt;
  return collected;
}

// Compares time, prices and volume alone, so a repeated candle that differs in some other field is
// not taken for a correction.
bool candle_differs(const Json& a, const Json& b) {
  for (std::string_view key : CANDLE_FIELDS) {
    if (member(a, key) != member(b, key)) return true;
  }
  return false;
}

// Reads the settings when called, and _apply calls it for each calculation, so the limits are
// those in force at that moment and not those at the session's creation.
Json default_policy() {
  const foundation::RuntimeSettings settings = foundation::get_settings();
  return Json{{"oxle_max_streams", settings.oxle_max_streams},
              {"oxle_external_streams_enabled", settings.oxle_external_streams_enabled},
              {"oxle_max_external_streams", settings.oxle_max_external_streams},
              {"oxle_max_panels", settings.oxle_max_panels},
              {"oxle_max_alerts", settings.oxle_max_alerts},
              {"oxle_alerts_enabled", settings.oxle_alerts_enabled}};
}

// The state of one call on a worker thread, answered on the loop.
}  // namespace

// Built once on first use. create digests the completed spec, so a request that leaves out market
// and one that says "futures" count as the same request.
const Strict& paper_spec() {
  static const Strict model{
      "PaperSpec",
      {
          text("name").require().length(1, 128),
          text("exchange").require().choice({market::EXCHANGES.begin(), market::EXCHANGES.end()}),
          text("symbol").require().length(1, 128),
          text("market").choice({"spot", "futures"}).with_default("futures"),
          text("bar").require().length(1, 16),
          record("strategy", research_strategy()).require(),
          mapping("config").at_most(40),
          integer("warmupBars").range(2, MAX_FORWARD_BARS).with_default(200),
      }};
  return model;
}

Json paper_backtest_worker(const Json& payload, std::shared_ptr<worker::Cancellation> stop) {
  worker::BacktestWorkerOptions options;
  // Hands the session's stop signal to the worker, which is how a pause reaches a calculation
  // already under way.
  options.cancelled = std::move(stop);
  return worker::run_backtest_worker(payload, options);
}

PaperResolver public_paper_resolver(market::PublicMarkets& markets) {
  // The lambda keeps a reference, so the markets object has to outlive the resolver. The resolver
  // has to stay alive during the await as well, because a coroutine lambda reads its captures from
  // the lambda object and not from its frame.
  return [&markets](std::string exchange, std::string symbol, std::string bar,
                    std::string kind) -> asio::awaitable<market::Market> {
    co_return co_await markets.resolve(std::move(exchange), std::move(symbol), std::move(bar), std::move(kind));
  };
}

PaperManager::PaperManager(ExperimentStore& store, market::live::MarketFeeds* feeds, PaperOptions options)
    : store_(store), options_(std::move(options)), loop_(options_.loop) {
  // A feed service given in the options wins over the feeds argument. With neither, feeds_ stays
  // empty: sessions can still be created and read, but forward refuses to run them.
  if (options_.feeds) {
    feeds_ = options_.feeds;
  } else if (feeds != nullptr) {
    feeds_ = market_feed_service(*feeds);
  }
  if (!options_.calculation) options_.calculation = paper_backtest_worker;
  if (!options_.clock) options_.clock = market::live::system_feed_clock();
  if (!options_.policy) options_.policy = default_policy;
  // With two threads at the least, one long calculation does not hold up the storage calls of
  // another session.
  pool_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(2, options_.threads));
  store_.connection([](SQLite::Database& db) { db.exec(PAPER_SCHEMA); });
}

PaperManager::~PaperManager() {
  // The signals come before the join, so that calculations which heed them end early. The join
  // then waits for the posted calls, which use this manager through their captured pointer and
  // must be over before its members go.
  for (auto& [id, task] : active_) task->stop->set();
  pool_->join();
}

std::int64_t PaperManager::now_ms() const { return options_.clock->wall_ms(); }

void PaperManager::update(const std::string& owner, const std::string& id,
                          const std::function<bool(Json& document)>& change) {
  // Load, change and save share one connection callback. The callback given by the caller returns
  // false to leave the row untouched, which is how writers with an old epoch or a set stop signal
  // back out.
  store_.connection([&](SQLite::Database& db) {
    Json document = paper_load(db, owner, id);
    if (change(document)) save(db, id, document);
  });
}

// ---- blocking calls ----

Json PaperManager::create(const std::string& owner, const Json& identity, const Json& operation_v, const Json& raw) {
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  const Json spec = paper_spec().complete(raw);
  // Ties the operation to its content: repeating the operation with the same id and spec returns
  // the stored receipt, while other content under the same operation is refused.
  const std::string request = digest(Json{{"kind", "paper"}, {"id", id}, {"spec", spec}});

  const Json& strategy = spec["strategy"];
  const oxle::OxleProgram program = parse_strategy(strategy);
  if (program.kind != "strategy" || program.version != "2" || oxle::program_semantics(program) != "causal-1") {
    refuse(PAPER_CAUSAL);
  }
  const oxle::ValueMap inputs = oxle::validate_inputs(program, oxle::value_from_json(strategy["inputs"]));
  // The checks on streams and native requests keep out programs that need more than the session's
  // own candles. They run before the store is touched, so a refused spec leaves no trace.
  if (!strategy["streamContextRefs"].empty() || has_stream_selector(program)) refuse(PAPER_EXTERNAL);
  const std::int64_t interval = market::bar_to_ms(spec["bar"].get<std::string>());
  if (!oxle::native_requests(program, inputs, interval).empty()) refuse(PAPER_NATIVE);
  const EffectiveConfig config = effective_config(
      spec["config"], strategy,
      Json{{"exchange", spec["exchange"]}, {"symbol", spec["symbol"]}, {"market", spec["market"]}, {"timeframeMs", interval}});

  // The empty seed later tells forward that this is the first start, and epoch 0 makes that start
  // number 1. The engine identity is kept so that start_session can refuse once the running engine
  // differs from it.
  const Json document{{"schemaVersion", 1},
                      {"profile", PAPER_PROFILE},
                      {"spec", spec},
                      {"engine", oxle::engine_identity()},
                      {"config", config.broker},
                      {"displayConfig", config.runner},
                      {"status", "ready"},
                      {"epoch", 0},
                      {"seed", Json::array()},
                      {"observations", Json::array()},
                      {"pending", nullptr},
                      {"result", nullptr},
                      {"gaps", Json::array()},
                      {"createdAt", now_ms()},
                      {"simulation", PAPER_SIMULATION}};
  const std::string text = encoded(document);
  if (text.size() > MAX_PAPER_DOCUMENT_BYTES) refuse(PAPER_BOUND);

  Json receipt;
  store_.connection([&](SQLite::Database& db) {
    // The remembered operation is looked up before the limit and the id are checked. Otherwise a
    // repeated create would find its own row and be refused as already existing.
    SQLite::Statement command(db, "SELECT sha, receipt FROM commands WHERE owner = ? AND operation = ?");
    command.bind(1, owner);
    command.bind(2, operation);
    if (command.executeStep()) {
      if (command.getColumn(0).getString() != request) refuse(PAPER_CONFLICT);
      receipt = parse_json(command.getColumn(1).getString());
      return;
    }
    // The limit counts the sessions of all owners together.
    SQLite::Statement count(db, "SELECT count(*) FROM research_paper");
    count.executeStep();
    if (count.getColumn(0).getInt64() >= MAX_PAPER_SESSIONS) refuse(PAPER_RETENTION);
    SQLite::Statement taken(db, "SELECT 1 FROM research_paper WHERE id = ?");
    taken.bind(1, id);
    if (taken.executeStep()) refuse(PAPER_EXISTS);
    SQLite::Statement insert(db, "INSERT INTO research_paper (id, owner, document, sha) VALUES (?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, owner);
    insert.bind(3, text);
    insert.bind(4, digest(document));
    insert.exec();
    // Encoding and parsing the receipt gives the first answer the same form as a repeated one,
    // which is parsed from the stored text.
    receipt = parse_json(encoded(Json{{"id", id}, {"status", "ready"}, {"profile", PAPER_PROFILE}}));
    SQLite::Statement remember(db, "INSERT INTO commands (owner, operation, sha, receipt) VALUES (?,?,?,?)");
    remember.bind(1, owner);
    remember.bind(2, operation);
    remember.bind(3, request);
    remember.bind(4, encoded(receipt));
    remember.exec();
  });
  return receipt;
}

Json PaperManager::read(const std::string& owner, const Json& identity) {
  const std::string id = identifier(identity);
  Json view;
  store_.connection([&](SQLite::Database& db) { view = read_view(id, paper_load(db, owner, id)); });
  return view;
}

Json PaperManager::listing(const std::string& owner) {
  std::vector<std::string> ids;
  // Only the ids are collected here; read then opens its own connection call for each, after this
  // one has returned, so the calls do not nest. Newest sessions come first.
  store_.connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT id FROM research_paper WHERE owner = ? ORDER BY rowid DESC LIMIT ?");
    q.bind(1, owner);
    q.bind(2, MAX_PAPER_SESSIONS);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  });
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(read(owner, Json(id)));
  return out;
}

// Turns sessions stored as starting, running or pausing into interrupted ones, since after a
// restart no task stands behind them. It belongs before the first start: it does not look at
// active_ and would mark a session that is really running.
void PaperManager::recover() {
  std::vector<std::string> damaged;
  store_.connection([&](SQLite::Database& db) {
    std::vector<std::pair<std::string, std::string>> rows;
    SQLite::Statement q(db, "SELECT id, owner FROM research_paper ORDER BY rowid");
    while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    // The query has been read to its end before the first save, so the table is not updated
    // underneath a running select.
    for (const auto& [id, owner] : rows) {
      Json document;
      try {
        document = paper_load(db, owner, id);
      } catch (const InvalidInputError&) {
        // Left exactly as stored: its every later load refuses the same way.
        damaged.push_back(id);
        continue;
      }
      if (!is_active_status(text_of(member(document, "status")))) continue;
      document["status"] = "interrupted";
      document["error"] = PAPER_RECOVERED;
      save(db, id, document);
    }
  });
  for (const std::string& id : damaged) {
    std::fprintf(stderr, "Paper session %s failed its checksum at recovery; left as stored.\n", id.c_str());
  }
  damaged_ = std::move(damaged);
}

// ---- the loop side ----

asio::awaitable<Json> PaperManager::blocking(std::function<Json()> call) {
  // The answer comes back on the executor of the calling task, so code after an await of blocking
  // is on the loop again and can use active_ and the feeds.
  auto state = launch(*pool_, co_await asio::this_coro::executor, busy_, std::move(call));
  // The call runs to its end whatever happens to the waiting task: a
  // cancellation is noted and obeyed only once the answer is back.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait_for(*state);
  co_await asio::this_coro::throw_if_cancelled(true);
  // An exception thrown on the worker thread is raised again here, so a refusal inside a storage
  // call reaches the awaiting code like a direct one.
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// Not a coroutine itself: the arguments are copied before the caller's
// temporaries end, whenever the awaitable runs.
asio::awaitable<Json> PaperManager::start(const std::string& owner, const Json& identity) {
  return start_session(owner, identity);
}

asio::awaitable<Json> PaperManager::start_session(std::string owner, Json identity) {
  if (!allow_public) refuse(PAPER_SYNTHETIC);
  const std::string id = identifier(identity);
  // Starting a session that already has a task returns its current view and takes no new epoch.
  // read still checks the owner.
  if (active_.count(id) != 0) co_return read(owner, Json(id));
  // A session that is pausing keeps its place here until _run has removed it. Nothing from this
  // check to the entry in active_ suspends the coroutine, so two starts on the loop cannot both
  // take the last place.
  if (active_.size() >= MAX_ACTIVE_PAPER) refuse(PAPER_TWO_ACTIVE);
  if (!loop_) loop_ = co_await asio::this_coro::executor;
  std::int64_t epoch = 0;
  Json view;
  const std::int64_t now = now_ms();
  store_.connection([&](SQLite::Database& db) {
    Json document = paper_load(db, owner, id);
    if (digest(member(document, "engine")) != digest(oxle::engine_identity())) refuse(PAPER_ENGINE);
    // There is no task for this id in active_, yet the document says active: the status was left
    // by, or belongs to, something other than this manager, so it is not taken over.
    if (is_active_status(text_of(member(document, "status")))) refuse(PAPER_ACTIVE_HOST);
    const Json& observations = document["observations"];
    // A resumed session records that candles may have passed unobserved. Nothing is filled in: if
    // a bar is really absent, _apply finds it and pauses the session.
    if (!observations.empty()) {
      document["gaps"].push_back(Json{{"kind", "explicit-resume"},
                                      {"afterObservedAt", member(observations.back(), "observedAt")},
                                      {"resumedAt", now},
                                      {"historicalBackfillApplied", false}});
    }
    // Each start takes the next number, and the calls it posts carry it. Once epoch 4 is stored, a
    // write still carrying 3 finds a different number and changes nothing.
    epoch = document["epoch"].get<std::int64_t>() + 1;
    document["status"] = "starting";
    document["epoch"] = epoch;
    document["error"] = nullptr;
    document["startedAt"] = now;
    save(db, id, document);
    view = read_view(id, document);
  });
  // The task is created after the document has been stored, so a refusal above leaves no entry in
  // active_ and no coroutine behind.
  auto task = std::make_shared<Task>();
  task->owner = owner;
  active_[id] = task;
  // The slot connects task->cancel to the coroutine, which is what stop uses after its deadline.
  // _run holds the task by shared pointer, so the signal lives as long as the coroutine.
  asio::co_spawn(*loop_, _run(owner, id, epoch, task),
                 asio::bind_cancellation_slot(task->cancel.slot(), [](std::exception_ptr) {}));
  co_return view;
}

Json PaperManager::pause(const std::string& owner, const Json& identity) {
  const std::string id = identifier(identity);
  const auto it = active_.find(id);
  const bool running = it != active_.end();
  Json view;
  store_.connection([&](SQLite::Database& db) {
    Json document = paper_load(db, owner, id);
    // With a task running this is only a request: _run writes "paused" once its work has ended.
    // Without one there is nothing to wait for and the status is final at once.
    document["status"] = running ? "pausing" : "paused";
    save(db, id, document);
    view = read_view(id, document);
  });
  // The signal follows the store, so a wrong owner or a failed checksum throws above and leaves
  // the task running.
  if (running) it->second->stop->set();
  return view;
}

asio::awaitable<void> PaperManager::stop() {
  for (auto& [id, task] : active_) task->stop->set();
  if (active_.empty()) co_return;
  auto& clock = *options_.clock;
  const auto deadline = clock.monotonic() + PAPER_STOP_WAIT;
  asio::steady_timer changed(co_await asio::this_coro::executor);
  changed_ = &changed;
  // changed_ points at a timer in this coroutine's frame. The guard clears it on each way out,
  // including an exception, so that finished never cancels a timer that is gone.
  struct Forget {
    asio::steady_timer*& slot;
    ~Forget() { slot = nullptr; }
  } forget{changed_};
  while (!active_.empty() && clock.monotonic() < deadline) {
    using namespace asio::experimental::awaitable_operators;
    // Armed again on each round because finished cancels it whenever a task ends. The loop then
    // checks active_ anew, since another task may still be running.
    changed.expires_at(asio::steady_timer::time_point::max());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
    boost::system::error_code ec;
    // redirect_error makes a cancelled timer count as a normal completion, so it can win the race
    // against the clock. The sleep is at least 1 ms because a rest of 0.4 ms is rounded down to 0.
    co_await (changed.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
              clock.sleep(std::max(left, std::chrono::milliseconds(1))));
  }
  if (active_.empty()) co_return;
  // Their end handling still releases the lease and marks the session paused.
  for (auto& [id, task] : active_) task->cancel.emit(asio::cancellation_type::terminal);
  throw UnavailableError(std::string(PAPER_STOP_TIMEOUT));
}

// Wakes a waiting stop; without one there is no timer and nothing happens.
void PaperManager::finished() {
  if (changed_ != nullptr) changed_->cancel();
}

asio::awaitable<void> PaperManager::_run(std::string owner, std::string id, std::int64_t epoch,
                                         std::shared_ptr<Task> task) {
  // Passed to forward by reference, so the lease is known here even when forward throws halfway.
  // It stays empty if the failure came before the subscription.
  std::string lease;
  std::exception_ptr failure;
  try {
    co_await forward(owner, id, epoch, *task, lease);
  } catch (...) {
    // The exception is kept for later because a coroutine cannot co_await inside a catch block,
    // and recording the failure needs an await.
    failure = std::current_exception();
  }
  // Clears a cancellation sent by stop. Without this the awaits below would throw at once, and
  // neither the status nor the lease would be dealt with.
  co_await asio::this_coro::reset_cancellation_state();
  const auto stop = task->stop;
  if (failure) {
    const std::string text = paper_first_characters(failure_text(failure), PAPER_ERROR_CHARACTERS);
    std::function<Json()> failed_call = [this, owner, id, epoch, stop, text] {
      update(owner, id, [&](Json& document) {
        if (member(document, "epoch") != Json(epoch)) return false;
        // A failure after the stop signal is treated as the pause itself, since a cancelled
        // calculation may end in an exception. In that case no error text is stored.
        const bool stopped = stop->is_set();
        document["status"] = stopped ? "paused" : "failed-paused";
        document["error"] = stopped ? Json() : Json(text);
        return true;
      });
      return Json();
    };
    try {
      co_await blocking(failed_call);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Paper session %s could not record its failure: %s\n", id.c_str(), e.what());
    }
  }
  if (!lease.empty() && feeds_) {
    try {
      co_await feeds_->release(lease);
    } catch (const std::exception&) {
      // the lease is gone either way
    }
  }
  if (stop->is_set()) {
    std::function<Json()> paused_call = [this, owner, id, epoch] {
      update(owner, id, [&](Json& document) {
        const std::string status = text_of(member(document, "status"));
        // A gap or failure status says more than "paused" and is kept even when a stop came as
        // well. A document with a newer epoch is left alone.
        if (member(document, "epoch") != Json(epoch) || status == "gap-paused" || status == "failed-paused") {
          return false;
        }
        document["status"] = "paused";
        return true;
      });
      return Json();
    };
    try {
      co_await blocking(paused_call);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Paper session %s could not record its pause: %s\n", id.c_str(), e.what());
    }
  }
  const auto it = active_.find(id);
  // The entry is removed only if it still belongs to this task. This comes before finished, so
  // that stop, once woken, sees the smaller map.
  if (it != active_.end() && it->second == task) active_.erase(it);
  finished();
}

asio::awaitable<std::string> PaperManager::apply_off_loop(const std::string& owner, const std::string& id,
                                                          std::int64_t epoch, const Json& event,
                                                          const std::shared_ptr<worker::Cancellation>& stop) {
  // The closure owns copies of its arguments, as it runs on another thread. The status travels as
  // a JSON string because blocking carries Json.
  std::function<Json()> apply_call = [this, owner, id, epoch, event, stop] {
    return Json(_apply(owner, id, epoch, event, stop));
  };
  const Json status = co_await blocking(apply_call);
  co_return status.get<std::string>();
}

// Runs one epoch until the stop signal or a gap ends it, and then returns normally. Refusals leave
// as exceptions, which _run records as a failure. The reference parameters live in _run's frame,
// which awaits this coroutine to its end.
asio::awaitable<void> PaperManager::forward(const std::string& owner, const std::string& id, std::int64_t epoch,
                                            Task& task, std::string& lease) {
  using namespace asio::experimental::awaitable_operators;
  const auto stop = task.stop;
  auto& clock = *options_.clock;

  // 1: the document and the resolved market.
  std::function<Json()> load_call = [this, owner, id] {
    Json document;
    store_.connection([&](SQLite::Database& db) { document = paper_load(db, owner, id); });
    return document;
  };
  Json document = co_await blocking(load_call);
  const Json spec = document["spec"];
  if (!options_.resolver) refuse(CATALOGUE_UNAVAILABLE);
  std::string exchange = spec["exchange"].get<std::string>();
  std::string symbol = spec["symbol"].get<std::string>();
  std::string bar = spec["bar"].get<std::string>();
  std::string kind = spec["market"].get<std::string>();
  const market::Market market =
      co_await options_.resolver(std::move(exchange), std::move(symbol), std::move(bar), std::move(kind));
  const std::int64_t interval = market.interval();
  const Json description = market.description();
  const std::int64_t started_at = document["startedAt"].get<std::int64_t>();

  // 2: a view lease kept alive by a watcher, and the closed-candle observer.
  if (!feeds_) refuse(FEEDS_UNAVAILABLE);
  // Stored before the two calls below, so that _run can release the lease if one of them throws.
  lease = co_await feeds_->subscribe(market);
  const AlertQueue watcher = feeds_->watch(lease);
  // Observation is set up before the seed is polled and the queue is read only in step 4, so
  // seeding does not delay the start of the observation.
  const AlertQueue queue = feeds_->observe_closed(lease, started_at);

  // 3: the seed, or the pending candle of an earlier start.
  if (document["seed"].empty()) {
    const auto deadline = clock.monotonic() + SEED_DEADLINE;
    const auto warmup = spec["warmupBars"].get<std::size_t>();
    std::optional<Json> seed;
    // Polls the feed until enough contiguous candles are there. A stop ends the wait quietly and
    // _run marks the session paused; passing the deadline is a refusal.
    while (!stop->is_set()) {
      seed = seed_of(member(feeds_->read(lease), "candles"), interval, started_at, warmup);
      if (seed) break;
      if (clock.monotonic() >= deadline) refuse(PAPER_WARMUP);
      co_await clock.sleep(SEED_POLL);
    }
    if (stop->is_set()) co_return;
    std::function<Json()> seed_call = [this, owner, id, epoch, stop, seed = std::move(*seed), interval, market,
                                       description, spec] {
      const Json& strategy = spec["strategy"];
      const oxle::OxleProgram program = parse_strategy(strategy);
      const oxle::ValueMap inputs = oxle::validate_inputs(program, oxle::value_from_json(strategy["inputs"]));
      const Json coverage =
          oxle::history_coverage(oxle::entry_history_requirements(program, inputs), seed, interval);
      // The requested warmupBars may be present and still not suffice, because the history needed
      // depends on the strategy and its inputs.
      if (coverage["insufficient"] == Json(true)) refuse(PAPER_SEED_WARMUP);
      market::ReceiptOptions receipt;
      receipt.exchange = market.exchange;
      receipt.symbol = market.symbol;
      receipt.bar = market.bar;
      receipt.trading_type = market.trading_type;
      const Json quality = market::quality_receipt(seed, receipt);
      bool stored = false;
      update(owner, id, [&](Json& d) {
        // Checked again inside the update, as a pause may have come while the receipt was being
        // worked out. stored then stays false and forward ends without a seed in the document.
        if (member(d, "epoch") != Json(epoch) || stop->is_set()) return false;
        d["seed"] = seed;
        d["timeframeMs"] = interval;
        d["status"] = "running";
        d["actualMarket"] = description;
        d["sourceQuality"] = quality;
        stored = true;
        return true;
      });
      return Json(stored);
    };
    if (!(co_await blocking(seed_call)).get<bool>()) co_return;
  } else if (!member(document, "pending").is_null()) {
    // This candle was accepted by an earlier run but not committed. It is calculated before
    // anything from the queue, since the next candle has to follow it.
    if (co_await apply_off_loop(owner, id, epoch, document["pending"], stop) == "gap-paused") co_return;
  }

  // 4: closed candles as they are observed.
  bool seen_live = false;
  const auto connection_deadline = clock.monotonic() + CONNECTION_GRACE;
  while (!stop->is_set()) {
    std::optional<Json> event = queue->try_get();
    if (!event) {
      // Waits for an event or the timeout, whichever comes first; index 0 is the queue. On a
      // timeout event stays empty and the feed's status is looked at instead.
      auto outcome = co_await (queue->get() || clock.sleep(PAPER_EVENT_WAIT));
      if (outcome.index() == 0) event = std::get<0>(std::move(outcome));
    }
    if (!event) {
      const std::string status = text_of(member(feeds_->read(lease), "status"));
      if (status == "live") {
        seen_live = true;
        continue;
      }
      // A feed that has not yet been live may go on connecting until the deadline. Once it has
      // been live, a return to "connecting" counts as an interruption.
      if (!seen_live && status == "connecting" && clock.monotonic() < connection_deadline) continue;
      if (std::find(std::begin(INTERRUPTED_STATUSES), std::end(INTERRUPTED_STATUSES), status) ==
          std::end(INTERRUPTED_STATUSES)) {
        continue;
      }
      // Taken before the call is posted, so the gap carries the time at which the interruption was
      // noticed, not the time of the write.
      const std::int64_t now = now_ms();
      std::function<Json()> interrupted_call = [this, owner, id, epoch, status, now] {
        update(owner, id, [&](Json& d) {
          if (member(d, "epoch") != Json(epoch)) return false;
          d["gaps"].push_back(Json{{"kind", "connection-interruption"},
                                   {"observedAt", now},
                                   {"status", status},
                                   {"historicalBackfillApplied", false}});
          d["status"] = "gap-paused";
          d["error"] = PAPER_CONNECTION;
          return true;
        });
        return Json();
      };
      co_await blocking(interrupted_call);
      break;
    }
    // Loaded afresh for each event, so a gap pause stored since the last one ends the run before
    // another candle is handled.
    document = co_await blocking(load_call);
    if (member(document, "status") == Json("gap-paused")) break;
    if (member(*event, "kind") == Json("gap")) {
      const Json& reason = member(*event, "reason");
      const std::string error = "Public observation interrupted (" +
                                (reason.is_string() ? reason.get<std::string>() : std::string("unknown")) +
                                "); positions retained.";
      // The gap event is stored as it came, and the pause changes only gaps, status and error.
      // Observations and the last result stay in place, and with them the open positions.
      std::function<Json()> gap_call = [this, owner, id, epoch, gap = *event, error] {
        update(owner, id, [&](Json& d) {
          if (member(d, "epoch") != Json(epoch)) return false;
          d["gaps"].push_back(gap);
          d["status"] = "gap-paused";
          d["error"] = error;
          return true;
        });
        return Json();
      };
      co_await blocking(gap_call);
      break;
    }
    const std::string source = text_of(member(*event, "source"));
    // An event from another source or another market is refused, which ends the run as a failure
    // instead of letting a foreign candle into the ledger.
    if (std::find(std::begin(FINAL_SOURCES), std::end(FINAL_SOURCES), source) == std::end(FINAL_SOURCES) ||
        !same_market(member(*event, "market"), description)) {
      refuse(PAPER_SOURCE);
    }
    const Json& time = member(member(*event, "candle"), "time");
    // Passes over candles that had closed by the start, with the same limit as seed_of. With
    // interval 60 and start 630, the candle at 540 closed at 600 and is skipped; the one at 600
    // closes at 660 and goes on.
    if (time.is_number_integer() && time.get<std::int64_t>() + interval <= started_at) continue;
    if (co_await apply_off_loop(owner, id, epoch, *event, stop) == "gap-paused") break;
  }
}

// Takes one candle through two transactions with the calculation between them, so the database is
// not held during a long run. If the work ends in between, the candle stays pending and the next
// start takes it up. Returns the session's status as last seen or written.
std::string PaperManager::_apply(const std::string& owner, const std::string& id, std::int64_t epoch,
                                 const Json& event, const std::shared_ptr<worker::Cancellation>& stop) {
  // First transaction: the candle checked against the ledger and kept as pending.
  Json target;
  Json payload;
  std::string status;
  bool calculate = false;
  store_.connection([&](SQLite::Database& db) {
    Json document = paper_load(db, owner, id);
    status = text_of(member(document, "status"));
    if (member(document, "epoch") != Json(epoch) || !applies(status)) return;
    Json& observations = document["observations"];
    const Json& seed = document["seed"];
    // A pending candle takes precedence over the event passed in, so an unfinished one is
    // completed and not overwritten.
    if (!member(document, "pending").is_null()) {
      target = document["pending"];
    } else {
      if (seed.empty() && observations.empty()) refuse(PAPER_UNALIGNED);
      // The first forward candle has to follow the last seed bar, and each later one the last
      // accepted observation.
      const Json& previous = observations.empty() ? seed.back() : observations.back()["candle"];
      const Json& candle = member(event, "candle");
      backtest::_validate_candles(Json::array({candle}));
      const std::int64_t step = document["timeframeMs"].get<std::int64_t>();
      const Json& observed = member(event, "observedAt");
      const std::int64_t time = candle["time"].get<std::int64_t>();
      // The candle must be final, lie on the bar grid and have closed when it was observed. With a
      // step of 60000, time 120000 observed at 180000 passes, observed at 179999 it is refused,
      // and time 120500 leaves a remainder of 500 and is refused.
      if (!paper_flag_is(candle, "final", true) || paper_flag_is(candle, "partial", true) ||
          paper_flag_is(candle, "complete", false) || time % step != 0 || !observed.is_number_integer() ||
          time + step > observed.get<std::int64_t>()) {
        refuse(PAPER_UNALIGNED);
      }
      const std::int64_t last = previous["time"].get<std::int64_t>();
      // Old and repeated candles are ignored. The exception is the last committed one coming back
      // with other values: the results already rest on the earlier values, so the session pauses
      // with a gap and is not recalculated.
      if (time <= last) {
        if (!observations.empty() && time == last && candle_differs(candle, previous)) {
          document["gaps"].push_back(Json{{"kind", "committed-correction"}, {"time", time}, {"observedAt", observed}});
          document["status"] = "gap-paused";
          document["error"] = PAPER_CORRECTED;
          save(db, id, document);
          status = "gap-paused";
        }
        return;
      }
      // With a step of 60, a last candle at 600 and a new one at 720, the bar at 660 is absent.
      // The gap is stored with both ends exclusive and the new candle is not accepted.
      if (time != last + step) {
        document["gaps"].push_back(Json{
            {"kind", "missing-forward-bars"}, {"fromExclusive", last}, {"toExclusive", time}, {"observedAt", observed}});
        document["status"] = "gap-paused";
        document["error"] = PAPER_MISSING;
        save(db, id, document);
        status = "gap-paused";
        return;
      }
      if (observations.size() >= MAX_FORWARD_BARS) refuse(PAPER_LIMIT);
      // Kept in the document before the calculation begins, so that the second transaction can
      // tell which candle its answer belongs to.
      target = event;
      document["pending"] = target;
      save(db, id, document);
    }
    // The whole series is calculated again for each candle; no engine state is carried over. With
    // 200 seed bars and 5 accepted ones the payload has 206 candles and a decisionStartIndex of
    // 200, the index of the first forward bar.
    Json candles = seed;
    for (const Json& accepted : observations) candles.push_back(accepted["candle"]);
    candles.push_back(target["candle"]);
    const Json& strategy = document["spec"]["strategy"];
    payload = Json{{"candles", std::move(candles)},
                   {"cfg", document["config"]},
                   {"strategy",
                    Json{{"type", "oxle_v1"},
                         {"code", strategy["code"]},
                         {"inputs", strategy["inputs"]},
                         {"libraries", strategy["libraries"]}}},
                   {"policy", options_.policy()},
                   {"captureVisuals", false},
                   {"decisionStartIndex", seed.size()},
                   {"finalize", false}};
    calculate = true;
  });
  if (!calculate) return status;

  // The calculation, outside any transaction; the stop signal cancels it.
  const Json answer = options_.calculation(payload, stop);
  // Frees the candle series, which is no longer needed, before the second transaction. result
  // refers into answer, so answer has to stay.
  payload = Json();
  const Json& result = member(answer, "result");

  // Second transaction: committed only under the same epoch, status and no stop.
  store_.connection([&](SQLite::Database& db) {
    Json document = paper_load(db, owner, id);
    status = text_of(member(document, "status"));
    // The document may have changed during the calculation. After a pause or under a new epoch the
    // result is dropped, but pending stays stored, so the candle is not lost.
    if (member(document, "epoch") != Json(epoch) || !applies(status) || stop->is_set()) return;
    // The answer was worked out for target, so it may be committed only while that same candle is
    // the pending one.
    if (digest(member(document, "pending")) != digest(target)) refuse(PAPER_CHANGED);
    // Observation, cleared pending and result go into one save, so the stored result covers
    // exactly the seed and the stored observations.
    document["observations"].push_back(target);
    document["pending"] = nullptr;
    document["result"] = result;
    document["status"] = "running";
    save(db, id, document);
    status = "running";
  });
  return status;
}

}  // namespace vexlo::research
