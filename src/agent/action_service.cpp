/*
 * Runs the agent's tool calls against a session and decides which may act at once and which wait
 * for the owner. A call enters through invoke, which checks it and asks the workflow gate for a
 * step. invoke_inner then fills in the arguments, and run_gate executes the tool or files a
 * permission that approve later settles. Sessions, permissions, effects and jobs live in memory
 * under one lock, while audit rows, script revisions and workspace grants are in the database. The
 * public entry points take the lock again inside each other, so it has to be one that the same
 * thread can lock repeatedly.
 */
#include "agent/action_service.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "agent/jobs/backtest_settings.h"
#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "agent/tools/argument_models.h"
#include "agent/tools/catalogue.h"
#include "agent/workflow/workflow_store.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unicode_regex.h"
#include "market/continuous_history.h"

namespace vexlo::agent {
namespace {

constexpr const char* NOT_APPLIED =
    "Requested market selection has not been applied. Load and confirm the requested chart before backtesting.";
// Handed to the workflow as the reason a step failed, both when the owner answers too late and
// when an expired request is cleared to make room.
constexpr const char* PERMISSION_EXPIRED_STEP = "Permission expired; request again.";
constexpr const char* RANGE_REASON = "Invalid or missing exchange candles excluded; tested one continuous range.";

// Expiry times are compared on the steady clock, so setting the system time neither ends nor
// prolongs a session or permission. Wall time goes into stored rows and into the end of a candle
// window.
class SystemClock : public AgentClock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wall() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

// Stands in when the options bring no executor, so a call that reaches execution ends in an
// ordinary ActionError instead of a null pointer.
class RefusingExecutor : public ToolExecutor {
 public:
  Json execute(ActionService&, const std::string&, const std::string&, const Json&) override {
    throw ActionError("Tool execution is unavailable");
  }
};

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on from what is already filled. Any other failure throws, so a caller never goes on with a
// partly filled buffer.
void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeFailure("The secure random source is unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
}

// A random version-4 UUID as 32 lower-case hex digits.
std::string random_uuid_hex() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant. A byte of 0xff turns into 0x4f here and into 0xbf on the next line.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return to_hex(bytes, sizeof bytes);
}

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::string random_capability() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  std::string out;
  // At most 13 bits are waiting at a time (5 left over plus 8 new). Older bits that shift out of
  // the top or stay above them do no harm, because the mask takes six bits only.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(buffer >> bits) & 0x3f];
    }
  }
  // 256 bits make 42 full groups of six with 4 bits left. Those are shifted up by 2 to fill the
  // 43rd character.
  if (bits > 0) out += ALPHABET[(buffer << (6 - bits)) & 0x3f];
  return out;
}

// Compares without an early exit on the first differing byte.
bool same_secret(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start. Without this, a text and the same text
  // followed by a zero byte would compare equal, since missing bytes are read as 0 below.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// Measures serialized text without keeping it, so checking a large argument document needs no
// second copy in memory.
class CountingSink : public TextSink {
 public:
  void write(std::string_view bytes) override { size += bytes.size(); }
  std::size_t size = 0;
};

// Canonical size check; a non-finite number fails here with the plain error.
void check_size(const Json& arguments) {
  CountingSink sink;
  write_canonical_json(arguments, CanonicalForm::Digest, sink);
  // A document of exactly MAX_ACTION_BYTES still passes. The count is of canonical bytes, so
  // spacing in the text the caller sent plays no part.
  if (sink.size > MAX_ACTION_BYTES) throw ActionError("Action exceeds 2 MiB");
}

const Tool& catalogue_tool(const std::string& tool) {
  const Tool* found = find_tool(tool);
  if (found == nullptr) throw ActionError("Unknown versioned tool");
  return *found;
}

// A match as long as the text can only be the whole text, so a pattern needs no anchors of its own
// to rule out trailing characters.
bool full_match(const UnicodeRegex& regex, const std::string& text) {
  const auto m = regex.match(text);
  return m && (*m)[0].size() == text.size();
}

// The result has to be above zero, because callers divide by it. A missing, fractional, zero or
// negative timeframe therefore gives the default.
std::int64_t context_step(const Json& context) {
  if (context.is_object()) {
    const auto it = context.find("timeframeMs");
    if (it != context.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  }
  return DEFAULT_TIMEFRAME_MS;
}

// Feeds each piece to the hash as it is written, so the candles are never gathered into one long
// string.
class HashingSink : public TextSink {
 public:
  void write(std::string_view bytes) override { hash.update(bytes); }
  Sha256 hash;
};

// digest({"candles": candles, "timeframeMs": interval}) without copying the
// candles into a new document: the two keys are already in canonical order.
std::string snapshot_digest(const Json& candles, const Json& interval) {
  // The pieces must add up to exactly the canonical text, or no snapshotId would match again. With
  // no candles and a step of 60000 the hashed text is {"candles":[],"timeframeMs":60000}.
  HashingSink sink;
  sink.write("{\"candles\":");
  write_canonical_json(candles, CanonicalForm::Digest, sink);
  sink.write(",\"timeframeMs\":");
  write_canonical_json(interval, CanonicalForm::Digest, sink);
  sink.write("}");
  return sink.hash.finish_hex();
}

// A time held as a floating-point number is refused as well, even a whole one, because window
// arithmetic is done on integer milliseconds.
std::int64_t time_of(const Json& candle) {
  if (candle.is_object()) {
    const auto it = candle.find("time");
    if (it != candle.end() && it->is_number_integer()) return it->get<std::int64_t>();
  }
  throw InvalidInputError("Chart context candles need integer times");
}

// Keeps one time for each candle in the same order, so an index found in the times also points at
// its candle.
std::vector<std::int64_t> candle_times(const Json& candles) {
  std::vector<std::int64_t> times;
  times.reserve(candles.size());
  for (const Json& c : candles) times.push_back(time_of(c));
  return times;
}

// The market of a chart target: the JSON text of [workspace, pane, exchange,
// symbol, bar, trading type].
bool target_names_market(const Json& target, const Json& market) {
  // Anything that is not a six-part JSON array answers false, which makes the caller refuse the
  // download fallback. The first two parts, workspace and pane, are not compared: the same market
  // in another pane counts.
  if (!target.is_string()) return false;
  Json parsed;
  try {
    parsed = parse_json(target.get<std::string>());
  } catch (const InvalidInputError&) {
    return false;
  }
  if (!parsed.is_array() || parsed.size() != 6) return false;
  return parsed[2] == member(market, "exchange") && parsed[3] == member(market, "symbol") &&
         parsed[4] == member(market, "bar") && parsed[5] == member(market, "tradingType");
}

// The visible settings that a backtest or chart update inherits.
constexpr const char* INHERITED[] = {
    "inputs",           "initialCapital",    "commissionPct",        "slippagePct",  "commissionCashPerOrder",
    "tpPct",            "slPct",             "longTpPct",            "longSlPct",    "shortTpPct",
    "shortSlPct",       "sizeType",          "sizeValue",            "sizeBasis",    "reverseEnabled",
    "hedgingEnabled",   "pyramidingEnabled", "pyramidingMaxEntries", "feeDiscountPct", "fundingRatePerBar",
    "maxLeverage",      "maintenanceMarginPct", "stopTpPolicy",      "tpGapPolicy",  "executionModel",
};

// The window tested in place of a failed download. It includes start and excludes end. The candle
// count stays as the raw JSON value, so that a missing count can later be told from a requested
// one.
struct Fallback {
  bool active = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  Json candle_count;
};

}  // namespace

// One clock is shared by the services that bring none of their own. The function-local static is
// built on first use, and its construction is thread-safe.
std::shared_ptr<AgentClock> system_clock() {
  static const std::shared_ptr<AgentClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The base gate records nothing and refuses no step. Only control and checkpoint throw, since
// their callers expect an answer that it cannot give.
Reservation WorkflowGate::reserve(const std::string&, const std::string&, const Json&) { return {}; }
void WorkflowGate::accepted(const std::string&, const WorkflowRef&, const std::string&, const Json&) {}
void WorkflowGate::failed(const std::string&, const WorkflowRef&, const std::string&) {}
void WorkflowGate::cancelled(const std::string&, const WorkflowRef&, const std::string&) {}
std::optional<std::string> WorkflowGate::refusal(const std::string&, const WorkflowRef&) { return std::nullopt; }
void WorkflowGate::effect_finished(const std::string&, const Effect&) {}
Json WorkflowGate::control(const std::string&, const Json&) {
  throw ActionError("Research workflows are unavailable");
}
Json WorkflowGate::checkpoint(const std::string&, const std::string&, const std::string& message) {
  throw ActionError(message);
}
void WorkflowGate::source_created(const std::string&, const WorkflowRef&, const std::string&, std::int64_t) {}
void WorkflowGate::job_finished(const std::string&, const std::string&, const std::string&, const Json&) {}
void WorkflowGate::displayed(const std::string&, const std::string&) {}
void WorkflowGate::close() {}

Json Permission::owner_view() const {
  Json out = agent_view();
  Json view = Json::object();
  view["id"] = id;
  view["sessionId"] = session_id;
  view["tool"] = tool;
  view["arguments"] = arguments;
  // Adds status, step, result and error from the agent's view. Keys already set above are left
  // alone, so the two views agree on what they share, and the owner's adds the session and the
  // arguments.
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!view.contains(it.key())) view[it.key()] = it.value();
  }
  return view;
}

// Leaves out the arguments and the session id. A step, result or error that does not exist is
// absent from the view rather than null.
Json Permission::agent_view() const {
  Json view = Json::object();
  view["id"] = id;
  view["tool"] = tool;
  view["status"] = status;
  if (workflow_step) view["workflowStep"] = workflow_step->to_json();
  if (result) view["result"] = *result;
  if (error) view["error"] = *error;
  return view;
}

// Hashing a JSON array keeps the border between the two names: "a" with "bc" and "ab" with "c"
// would be equal if simply joined. Two owners using the same workspace name get different keys.
std::string workspace_key(const std::string& owner, const std::string& workspace_name) {
  return digest(Json::array({owner, workspace_name}));
}

ActionService::ActionService(const std::filesystem::path& root, ServiceOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      executor_(options.executor ? std::move(options.executor) : std::make_shared<RefusingExecutor>()),
      workflows_(std::move(options.workflows)),
      db_(root),
      pool_(JOB_THREADS, "vexlo-agent") {
  // The store creates its tables after the service's own.
  if (!workflows_) {
    // Built in the body because the store is given this service, whose members are all constructed
    // by now.
    workflows_ = std::make_shared<WorkflowStore>(*this, WorkflowStoreOptions{std::move(options.engine_sha256)});
  }
}

// An exception leaving a destructor would end the process, so failures of closing are dropped
// here. Call close first to see them. Doing so is fine, since the second call returns at once.
ActionService::~ActionService() {
  try {
    close();
  } catch (...) {
  }
}

// The hook runs with the service lock held, on the thread that is opening a session. It may close
// that session itself, but must not wait for another thread that needs this lock.
void ActionService::set_provider_close_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(lock_);
  provider_close_ = std::move(hook);
}

// Ends in a commit, which also completes a write that the caller has begun, as set_workspace_trust
// relies on. Call it after the changes that belong with the audit row.
void ActionService::audit(const std::string& session_id, const std::string& event, const Json& detail) {
  SQLite::Database& db = db_.connection();
  db_.begin_write();
  SQLite::Statement insert(db, "INSERT INTO audit (time, session, event, detail) VALUES (?, ?, ?, ?)");
  insert.bind(1, clock_->wall());
  insert.bind(2, session_id);
  insert.bind(3, event);
  insert.bind(4, encoded(detail));
  insert.exec();
  db_.commit();
}

// The caller holds the lock. Ids and owners are copied first, because close_session erases from
// the map this loop walks.
void ActionService::close_expired_sessions() {
  const double now = clock_->monotonic();
  std::vector<std::pair<std::string, std::string>> expired;
  for (const auto& [id, record] : sessions) {
    if (record.expires <= now) expired.emplace_back(id, record.owner);
  }
  for (const auto& [id, owner] : expired) {
    if (provider_close_) provider_close_(id);
    // The provider side may have closed it itself.
    if (sessions.contains(id)) close_session(id, owner);
  }
}

Json ActionService::session(const std::string& owner, const Json& workspace_name) {
  // The encoding is checked before the length is taken, so text::length sees valid UTF-8 only.
  if (!workspace_name.is_string() || !text::is_valid_utf8(workspace_name.get_ref<const std::string&>())) {
    throw ActionError("Invalid workspace");
  }
  const std::string& name = workspace_name.get_ref<const std::string&>();
  const std::size_t length = text::length(name);
  if (length < 1 || length > MAX_WORKSPACE_NAME) throw ActionError("Invalid workspace");
  std::lock_guard guard(lock_);
  // Nothing lists sessions, so a web view that lost its session ids could
  // never free their places: expired ones are closed before the limit applies.
  if (sessions.size() >= MAX_SESSIONS) close_expired_sessions();
  if (sessions.size() >= MAX_SESSIONS) throw ActionError("Session limit reached; close a session");
  Session record;
  record.id = random_uuid_hex();
  const std::string capability = random_capability();
  record.owner = owner;
  record.workspace = workspace_key(owner, name);
  // Only the digest is kept. The capability itself leaves in the receipt and cannot be read back
  // from the session, so a client that loses it needs a new session.
  record.token = digest(Json(capability));
  record.expires = clock_->monotonic() + SESSION_SECONDS;
  const std::string id = record.id;
  sessions.emplace(id, std::move(record));
  audit(id, "session.created", Json{{"workspace", name}});
  Json receipt = Json::object();
  receipt["sessionId"] = id;
  receipt["capability"] = capability;
  receipt["expiresIn"] = static_cast<std::int64_t>(SESSION_SECONDS);
  receipt["provider"] = "mock";
  receipt["realProvidersEnabled"] = false;
  return receipt;
}

// Access is granted by the owner or by the capability, and callers pass the one that their entry
// point accepts. The returned reference points into the session map and is dead once close_session
// has erased the entry.
Session& ActionService::require(const std::string& session_id, const std::optional<std::string>& owner,
                                const std::optional<std::string>& capability, bool close_owner) {
  std::lock_guard guard(lock_);
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) throw SessionUnavailable("Session expired or unavailable");
  Session& record = it->second;
  // A session is over at the very instant of its expiry. The exception lets an owner still close
  // an expired one. Without it, close_expired_sessions could not free any place.
  if (clock_->monotonic() >= record.expires && !(close_owner && owner)) {
    throw SessionUnavailable("Session expired or unavailable");
  }
  if (owner && same_secret(*owner, record.owner)) return record;
  // The digest of the given capability is compared, as the session holds no plain copy.
  if (capability && same_secret(digest(Json(*capability)), record.token)) return record;
  throw ActionError("Session access denied");
}

Json ActionService::read(const std::string& workspace, const std::string& script_id,
                         std::optional<std::int64_t> revision) {
  SQLite::Database& db = db_.connection();
  // No revision and revision 0 both mean the newest one.
  const bool latest = !revision || *revision == 0;
  SQLite::Statement q(db, latest ? "SELECT revision, name, code, sha FROM revisions WHERE workspace = ? AND id = ?"
                                   " ORDER BY revision DESC LIMIT 1"
                                 : "SELECT revision, name, code, sha FROM revisions WHERE workspace = ? AND id = ?"
                                   " AND revision = ?");
  q.bind(1, workspace);
  q.bind(2, script_id);
  if (!latest) q.bind(3, static_cast<std::int64_t>(*revision));
  if (!q.executeStep()) throw ActionError("Script revision unavailable");
  // The conversion queries below use the revision actually found, so a request for the newest
  // revision gets the receipts of that same one.
  const std::int64_t found = q.getColumn(0).getInt64();
  Json receipt = Json::object();
  receipt["scriptId"] = script_id;
  receipt["revision"] = found;
  receipt["name"] = q.getColumn(1).getString();
  receipt["code"] = q.getColumn(2).getString();
  receipt["sha256"] = q.getColumn(3).getString();

  SQLite::Statement conversion(
      db, "SELECT document FROM revision_conversions WHERE workspace = ? AND id = ? AND revision = ?");
  conversion.bind(1, workspace);
  conversion.bind(2, script_id);
  conversion.bind(3, found);
  // A revision without a conversion document returns here, and its receipt has none of the
  // conversion fields.
  if (!conversion.executeStep()) return receipt;
  receipt["conversionReceipt"] = parse_json(conversion.getColumn(0).getString());
  SQLite::Statement runs(db,
                         "SELECT document FROM revision_conversion_runs WHERE workspace = ? AND script = ? AND"
                         " revision = ? ORDER BY rowid DESC LIMIT ?");
  runs.bind(1, workspace);
  runs.bind(2, script_id);
  runs.bind(3, found);
  runs.bind(4, static_cast<std::int64_t>(MAX_CONVERSION_RUN_RECEIPTS));
  Json bindings = Json::array();
  while (runs.executeStep()) bindings.push_back(parse_json(runs.getColumn(0).getString()));
  // The list above is cut at MAX_CONVERSION_RUN_RECEIPTS, newest first. The full count lets a
  // reader see that older runs were left out.
  SQLite::Statement total(
      db, "SELECT COUNT(*) FROM revision_conversion_runs WHERE workspace = ? AND script = ? AND revision = ?");
  total.bind(1, workspace);
  total.bind(2, script_id);
  total.bind(3, found);
  // COUNT always yields a row, even for no runs, so the result of this step needs no check.
  total.executeStep();
  receipt["conversionRunReceipts"] = std::move(bindings);
  receipt["conversionRunTotal"] = total.getColumn(0).getInt64();
  return receipt;
}

// Open work is settled while the session still exists, since the workflow gate is told under its
// id. Only after the audit row are the session and its records erased.
void ActionService::close_session(const std::string& session_id, const std::string& owner) {
  std::lock_guard guard(lock_);
  (void)require(session_id, owner, std::nullopt, true);
  // This only raises the flag and does not wait. The job entries stay in the map after the session
  // is gone.
  for (auto& [id, job] : jobs) {
    if (job.session_id == session_id) job.cancel->store(true);
  }
  // Permissions already decided are skipped, so their workflow steps do not get a second ending.
  for (Permission& p : pending) {
    if (p.session_id != session_id || p.status != "pending") continue;
    p.status = "denied";
    if (p.workflow_step) {
      workflows_->cancelled(session_id, *p.workflow_step, "Connection closed before permission was decided.");
    }
  }
  for (auto& [id, effect] : effects) {
    if (effect.session_id != session_id || effect.status != "pending") continue;
    effect.status = "cancelled";
    workflows_->effect_finished(session_id, effect);
  }
  audit(session_id, "session.closed", Json::object());
  sessions.erase(session_id);
  std::erase_if(pending, [&](const Permission& p) { return p.session_id == session_id; });
  effects.erase_if([&](const auto& entry) { return entry.second.session_id == session_id; });
}

// Works in three stages: mark and cancel under the lock, wait for the jobs without it, then take
// it again to close the storage. Holding the lock throughout would deadlock with a job that is
// recording its end.
void ActionService::close() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, job] : jobs) job.cancel->store(true);
  }
  // Without the lock: finishing jobs take it to record their end.
  pool_.shutdown();
  std::lock_guard guard(lock_);
  // The workflow store has its tables in this database, so it closes first.
  workflows_->close();
  db_.close();
}

// The pointer is good only until pending changes. Look the permission up again after anything that
// can add or erase one, as approve does after executing.
Permission* ActionService::find_permission(const std::string& id) {
  for (Permission& p : pending) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Json ActionService::execute(const std::string& session_id, const std::string& tool, const Json& arguments) {
  return executor_->execute(*this, session_id, tool, arguments);
}

// Checks a call before a workflow step is reserved for it, so a malformed one takes no step. It
// returns the arguments as given, without defaults; those come from the validation in
// invoke_inner.
Json admit_arguments(const std::string& tool, const Json& arguments) {
  const Tool& entry = catalogue_tool(tool);
  check_size(arguments);
  Json rest = arguments;
  // Only tools tracked by workflows have their operationId checked and taken out here. For others
  // it stays in, and the model decides whether it is allowed.
  if (tracked_phase(tool) && rest.is_object()) {
    const auto it = rest.find("operationId");
    if (it != rest.end()) {
      static const UnicodeRegex OPERATION(OPERATION_PATTERN, false);
      if (!it->is_string() || !full_match(OPERATION, it->get<std::string>())) {
        throw ActionError("Invalid workflow operation identity");
      }
      rest.erase(it);
    }
  }
  (void)entry.model().validate(rest);
  return rest;
}

Json ActionService::invoke(const std::string& session_id, const std::string& capability, const std::string& tool,
                           const Json& arguments) {
  std::lock_guard guard(lock_);
  (void)require(session_id, std::nullopt, capability);
  const Json rest = admit_arguments(tool, arguments);

  // The gate gets the original arguments, because operationId has already been removed from rest.
  const Reservation reservation = workflows_->reserve(session_id, tool, arguments);
  std::optional<WorkflowRef> step;
  switch (reservation.kind) {
    case Reservation::Kind::Checkpoint:
    // A replayed answer returns before invoke_inner, so it neither runs the tool again nor counts
    // against the session's budget.
    case Reservation::Kind::Replay:
      return reservation.answer;
    case Reservation::Kind::Refused:
      throw ActionError(reservation.message);
    case Reservation::Kind::Step:
      step = reservation.ref;
      break;
    case Reservation::Kind::None:
      break;
  }
  // The session is looked up afresh, because the tool may have closed it and a reference kept from
  // before would dangle.
  const auto clear_dispatch = [&] {
    const auto it = sessions.find(session_id);
    if (it != sessions.end()) it->second.workflow_dispatch.reset();
  };
  if (step) sessions.at(session_id).workflow_dispatch = step;
  try {
    Json answer = invoke_inner(session_id, capability, tool, rest);
    if (step) {
      workflows_->accepted(session_id, *step, tool, answer);
      // The operation has not run yet. Tying the step to the permission lets approve, expiry or
      // closing the session report how it ended.
      if (answer.is_object() && answer.value("status", "") == "permission_required") {
        if (Permission* p = find_permission(answer.value("requestId", ""))) p->workflow_step = step;
      }
    }
    clear_dispatch();
    return answer;
  } catch (const std::exception& e) {
    // The step is reported as failed before the error goes on to the caller, so a reserved step is
    // not left open.
    if (step) workflows_->failed(session_id, *step, e.what());
    clear_dispatch();
    throw;
  }
}

Json ActionService::invoke_inner(const std::string& session_id, const std::string& capability,
                                 const std::string& tool, const Json& arguments) {
  std::lock_guard guard(lock_);
  Session& session = require(session_id, std::nullopt, capability);
  // The count goes up before the later checks, so a call refused further down is spent too. Call
  // number MAX_SESSION_CALLS still runs and the next one is refused.
  if (++session.calls > MAX_SESSION_CALLS) throw ActionError("Session action budget exhausted");
  const Tool& entry = catalogue_tool(tool);
  check_size(arguments);
  const research::Strict& model = entry.model();
  // The validated form supplies the defaults and remembers which fields the call itself gave. The
  // inheritance step below needs that difference.
  const foundation::ValidatedModel validated = model.validate(arguments);
  Json args = validated.values;
  const bool backtest = tool == "vexlo_v1_backtest_start";
  const bool chart = tool == "vexlo_v1_chart_upsert";

  // Optional fields left at null or at their off value are removed here and below, so they do not
  // show up in the digest, the permission or the executor's arguments.
  if (tool == "vexlo_v1_panel_open" && args["alertId"].is_null()) args.erase("alertId");
  if (tool == "vexlo_v1_app_read") {
    if (args["alertSources"] == false) args.erase("alertSources");
    if (args["alertSourceId"].is_null()) args.erase("alertSourceId");
  }
  if (tool != "vexlo_v1_workflow" && tool != "vexlo_v1_research" && tool != "vexlo_v1_alerts") {
    args.erase("operationId");
  }
  if ((tool == "vexlo_v1_script_create" || tool == "vexlo_v1_script_edit") && args["pineSource"].is_null()) {
    args.erase("pineSource");
  }

  const Json& context = session.chart_context;
  Fallback fallback;
  if (backtest && session.market_selection) {
    const auto effect = effects.find(*session.market_selection);
    // An effect that has been applied or is no longer known needs no care. Any other means the
    // chart may not show the market last asked for.
    if (effect != effects.end() && effect->second.status != "applied") {
      const Json market = member(effect->second.record, "market");
      // A failed download may still be tested on the visible candles, but only when the chart
      // already shows that market and the call names a snapshot. A selection still pending is
      // always refused.
      if (effect->second.status != "failed" || !target_names_market(member(context, "target"), market) ||
          args["snapshotId"].is_null()) {
        throw ActionError(NOT_APPLIED);
      }
      const std::int64_t step = context_step(context);
      const Json end_time = member(market, "endTime");
      if (end_time.is_number_integer()) {
        // The end is exclusive, so one step is added to keep the last requested candle. With a
        // step of 60000, an endTime of 1200000 and 10 candles, end is 1260000 and start 660000,
        // which gives times 660000 to 1200000.
        fallback.end = end_time.get<std::int64_t>() + step;
      } else {
        const auto now_ms = static_cast<std::int64_t>(std::floor(clock_->wall() * 1000));
        // Rounds down to a step boundary so that the running candle stays out: at 125000 with a
        // step of 60000 the end is 120000.
        fallback.end = now_ms / step * step;
      }
      fallback.candle_count = member(market, "candleCount");
      const std::int64_t count = fallback.candle_count.is_number_integer() ? fallback.candle_count.get<std::int64_t>()
                                                                           : 500;
      fallback.start = fallback.end - count * step;
      Json candidates = Json::array();
      for (const Json& candle : snapshot_window(context, args["range"])) {
        const std::int64_t t = time_of(candle);
        if (t >= fallback.start && t < fallback.end) candidates.push_back(candle);
      }
      if (candidates.size() < 2) {
        throw ActionError("The failed download has no usable current-chart history within its requested window");
      }
      // The request is narrowed to the candles that exist in the window. The continuous flag sends
      // it through the search for an unbroken stretch below.
      args["range"] = Json{{"startTime", candidates.front().at("time")},
                           {"endTime", candidates.back().at("time")},
                           {"continuous", true}};
      fallback.active = true;
    }
  }

  if (backtest || chart) {
    const Json strategy = member(context, "strategy");
    if (strategy.is_object() && !strategy.empty()) {
      std::optional<std::string> code;
      try {
        code = read(session.workspace, args["scriptId"].get<std::string>(), args["revision"].get<std::int64_t>())
                   .at("code")
                   .get<std::string>();
      } catch (const ActionError&) {
        // An unknown revision inherits nothing; execution refuses it.
      }
      // The chart's settings are inherited only if its draft is exactly the code of the requested
      // revision. Otherwise they would belong to a different script.
      if (code && member(context, "draft") == *code) {
        bool inherited = false;
        // Taken from the validated call and not from args, because the loop may put an inherited
        // tpPct or slPct into args before it reaches the side exits.
        const bool given_tp = validated.was_supplied("tpPct") && !validated["tpPct"].is_null();
        const bool given_sl = validated.was_supplied("slPct") && !validated["slPct"].is_null();
        for (const char* key : INHERITED) {
          // A chart update takes over the script inputs only. The account and order settings
          // matter to a backtest alone.
          if (chart && std::string_view(key) != "inputs") continue;
          // A field of the model that the call itself did not give.
          if (!args.contains(key) || (validated.was_supplied(key) && !args[key].is_null())) continue;
          const std::string_view k(key);
          // Side exits stay out beside the call's own unified exit (not an inherited one).
          if ((k == "longTpPct" || k == "shortTpPct") && given_tp) continue;
          if ((k == "longSlPct" || k == "shortSlPct") && given_sl) continue;
          const Json visible = member(strategy, key);
          if (visible.is_null()) continue;
          args[key] = visible;
          inherited = true;
        }
        // Inherited values come from the chart's state, not from the checked call, so the combined
        // arguments go through the model again.
        if (inherited) args = model.validate(args).values;
      }
    }
  }

  if (backtest) {
    const Json snapshot = args["snapshotId"];
    args.erase("snapshotId");
    const Json range = args["range"];
    if (!snapshot.is_null()) {
      if (!args["candles"].is_null()) throw ActionError("Unknown or conflicting market snapshot");
      const Json& context_candles = member(context, "candles");
      // The digest is computed afresh from the candles the session holds now. A snapshotId taken
      // before the chart changed no longer matches and is refused.
      const std::string identity = snapshot_digest(context_candles.is_array() ? context_candles : Json::array(),
                                                   member(context, "timeframeMs"));
      if (identity != snapshot.get<std::string>()) throw ActionError("Unknown or conflicting market snapshot");
      const std::int64_t step = context_step(context);
      Json requested = snapshot_window(context, range);
      // A non-empty range that does not ask for continuity is tested exactly as selected, gaps
      // included. No range, an empty one or a continuous one is reduced to the best unbroken
      // window.
      const bool exact = !range.is_null() && !range.empty() && range.value("continuous", false) == false;
      const std::vector<std::int64_t> times = candle_times(requested);
      Json tested;
      std::size_t tested_count = requested.size();
      if (!exact) {
        const std::optional<market::Window> best = market::best_window(times, step);
        if (!best || best->candle_count < 2) {
          throw ActionError("No continuous range of at least two completed candles is available");
        }
        tested_count = best->candle_count;
        if (tested_count != requested.size()) {
          // end_index is inclusive, hence the 1 added: indexes 3 to 7 copy five candles.
          tested = Json(requested.begin() + static_cast<std::ptrdiff_t>(best->start_index),
                        requested.begin() + static_cast<std::ptrdiff_t>(best->end_index) + 1);
        }
      }
      const Json& history = member(context, "historyCoverage");
      const bool partial = member(history, "partial") == true;
      // The selection is described only when the test differs from a plain request: candles were
      // cut off, a download failed or the history is partial.
      const bool reported = tested_count != requested.size() || fallback.active || partial;
      // The common case tests the whole window: it moves rather than copies.
      if (tested.is_null()) tested = reported ? requested : std::move(requested);
      if (reported) {
        Json selection = market::coverage(times, step).to_json();
        selection["requestedFirstTime"] = times.front();
        selection["requestedLastTime"] = times.back();
        selection["testedFirstTime"] = tested.front().at("time");
        selection["testedLastTime"] = tested.back().at("time");
        selection["testedCandles"] = tested.size();
        selection["reason"] = RANGE_REASON;
        // Counts the candles the span should hold, gaps included: times from 0 to 240000 with a
        // step of 60000 give 5, even if one is missing. A count stated by the failed download, or
        // else by the history, takes its place.
        std::int64_t wanted = (times.back() - times.front()) / step + 1;
        if (fallback.active && fallback.candle_count.is_number_integer()) {
          wanted = fallback.candle_count.get<std::int64_t>();
        } else if (member(history, "requestedCandles").is_number_integer()) {
          wanted = member(history, "requestedCandles").get<std::int64_t>();
        }
        selection["requestedCandles"] = wanted;
        selection["shortened"] = static_cast<std::int64_t>(tested.size()) < wanted;
        if (fallback.active) {
          selection["requestedFirstTime"] = fallback.start;
          // end is exclusive, so the last requested candle lies one step before it: 1260000
          // becomes 1200000.
          selection["requestedLastTime"] = fallback.end - step;
        } else if (partial) {
          selection["requestedFirstTime"] = member(history, "requestedStartTime");
          selection["requestedLastTime"] = member(history, "requestedEndTime");
        }
        args["rangeSelection"] = std::move(selection);
      }
      args["candles"] = std::move(tested);
      args["timeframeMs"] = step;
      // snapshotId was removed from the arguments above, so this field is what still ties the run
      // to its chart snapshot.
      args["sourceSnapshotId"] = snapshot;
    } else if (!range.is_null()) {
      throw ActionError("A range requires an owner-selected snapshotId");
    }
    // Holds for candles given directly and for those from a snapshot, so an exact range that
    // selects a single candle ends here.
    if (!args["candles"].is_array() || args["candles"].size() < 2) {
      throw ActionError("A real completed candle snapshot is required");
    }
    if (args["range"].is_null()) args.erase("range");
    for (const auto& [name, fallback_value] : backtest_defaults()) {
      const auto it = args.find(name);
      if (it == args.end()) continue;
      // A setting given at its default and one left out then have the same digest. Names for which
      // kept_at_default is true keep an explicit default, but a null is dropped for them too.
      if (it->is_null() || (!kept_at_default(name) && *it == fallback_value)) args.erase(it);
    }
    if (fallback.active) args["downloadFallback"] = true;
  }
  if ((backtest || chart) && args["streamContextRefs"].empty()) args.erase("streamContextRefs");

  // The policy sees the arguments after inheritance and clean-up, so it judges what would really
  // run.
  if (session.action_policy && !session.action_policy(tool, args)) {
    throw ActionError("Action outside this approved continuation");
  }
  const std::string arguments_sha = digest(args);
  // Written before the gate decides, so the request is on record even if it then waits for
  // permission or fails. Only the digest of the arguments is stored.
  audit(session_id, "tool.requested", Json{{"tool", tool}, {"argumentsSha256", arguments_sha}});
  return run_gate(session, tool, std::move(args), arguments_sha);
}

// Tools that change nothing run at once. A change runs without asking only if the session has
// workspace access and the workspace holds a grant. The grant is read from the database on each
// such call, so a withdrawal counts from the next one.
Json ActionService::run_gate(Session& session, const std::string& tool, Json arguments, const std::string& digest_hex) {
  if (!is_mutation(tool)) return execute(session.id, tool, arguments);
  if (session.workspace_access && workspace_trusted(session)) {
    audit(session.id, "tool.workspace_authorized", Json{{"tool", tool}, {"argumentsSha256", digest_hex}});
    return execute(session.id, tool, arguments);
  }
  return register_permission(session, tool, std::move(arguments));
}

Json ActionService::register_permission(const Session& session, const std::string& tool, Json arguments) {
  const double now = clock_->monotonic();
  // Old records are cleared only when the list is full, from the front and just until one place is
  // free. Until then, decided permissions stay readable.
  if (pending.size() >= MAX_PERMISSIONS) {
    for (auto it = pending.begin(); it != pending.end() && pending.size() >= MAX_PERMISSIONS;) {
      const bool expired = it->expires <= now;
      if (it->status != "pending" || expired) {
        // Decided permissions have already reported to the workflow. Only one that expired
        // unanswered still owes its step an ending.
        if (it->status == "pending" && it->workflow_step) {
          workflows_->failed(it->session_id, *it->workflow_step, PERMISSION_EXPIRED_STEP);
        }
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (pending.size() >= MAX_PERMISSIONS) {
    throw ActionError("Too many pending permissions; resolve an existing request before asking again");
  }
  Permission record;
  record.id = random_uuid_hex();
  record.session_id = session.id;
  record.tool = tool;
  // The complete arguments are kept, so approval later runs exactly what was asked for, whatever
  // the chart shows by then.
  record.arguments = std::move(arguments);
  record.expires = now + PERMISSION_SECONDS;
  // Copied before the record is moved into the list, since the audit row and the answer still need
  // it.
  const std::string id = record.id;
  pending.push_back(std::move(record));
  audit(session.id, "permission.requested", Json{{"id", id}, {"tool", tool}});
  return Json{{"status", "permission_required"}, {"requestId", id}};
}

Json ActionService::approve(const std::string& session_id, const std::string& owner, const std::string& permission_id,
                            bool allow) {
  std::lock_guard guard(lock_);
  Session& session = require(session_id, owner, std::nullopt);
  Permission* record = find_permission(permission_id);
  if (record == nullptr || record->session_id != session_id) throw ActionError("Permission unavailable");
  // A second decision changes nothing and runs nothing. It returns the state that the first one
  // left.
  if (record->status != "pending") return record->owner_view();
  if (clock_->monotonic() >= record->expires) {
    record->status = "expired";
    if (record->workflow_step) workflows_->failed(session_id, *record->workflow_step, PERMISSION_EXPIRED_STEP);
    throw ActionError("Permission expired; request again");
  }
  record->status = allow ? "approved" : "denied";
  // The tool, step and arguments are copied because execution can change the permission list,
  // after which record may no longer be valid.
  const std::string tool = record->tool;
  const std::optional<WorkflowRef> step = record->workflow_step;
  audit(session_id, "permission." + record->status, Json{{"id", permission_id}, {"tool", tool}});
  if (!allow) {
    if (step) workflows_->cancelled(session_id, *step, "Owner declined this operation.");
    return record->owner_view();
  }
  if (step) session.workflow_dispatch = step;
  const Json arguments = record->arguments;
  std::optional<Json> result;
  std::optional<std::string> failure;
  try {
    if (step) {
      // The workflow may have moved on while the request waited, so it is asked again. Thrown
      // inside the try, a refusal is recorded like any other failure.
      if (std::optional<std::string> refusal = workflows_->refusal(session_id, *step)) throw ActionError(*refusal);
    }
    result = execute(session_id, tool, arguments);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Execution may have changed the registries: find the record again.
  record = find_permission(permission_id);
  if (record != nullptr) {
    if (result) {
      record->result = *result;
    } else {
      record->status = "failed";
      record->error = failure;
    }
  }
  // The workflow learns the outcome even when the permission record has gone, for example because
  // the tool closed the session.
  if (step) {
    if (result) {
      workflows_->accepted(session_id, *step, tool, *result);
    } else {
      workflows_->failed(session_id, *step, *failure);
    }
  }
  const auto it = sessions.find(session_id);
  if (it != sessions.end()) it->second.workflow_dispatch.reset();
  // Comes after the workflow has been told and the dispatch cleared, so a lost record leaves
  // neither of them open.
  if (record == nullptr) throw ActionError("Permission unavailable");
  return record->owner_view();
}

bool ActionService::workspace_trusted(const Session& session) {
  // Only a grant for scope 1 counts, the same number that set_workspace_trust writes and audits.
  SQLite::Statement q(db_.connection(), "SELECT 1 FROM workspace_grants WHERE workspace = ? AND scope = 1");
  q.bind(1, session.workspace);
  return q.executeStep();
}

// Only the owner can change the grant, as no capability is passed to require. The grant belongs to
// the workspace key, so it covers the owner's other sessions there and outlives this one.
bool ActionService::set_workspace_trust(const std::string& session_id, const std::string& owner, bool allow) {
  std::lock_guard guard(lock_);
  Session& session = require(session_id, owner, std::nullopt);
  // The matching commit is the one inside audit below, which has to stay after the change to the
  // grants.
  db_.begin_write();
  if (allow) {
    SQLite::Statement q(db_.connection(),
                        "INSERT OR REPLACE INTO workspace_grants (workspace, scope, granted) VALUES (?, 1, ?)");
    q.bind(1, session.workspace);
    q.bind(2, clock_->wall());
    q.exec();
  } else {
    // Withdrawing removes the workspace's grants of any scope, not just scope 1.
    SQLite::Statement q(db_.connection(), "DELETE FROM workspace_grants WHERE workspace = ?");
    q.bind(1, session.workspace);
    q.exec();
  }
  audit(session_id, allow ? "workspace.access_granted" : "workspace.access_revoked", Json{{"scopeVersion", 1}});
  // The answer is read back from the table, so it reports what is stored and not what was asked
  // for.
  return workspace_trusted(session);
}

}  // namespace vexlo::agent
