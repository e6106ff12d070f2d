/*
 * Records what a strategy run saw at each bar and packs it into a receipt of compressed,
 * base64-encoded JSON with digests. Conditions wait per bar until that bar's sample collects them
 * into a row, while events gather in one capped list; finish then checks that the rows cover the
 * run, writes the text, and compresses and hashes it. Compression can run on a second thread while
 * the text is still being produced. A failure found in the constructor is kept in error_, which
 * turns the recording calls into no-ops and makes finish return an "unavailable" receipt. Going
 * over a budget or failing to pack likewise ends in such a receipt instead of an exception.
 */
#include "worker/capture/decision_capture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <zlib.h>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/json_stream.h"
#include "common/sha256.h"
#include "foundation/server/base64.h"
#include "oxle/compile_manifest.h"
#include "oxle/core/budget.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/tracing/executed_conditions.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {
namespace {

using oxle::Value;

constexpr std::string_view REQUIRES_V2 =
    "Decision inspection requires V2; legacy values are not presented as causal decisions.";
constexpr std::string_view TOO_LARGE = "Inspection supports at most 32 rules and 100,000 bars; the financial run is retained.";
constexpr std::string_view CELL_BUDGET = "Inspection cell budget exceeded; use a shorter range to record decision detail.";
constexpr std::string_view NO_MANIFEST = "Decision inspection is unavailable in this build.";
constexpr std::string_view INCOMPLETE =
    "Complete decision observations were not recorded; no account reconstruction was substituted.";
constexpr std::string_view RAW_BUDGET = "Inspection exceeds its 16 MiB raw budget; financial results are retained.";
constexpr std::string_view PACKED_BUDGET =
    "Inspection exceeds its 4 MiB compressed budget; financial results are retained.";
constexpr std::string_view TRACE_OMITTED =
    "Executed-condition trace exceeded the recording byte budget; ordinary recorded decisions and financial results "
    "are retained.";
// The three cells are the triple that condition() stores for a rule: value, truth and edge.
constexpr std::int64_t CELLS_PER_RULE = 3;
constexpr std::int64_t CELLS_PER_BAR = 5;
// zlib's default level, spelled out: the packed bytes are part of the receipt.
constexpr int COMPRESSION_LEVEL = 6;
// The only members event() keeps. A record member not listed here is dropped without notice, so a
// new one has to be added here as well as at its source.
constexpr std::string_view EVENT_KEYS[] = {
    "kind",     "barIndex", "time",   "ruleId", "signalIndex", "action",          "side",
    "quantity", "price",    "reason", "status", "fee",         "grossPnl",        "entryIndex",
    "entryTime", "requestedBudget", "admittedQuantity", "admittedNotional"};

// Counts the bytes that do not continue a UTF-8 sequence: a two-byte letter C3 A9 counts once,
// because A9 masks to 80 and is skipped.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returns a reference into the object, or to one shared null when the key is absent or the value
// is no object, so lookups can be nested without checks. The object must outlive the reference.
const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

Json trace_omission() {
  return Json{{"schemaVersion", 1}, {"status", "unavailable"}, {"reason", TRACE_OMITTED}};
}

// Shared by compact(), write_payload() and the trace's snapshot, because their texts are spliced
// together and have to follow the same escaping.
const JsonWriteOptions ASCII{.ensure_ascii = true};

std::string compact(const Json& value) { return write_json(value, ASCII); }

// Appends until the text would pass `room` bytes, then gives up the write: a
// trace that cannot fit the payload is not written out whole only to be dropped.
struct BoundedSink final : TextSink {
  struct Full {};
  std::string& text;
  std::size_t room;
  TextSink* also = nullptr;  // handed each write that fits
  BoundedSink(std::string& out, std::size_t limit) : text(out), room(limit) {}
  void write(std::string_view bytes) override {
    // Compared by subtraction, which cannot wrap as long as the text starts within its room: no
    // write is let past it. The throw comes before the append, so neither the text nor the second
    // sink gets a part of the refused write.
    if (bytes.size() > room - text.size()) throw Full{};
    text.append(bytes);
    if (also) also->write(bytes);
  }
};

std::string deflate_text(const std::string& text) {
  // compressBound gives the worst case, so the buffer cannot run short; compress2 then sets size
  // to the bytes really written.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), COMPRESSION_LEVEL) != Z_OK) {
    throw std::runtime_error("Inspection payload compression failed.");
  }
  out.resize(size);
  return out;
}

}  // namespace

// deflate_text of a text handed over in pieces while it is being written, on
// a thread of its own: zlib's stream does not depend on how its input is cut,
// so the bytes are deflate_text's. A mark keeps the stream's state at that
// point; a rewind returns to it, forgetting what came after (a trace that
// turned out not to fit).
class StreamedDeflate {
 public:
  // Throws std::system_error where no thread can be had.
  StreamedDeflate() : thread_([this] { run(); }) {}
  // Steps still queued are dropped; only the one in progress is completed before the join. After
  // finish() the thread has already left its loop and the join returns at once.
  ~StreamedDeflate() {
    {
      const std::lock_guard guard(lock_);
      abandoned_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  // The thread holds this object's address, so the object can be neither copied nor moved.
  StreamedDeflate(const StreamedDeflate&) = delete;
  StreamedDeflate& operator=(const StreamedDeflate&) = delete;

  void feed(std::string_view bytes) {
    // The piece is copied because the caller's text may be reallocated as it grows while the
    // thread is still reading.
    if (!bytes.empty()) post({Op::Feed, std::string(bytes)});
  }
  void mark() { post({Op::Mark, {}}); }
  // Pieces fed since the mark and not yet taken are dropped unpacked: a trace
  // given up may be megabytes.
  void rewind() {
    {
      // Needs a mark that has not been rewound; without one, earlier input would be dropped too.
      // With Mark, Feed, Feed still queued, all three are removed and the stream never notices. If
      // the thread has already taken the mark, only the waiting feeds go and a Rewind is queued.
      const std::lock_guard guard(lock_);
      while (!steps_.empty() && steps_.back().op == Op::Feed) steps_.pop_back();
      if (!steps_.empty() && steps_.back().op == Op::Mark) {
        steps_.pop_back();  // not reached yet: nothing to return from
        return;
      }
      // Queued and not carried out here, since the thread may be in the middle of a piece and is
      // the only one to touch the streams.
      steps_.push_back({Op::Rewind, {}});
    }
    ready_.notify_one();
  }
  // The packed bytes of everything fed; raises deflate_text's failure.
  std::string finish() {
    // To be called once: the result is moved out and the thread ends after this step.
    post({Op::Finish, {}});
    std::unique_lock guard(lock_);
    done_.wait(guard, [this] { return finished_; });
    if (failed_) throw std::runtime_error("Inspection payload compression failed.");
    return std::move(out_);
  }

 private:
  enum class Op { Feed, Mark, Rewind, Finish };
  struct Step {
    Op op;
    std::string bytes;
  };
  // One zlib state with its place in out_. It lives behind a pointer because zlib's internal state
  // refers back to its z_stream, so the struct must not change address once it is initialised. The
  // open flag keeps deflateEnd away from a state that was never set up.
  struct Stream {
    z_stream z{};
    bool open = false;
    std::size_t used = 0;  // bytes of out_ written when this state was current
    ~Stream() {
      if (open) deflateEnd(&z);
    }
  };

  void post(Step step) {
    {
      const std::lock_guard guard(lock_);
      steps_.push_back(std::move(step));
    }
    ready_.notify_one();
  }

  // Deflates the stream's pending input with `flush`; false on a zlib failure.
  bool drive(Stream& s, int flush) {
    constexpr std::size_t ROOM = 1 << 18;
    while (true) {
      // Grows the buffer once less than half of ROOM is free: with 262144 bytes, of which 140000
      // are used, 122144 remain, so it is resized to 402144. A resize may move the buffer, which
      // is why next_out is set anew in each round.
      if (out_.size() - s.used < ROOM / 2) out_.resize(s.used + ROOM);
      s.z.next_out = reinterpret_cast<Bytef*>(out_.data() + s.used);
      s.z.avail_out = static_cast<uInt>(out_.size() - s.used);
      const int rc = deflate(&s.z, flush);
      s.used = out_.size() - s.z.avail_out;
      if (rc == Z_STREAM_END) return true;
      // Z_BUF_ERROR only says that no progress was possible in this call, so the loop goes on with
      // more room.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // Without a flush the work is done once the input is consumed; zlib may hold back output
      // until a later call. With Z_FINISH only Z_STREAM_END ends the loop successfully.
      if (flush == Z_NO_FLUSH && s.z.avail_in == 0) return true;
    }
  }

  bool apply(Step& step) {
    switch (step.op) {
      case Op::Feed:
        // The stream points straight into the step's bytes, which works because drive returns true
        // only after all of them are consumed.
        stream_->z.next_in = reinterpret_cast<Bytef*>(step.bytes.data());
        stream_->z.avail_in = static_cast<uInt>(step.bytes.size());
        return drive(*stream_, Z_NO_FLUSH);
      case Op::Mark:
        saved_ = std::make_unique<Stream>();
        // Copies the whole compressor state, window and pending output included. The bytes already
        // in out_ need no copy, since remembering how many there were is enough.
        if (deflateCopy(&saved_->z, &stream_->z) != Z_OK) return false;
        saved_->open = true;
        saved_->used = stream_->used;
        return true;
      case Op::Rewind:
        if (!saved_) return false;
        // Brings back the marked state together with its used count, so later output overwrites
        // what the abandoned input had produced. The mark is spent: another rewind needs a new
        // one.
        stream_ = std::move(saved_);
        return true;
      case Op::Finish:
        if (!drive(*stream_, Z_FINISH)) return false;
        // Cuts off the spare room and any leftovers of a rewound stretch beyond the last valid
        // byte.
        out_.resize(stream_->used);
        return true;
    }
    return false;
  }

  void run() {
    stream_ = std::make_unique<Stream>();
    bool ok = deflateInit(&stream_->z, COMPRESSION_LEVEL) == Z_OK;
    stream_->open = ok;
    while (true) {
      Step step;
      {
        // The lock is held only to take one step out, so the writer can keep queueing while that
        // piece is being compressed.
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return abandoned_ || !steps_.empty(); });
        if (abandoned_) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      // After a failure the remaining steps are still taken but not applied, so Finish is reached
      // and finish() does not wait forever.
      ok = ok && apply(step);
      if (step.op == Op::Finish) {
        {
          const std::lock_guard guard(lock_);
          failed_ = !ok;
          finished_ = true;
        }
        done_.notify_all();
        return;
      }
    }
  }

  // Guards the queue and the three flags. The streams belong to the thread alone, and so does out_
  // until finished_ is set, after which finish() takes it.
  std::mutex lock_;
  std::condition_variable ready_, done_;
  std::deque<Step> steps_;
  bool abandoned_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::string out_;
  std::unique_ptr<Stream> stream_, saved_;
  std::thread thread_;  // last: it starts once the rest is in place
};

namespace {

// Appends to a text and hands it on in pieces, holding back its last `hold`
// bytes (a tail that may still be replaced).
struct FeedingSink final : TextSink {
  static constexpr std::size_t PIECE = 1 << 18;
  std::string& text;
  StreamedDeflate& deflating;
  std::size_t hold;
  std::size_t fed = 0;
  FeedingSink(std::string& out, StreamedDeflate& d, std::size_t held) : text(out), deflating(d), hold(held) {}
  void write(std::string_view bytes) override {
    text.append(bytes);
    // Waits for a full piece beyond the held tail, so the queue gets few large steps. With a hold
    // of 100 and nothing fed, the first hand-over comes at 262244 bytes and passes on 262144.
    if (text.size() >= fed + hold + PIECE) feed_to(text.size() - hold);
  }
  // The end must not lie before fed. Feeding up to the text's size also releases the held tail.
  void feed_to(std::size_t end) {
    deflating.feed(std::string_view(text).substr(fed, end - fed));
    fed = end;
  }
};

// Hands a trace's text on as it is written, in pieces.
struct PieceSink final : TextSink {
  StreamedDeflate& deflating;
  std::string piece;
  explicit PieceSink(StreamedDeflate& d) : deflating(d) {}
  void write(std::string_view bytes) override {
    piece.append(bytes);
    if (piece.size() >= FeedingSink::PIECE) flush();
  }
  // Has to be called after the last write, or a tail shorter than PIECE never reaches the
  // compressor. After a rewind the unsent tail is simply dropped along with the sink.
  void flush() {
    deflating.feed(piece);
    piece.clear();
  }
};

// When digest_failure is set, digest is empty and the packed bytes are still usable.
struct PackedText {
  std::string packed;
  std::string digest;
  std::exception_ptr digest_failure;
};

// digest() of the body with `streamed` in place of its conditionTrace member.
std::string payload_digest(const Json& body, const oxle::ExecutedConditionTrace* streamed) {
  // With a streamed trace the body must still carry a conditionTrace member: its value is ignored,
  // but its key decides that the trace is written and where. Without the key the trace would be
  // missing from the digest.
  if (!streamed) return digest(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The canonical form orders members by key, so the pieces written here have to follow the same
  // order to hash like one canonical text.
  std::sort(keys.begin(), keys.end());
  struct HashSink final : TextSink {
    Sha256 hash;
    void write(std::string_view bytes) override { hash.update(bytes); }
  } sink;
  sink.write("{");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) sink.write(",");
    write_canonical_json(Json(keys[i]), CanonicalForm::Digest, sink);
    sink.write(":");
    if (keys[i] == "conditionTrace") {
      streamed->write_canonical_snapshot(sink, CanonicalForm::Digest);
    } else {
      write_canonical_json(body[keys[i]], CanonicalForm::Digest, sink);
    }
  }
  sink.write("}");
  return sink.hash.finish_hex();
}

// deflate_text of the body's text, and the body's digest written meanwhile
// on this thread; a failed packing is raised here, a failed digest is kept
// for where the digest is read.
PackedText pack_beside_digest(const std::string& text, const Json& body,
                              const oxle::ExecutedConditionTrace* streamed, StreamedDeflate* deflating = nullptr) {
  if (deflating) {
    // Fed the whole text already, and packing it meanwhile.
    PackedText out;
    try {
      out.digest = payload_digest(body, streamed);
    } catch (...) {
      out.digest_failure = std::current_exception();
    }
    // Called after the digest attempt, so a packing failure is thrown from here and takes
    // precedence over a kept digest failure.
    out.packed = deflating->finish();
    return out;
  }
  std::future<std::string> packing;
  try {
    // The task refers to the caller's text, which must stay alive and unchanged until the future
    // is done. A future from std::async waits in its destructor, so this holds even when an
    // exception leaves the function.
    packing = std::async(std::launch::async, [&text] { return deflate_text(text); });
  } catch (const std::system_error&) {
    // No thread to spare: packed in turn, first.
    packing = std::async(std::launch::deferred, [&text] { return deflate_text(text); });
    // Runs the deferred task on this thread now; if it throws, the exception stays in the future
    // until get().
    packing.wait();
  }
  PackedText out;
  try {
    out.digest = payload_digest(body, streamed);
  } catch (...) {
    out.digest_failure = std::current_exception();
  }
  out.packed = packing.get();
  return out;
}

// The untagged quantity of one side in the runtime state's position metrics.
Json side_quantity(const Value& runtime, std::string_view side) {
  // Follows position_metrics, the side, the untagged entry and qty; a step that is missing or no
  // map gives null, not zero.
  if (!runtime.is_map()) return nullptr;
  const Value* metrics = runtime.as_map().find("position_metrics");
  if (!metrics || !metrics->is_map()) return nullptr;
  const Value* by_tag = metrics->as_map().find(side);
  if (!by_tag || !by_tag->is_map()) return nullptr;
  const Value* untagged = by_tag->as_map().find(oxle::UNTAGGED_POSITION_KEY);
  if (!untagged || !untagged->is_map()) return nullptr;
  const Value* qty = untagged->as_map().find("qty");
  return qty ? admitted_scalar(*qty) : Json(nullptr);
}

}  // namespace

// Null stands both for a real null and for a value that is not admitted: a non-finite number, a
// container, or text over INSPECTION_MAX_TEXT code points, which is dropped whole and not cut.
// sample() compares with the raw value to tell the two apart.
Json admitted_scalar(const Value& value) {
  if (value.is_null()) return nullptr;
  if (value.is_bool()) return value.as_bool();
  if (const auto* i = value.if_int()) return *i;
  if (const auto* d = value.if_double()) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
  if (value.is_text() && code_points(value.as_text()) <= INSPECTION_MAX_TEXT) return value.as_text();
  return nullptr;
}

// The same rules for values that are already JSON; arrays and objects become null.
Json admitted_scalar(const Json& value) {
  if (value.is_null() || value.is_boolean() || value.is_number_integer()) return value;
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  if (value.is_string() && code_points(value.get_ref<const std::string&>()) <= INSPECTION_MAX_TEXT) return value;
  return nullptr;
}

SourceMetadata source_metadata(const oxle::OxleProgram& program, const Json& manifest) {
  std::unordered_map<std::string, const Json*> by_path;
  const Json& nodes = member(manifest, "nodes");
  if (nodes.is_array()) {
    for (const Json& node : nodes) {
      const Json& path = member(node, "path");
      // emplace keeps the first node of a path. The map holds pointers into the manifest, which is
      // why origins are copied out before returning.
      if (path.is_string()) by_path.emplace(path.get<std::string>(), &node);
    }
  }
  auto origin_at = [&](const std::string& path) -> Json {
    const auto it = by_path.find(path);
    return it == by_path.end() ? Json(nullptr) : member(*it->second, "origin");
  };
  // Ordered by first appearance; a later record of a name replaces the earlier one.
  std::vector<std::string> order;
  std::unordered_map<std::string, Json> records;
  auto put = [&](const std::string& name, std::string_view kind, Json origin) {
    // A name defined twice keeps its first place but takes the later record: one in both keeps and
    // derive stands where keeps put it, with derive's kind and origin.
    if (!records.count(name)) order.push_back(name);
    records[name] = Json{{"name", name}, {"kind", kind}, {"origin", std::move(origin)}};
  };
  for (const auto& [section, list] : {std::pair{"keeps", &program.keeps}, std::pair{"derive", &program.derive}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& assignment = (*list)[i];
      // Paths are built from the section and the position in it, so the third derive assignment is
      // looked up as "derive/2". An unknown path gives a null origin.
      const Json origin = origin_at(std::string(section) + "/" + std::to_string(i));
      for (const auto& name : assignment.names) put(name, assignment.bool_series ? "condition" : "value", origin);
    }
  }
  for (std::size_t i = 0; i < program.signals.size(); ++i) {
    put(program.signals[i].first, "condition", origin_at("signals/" + std::to_string(i)));
  }
  SourceMetadata out;
  const Json dependencies = oxle::condition_dependencies(manifest);
  for (std::size_t i = 0; i < program.execute.size(); ++i) {
    const std::string id = std::to_string(i);
    const Json& deps = member(dependencies, id);
    out.rules.push_back(Json{{"ruleId", static_cast<std::int64_t>(i)},
                             {"action", program.execute[i].action},
                             {"side", program.execute[i].side},
                             {"origin", origin_at("execute/" + id)},
                             {"conditionDependencies", deps}});
  }
  // Context names come last and only when the program defines no variable of that name. The order
  // matters, because the constructor keeps variables from the front and context names are the
  // first to be left out when space is short.
  for (const Json& rule : out.rules) {
    const Json& deps = member(member(rule, "conditionDependencies"), "dependencies");
    if (!deps.is_array()) continue;
    for (const Json& dep : deps) {
      const Json& name = member(dep, "name");
      if (member(dep, "kind") != Json("context") || !name.is_string()) continue;
      if (!records.count(name.get<std::string>())) put(name.get<std::string>(), "context", member(dep, "origin"));
    }
  }
  for (const auto& name : order) out.variables.push_back(std::move(records[name]));
  const Json& sources = member(manifest, "sources");
  if (sources.is_array()) out.sources = sources;
  return out;
}

// Standard exceptions are caught and kept as text in error_, so an unsupported program does not
// stop the run. Members filled before the failure stay as they are, which is why the other methods
// look at error_ first.
InspectionCapture::InspectionCapture(const oxle::OxleProgram& program, std::string_view source, std::int64_t n,
                                     InspectionOptions options)
    : config_(std::move(options.config)),
      finalize_(options.finalize),
      recorded_(options.recorded),
      condition_trace_(std::move(options.condition_trace)),
      n_(n) {
  try {
    for (const auto& [name, value] : options.inputs) inputs_[name] = oxle::value_to_json(value);
    if (program.version != "2") throw InvalidInputError(std::string(REQUIRES_V2));
    if (program.execute.size() > INSPECTION_MAX_RULES || n > INSPECTION_MAX_BARS) {
      throw InvalidInputError(std::string(TOO_LARGE));
    }
    if (!options.manifest) throw InvalidInputError(std::string(NO_MANIFEST));
    // A library set that is empty or no object is handed on as null, the value for which
    // compiled_manifest compiles without libraries.
    const Json libraries = options.libraries.is_object() && !options.libraries.empty() ? options.libraries : Json();
    metadata_ = source_metadata(program, options.manifest(source, libraries));
    const std::int64_t rules = static_cast<std::int64_t>(program.execute.size());
    // Cells left per bar for variables once rules and fixed columns are paid for. If the division
    // gives 20 and there are 4 rules, 20 - 12 - 5 leaves 3 variables. The max with 1 avoids
    // dividing by zero for a run without bars.
    capacity_ = std::min(INSPECTION_MAX_VARIABLES,
                         INSPECTION_MAX_CELLS / std::max<std::int64_t>(1, n) - CELLS_PER_RULE * rules - CELLS_PER_BAR);
    // Zero is accepted: rules and account are then recorded without any variable. Below zero not
    // even those fit.
    if (capacity_ < 0) throw InvalidInputError(std::string(CELL_BUDGET));
    const auto total = static_cast<std::int64_t>(metadata_.variables.size());
    for (std::int64_t k = 0; k < std::min(capacity_, total); ++k) {
      // variables_ and names_ are filled together, so position k means the same variable in both,
      // in each row's values and in the mask bits.
      variables_.push_back(metadata_.variables[static_cast<std::size_t>(k)]);
      names_.push_back(variables_.back()["name"].get<std::string>());
    }
    omitted_variables_ = std::max<std::int64_t>(0, total - capacity_);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

std::optional<std::string_view> InspectionCapture::error() const {
  if (error_) return std::string_view(*error_);
  return std::nullopt;
}

// Has to come before the bar's sample(), which collects what is pending for that index. A second
// call for the same rule and bar replaces the first triple.
void InspectionCapture::condition(std::int64_t index, std::int64_t rule_id, const Value& value, bool truth,
                                  bool edge) {
  if (error_) return;
  Json& pending = pending_[index];
  if (!pending.is_object()) pending = Json::object();
  pending[std::to_string(rule_id)] = Json::array({admitted_scalar(value), truth, edge});
}

void InspectionCapture::sample(std::int64_t index, oxle::EvalContext& ctx, double cash, double equity) {
  if (error_) return;
  Row row;
  row.values.reserve(names_.size());
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const oxle::Column* column = ctx.series ? ctx.series->find(names_[k]) : nullptr;
    const bool present = column && index >= 0 && static_cast<std::size_t>(index) < column->size();
    const Value raw = present ? column->at(index) : Value();
    Json admitted = admitted_scalar(raw);
    // Sets bit k when the null stored for names_[k] does not mean a real null: the column is
    // missing or too short, or the value was not admitted. If variable 0 has no column and
    // variable 2 holds overlong text, the mask is 1 + 4 = 5. The number of names must therefore
    // fit the bits of the integer.
    if (!present || (!raw.is_null() && admitted.is_null())) row.unknown |= std::int64_t{1} << k;
    row.values.push_back(std::move(admitted));
  }
  row.cash = cash;
  row.equity = equity;
  row.long_qty = side_quantity(ctx.runtime_state, "long");
  row.short_qty = side_quantity(ctx.runtime_state, "short");
  // Moved out and erased, so pending_ holds only bars not yet sampled. A bar without conditions
  // keeps its default rules, and payload() writes null for each rule there.
  if (auto it = pending_.find(index); it != pending_.end()) {
    row.rules = std::move(it->second);
    pending_.erase(it);
  }
  // Sampling a bar again replaces its row, conditions included.
  rows_.insert_or_assign(index, std::move(row));
}

void InspectionCapture::event(const Json& record) {
  if (error_) return;
  // Events past the cap are only counted; the earliest ones are kept.
  if (events_.size() >= INSPECTION_MAX_EVENTS) {
    ++omitted_events_;
    return;
  }
  Json kept = Json::object();
  if (record.is_object()) {
    for (const auto& [key, value] : record.items()) {
      if (std::find(std::begin(EVENT_KEYS), std::end(EVENT_KEYS), key) != std::end(EVENT_KEYS)) {
        // Filtered by value as well as by key: a nested list or object under a permitted key is
        // stored as null.
        kept[key] = admitted_scalar(value);
      }
    }
  }
  events_.push_back(std::move(kept));
}

void InspectionCapture::admission(std::int64_t index, const oxle::OxleOrderEvent& order, std::string_view status,
                                  std::string_view reason) {
  // Goes through event() so the cap and filters apply here too; each of these keys is listed in
  // EVENT_KEYS.
  event(Json{{"kind", "entry-decision"},
             {"barIndex", index},
             {"ruleId", order.rule_id},
             {"signalIndex", order.index},
             {"side", order.side},
             {"status", status},
             {"reason", reason}});
}

// Every per-bar list is filled in one walk over the recorded bars, each list
// sized once: a long run records tens of lists of as many bars.
Json InspectionCapture::payload(const Json& rows) const {
  // Reserves on the underlying array, so filling a list does not reallocate.
  const auto list_of = [](std::size_t size) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(size);
    return list;
  };
  Json times = list_of(rows.size());
  for (const Json& row : rows) times.push_back(member(row, "time"));
  const std::size_t bars = rows_.size();
  std::vector<Json> columns(names_.size());
  for (Json& column : columns) column = list_of(bars);
  Json masks = list_of(bars), cash = list_of(bars), equity = list_of(bars), long_qty = list_of(bars),
       short_qty = list_of(bars);
  std::vector<std::string> ids;
  std::vector<Json> per_rule;
  for (const Json& rule : metadata_.rules) {
    ids.push_back(std::to_string(rule["ruleId"].get<std::int64_t>()));
    per_rule.push_back(list_of(bars));
  }
  // rows_ runs in index order, so once finish() has found the bars complete, position i in each
  // list belongs to bar i.
  for (const auto& [index, row] : rows_) {
    for (std::size_t k = 0; k < columns.size(); ++k) columns[k].push_back(row.values[k]);
    masks.push_back(row.unknown);
    cash.push_back(row.cash);
    equity.push_back(row.equity);
    long_qty.push_back(row.long_qty);
    short_qty.push_back(row.short_qty);
    for (std::size_t r = 0; r < ids.size(); ++r) {
      const Json& triple = member(row.rules, ids[r]);
      // A rule that recorded nothing at this bar still gets a null, which keeps the lists equally
      // long.
      per_rule[r].push_back(triple.is_array() ? triple : Json(nullptr));
    }
  }
  Json named = Json::object();
  for (std::size_t k = 0; k < names_.size(); ++k) named[names_[k]] = std::move(columns[k]);
  Json conditions = Json::object();
  for (std::size_t r = 0; r < ids.size(); ++r) conditions[ids[r]] = std::move(per_rule[r]);
  // Members and their order have to match write_payload(): the packed text may come from there
  // while the digest is taken from this tree, and a change to one alone would make them describe
  // different content.
  Json out = Json::object();
  out["times"] = std::move(times);
  out["variables"] = variables_;
  out["sources"] = metadata_.sources;
  out["rules"] = metadata_.rules;
  out["inputs"] = inputs_;
  out["config"] = config_;
  out["executionOptions"] = Json{{"finalize", finalize_}, {"recorded", recorded_}};
  out["omittedVariables"] = omitted_variables_;
  out["omittedEvents"] = omitted_events_;
  out["events"] = events_;
  out["columns"] = std::move(named);
  out["unknownScalarMasks"] = std::move(masks);
  out["account"] = Json{{"cash", std::move(cash)}, {"equity", std::move(equity)}, {"longQty", std::move(long_qty)},
                        {"shortQty", std::move(short_qty)}};
  out["conditions"] = std::move(conditions);
  return out;
}

// What write_json(payload(rows) with `trace` as its conditionTrace, or
// without one for null) writes, member for member, without the tree: the
// packing can start on the text while the tree for the digest is built.
void InspectionCapture::write_payload(TextSink& sink, const Json& rows, const Json& trace) const {
  JsonStream out(sink, ASCII);
  out.begin_object();
  out.key("times");
  out.begin_array();
  for (const Json& row : rows) out.value(member(row, "time"));
  out.end_array();
  out.key("variables");
  out.value(variables_);
  out.key("sources");
  out.value(metadata_.sources);
  out.key("rules");
  out.value(metadata_.rules);
  out.key("inputs");
  out.value(inputs_);
  out.key("config");
  out.value(config_);
  out.key("executionOptions");
  out.begin_object();
  out.key("finalize");
  out.boolean(finalize_);
  out.key("recorded");
  out.boolean(recorded_);
  out.end_object();
  out.key("omittedVariables");
  out.integer(omitted_variables_);
  out.key("omittedEvents");
  out.integer(omitted_events_);
  out.key("events");
  out.value(events_);
  out.key("columns");
  out.begin_object();
  for (std::size_t k = 0; k < names_.size(); ++k) {
    out.key(names_[k]);
    out.begin_array();
    for (const auto& [index, row] : rows_) out.value(row.values[k]);
    out.end_array();
  }
  out.end_object();
  out.key("unknownScalarMasks");
  out.begin_array();
  for (const auto& [index, row] : rows_) out.integer(row.unknown);
  out.end_array();
  out.key("account");
  out.begin_object();
  for (const auto& [name, field] : {std::pair{"cash", &Row::cash}, std::pair{"equity", &Row::equity},
                                    std::pair{"longQty", &Row::long_qty}, std::pair{"shortQty", &Row::short_qty}}) {
    out.key(name);
    out.begin_array();
    for (const auto& [index, row] : rows_) out.value(row.*field);
    out.end_array();
  }
  out.end_object();
  out.key("conditions");
  out.begin_object();
  for (const Json& rule : metadata_.rules) {
    const std::string id = std::to_string(rule["ruleId"].get<std::int64_t>());
    out.key(id);
    out.begin_array();
    for (const auto& [index, row] : rows_) {
      const Json& triple = member(row.rules, id);
      if (triple.is_array()) {
        out.value(triple);
      } else {
        out.null();
      }
    }
    out.end_array();
  }
  out.end_object();
  // Must remain the last member, because payload_text() looks for the trace's placeholder directly
  // before the closing brace.
  if (!trace.is_null()) {
    out.key("conditionTrace");
    out.value(trace);
  }
  out.end_object();
  out.finish();
}

// The payload's text with its executed-condition trace last, or that trace's
// omission record where the text would pass the raw budget. The thread's
// active trace is written as text row by row, never as a tree: a long run's
// trace is a hundred thousand events, mostly given up.
PayloadText InspectionCapture::payload_text(Json& body, const Json& rows, StreamedDeflate* deflating) const {
  PayloadText out;
  // With a compressor the tree is left for later, so packing can begin on the text first. A null
  // body is also how built() below knows that it still has work to do.
  if (!deflating) body = payload(rows);
  if (condition_trace_) {
    // finish() passes no compressor when this callback is set, so the body has already been built
    // here.
    std::optional<Json> snapshot = condition_trace_();
    if (!snapshot) {
      out.text = compact(body);
      return out;
    }
    body["conditionTrace"] = std::move(*snapshot);
    out.text = compact(body);
    out.kept = true;
    // Only the trace is given up. If the text is still too long with the omission record, finish()
    // rejects it.
    if (out.text.size() > INSPECTION_MAX_RAW) {
      body["conditionTrace"] = trace_omission();
      out.text = compact(body);
      out.kept = false;
    }
    return out;
  }
  const auto* trace = dynamic_cast<const oxle::ExecutedConditionTrace*>(oxle::current_trace());
  if (!trace) {
    if (!deflating) {
      out.text = compact(body);
      return out;
    }
    // Nothing can be replaced later in this case, so nothing is held back; the feed_to after the
    // write hands on the last incomplete piece.
    FeedingSink sink(out.text, *deflating, 0);
    write_payload(sink, rows, Json());
    sink.feed_to(out.text.size());
    out.fed = true;
    body = payload(rows);
    return out;
  }
  const std::string omission = compact(trace_omission());
  // The omission and the closing brace stay held back until the trace is
  // known to fit in their place or not; the tree is built once the text is
  // handed on.
  std::optional<FeedingSink> feeding;
  const auto built = [&] {
    if (!body.is_null()) return;
    body = payload(rows);
    body["conditionTrace"] = trace_omission();
  };
  if (deflating) {
    // The hold covers the omission record and one closing brace, exactly the tail that the trace
    // may replace.
    feeding.emplace(out.text, *deflating, omission.size() + 1);
    write_payload(*feeding, rows, trace_omission());
  } else {
    body["conditionTrace"] = trace_omission();
    out.text = compact(body);
  }
  // The size of everything but the trace. For a text of 1000 bytes and an omission of 240, rest is
  // 760, the omission starts at 759 and the brace is byte 999; a trace may then take
  // INSPECTION_MAX_RAW - 760 bytes.
  const std::size_t rest = out.text.size() - omission.size();
  // Too long even without a trace. fed stays false, and finish() refuses the text by its size
  // before any packing is asked for.
  if (rest > INSPECTION_MAX_RAW) {
    built();
    return out;
  }
  const std::size_t at = out.text.size() - 1 - omission.size();
  // Confirms that the tail really is the omission before bytes are cut by position; otherwise the
  // trace is added through the tree and the text is packed afresh.
  const bool in_place = out.text.back() == '}' && out.text.compare(at, omission.size(), omission) == 0;
  const auto held_back = [&] {
    if (!feeding || !in_place) return;
    feeding->feed_to(out.text.size());
    out.fed = true;
  };
  std::string traced;
  std::optional<PieceSink> pieces;
  if (feeding && in_place) {
    // Feeds everything up to the omission before marking, so a rewind lands exactly where either
    // the trace or the omission can follow.
    feeding->feed_to(at);
    deflating->mark();
    pieces.emplace(*deflating);
  }
  try {
    BoundedSink sink(traced, INSPECTION_MAX_RAW - rest);
    if (pieces) sink.also = &*pieces;
    trace->write_snapshot(sink, ASCII);
  } catch (const BoundedSink::Full&) {
    // The rewind must come before the held tail is fed, or the omission would follow a fragment of
    // the trace in the packed bytes.
    if (pieces) deflating->rewind();
    held_back();
    built();
    return out;
  }
  // The trace takes the omission's place, the last member before the closing brace.
  if (in_place) {
    out.text.replace(at, omission.size(), traced);
    // The body keeps the omission under conditionTrace; this pointer tells payload_digest() to
    // write the trace in its place. The trace is read a second time there, so it must not change
    // in between.
    out.streamed = trace;
    if (pieces) {
      // The brace was held back with the omission, so the compressor still needs it after the
      // trace.
      pieces->write("}");
      pieces->flush();
      out.fed = true;
    }
  } else {
    built();
    body["conditionTrace"] = trace->snapshot();
    out.text = compact(body);
  }
  built();
  out.kept = true;
  return out;
}

Json InspectionCapture::finish(const Json& result, const Json& rows) {
  Json receipt = Json::object();
  receipt["schemaVersion"] = INSPECTION_SCHEMA_VERSION;
  receipt["kind"] = INSPECTION_KIND;
  receipt["executionIdentity"] = member(result, "executionIdentity");
  receipt["phase"] = INSPECTION_PHASE;
  // Fills the shared receipt and returns a copy, so members already set, such as the execution
  // identity, go along.
  auto unavailable = [&receipt](std::string_view reason) {
    receipt["status"] = "unavailable";
    receipt["reason"] = reason;
    return receipt;
  };
  if (error_) return unavailable(*error_);
  const auto count = static_cast<std::int64_t>(rows.is_array() ? rows.size() : 0);
  // Indexes are distinct, so the right count with first 0 and last count - 1 leaves no gap. With 5
  // candles, bars 1 to 5 have the right count but fail on the first index, and bars 0, 1, 2 and 4
  // fail on the count.
  const bool complete = static_cast<std::int64_t>(rows_.size()) == count &&
                        (rows_.empty() || (rows_.begin()->first == 0 && rows_.rbegin()->first == count - 1));
  if (!complete || count != n_) return unavailable(INCOMPLETE);
  try {
    Json body;
    // zlib packs the text while it is written, where a thread can be had.
    std::unique_ptr<StreamedDeflate> deflating;
    // With a trace callback the text is written from a finished tree, so there is nothing to pack
    // along the way.
    if (!condition_trace_) {
      try {
        deflating = std::make_unique<StreamedDeflate>();
      } catch (const std::system_error&) {
        // Packed after the text is written.
      }
    }
    PayloadText text = payload_text(body, rows, deflating.get());
    if (text.text.size() > INSPECTION_MAX_RAW) return unavailable(RAW_BUDGET);
    // The body's digest is written while zlib packs its text; a failure of
    // either is raised where it was raised when they ran in turn.
    PackedText packing = pack_beside_digest(text.text, body, text.streamed, text.fed ? deflating.get() : nullptr);
    // A trace may fit the raw budget and still pack too large, so the payload gets a second try
    // without it. The new text is packed from the start, and no trace is passed because the body
    // now holds exactly what is to be hashed.
    if (packing.packed.size() > INSPECTION_MAX_PACKED && text.kept) {
      body["conditionTrace"] = trace_omission();
      text.text = compact(body);
      packing = pack_beside_digest(text.text, body, nullptr);
    }
    if (packing.packed.size() > INSPECTION_MAX_PACKED) return unavailable(PACKED_BUDGET);
    receipt["status"] = "ready";
    receipt["candleCount"] = count;
    // The run's data digest is over these very rows: written once for both.
    const Json& data_digest = member(member(result, "executionIdentity"), "dataSha256");
    receipt["candlesSha256"] = data_digest.is_string() ? data_digest : Json(digest(rows));
    receipt["encoding"] = INSPECTION_ENCODING;
    // Raised only now, so a failed digest of the rows above is reported ahead of it.
    if (packing.digest_failure) std::rethrow_exception(packing.digest_failure);
    receipt["payloadSha256"] = std::move(packing.digest);
    const std::string& packed = packing.packed;
    receipt["payload"] = foundation::base64_encode(packed);
    // Covers all the members set so far and so must come last; a member added after it would not
    // be part of the identity.
    receipt["identity"] = digest(receipt);
    // A worker child's exit returns the payload's tree at once.
    keep_until_exit(std::move(body));
    return receipt;
  } catch (const std::exception& e) {
    // An observation that cannot be packed never fails the run.
    receipt = Json::object();
    // Built from an empty object, because the failure may come after "ready", the candle count or
    // the payload were set, and none of these may remain in an unavailable receipt.
    receipt["schemaVersion"] = INSPECTION_SCHEMA_VERSION;
    receipt["kind"] = INSPECTION_KIND;
    receipt["executionIdentity"] = member(result, "executionIdentity");
    receipt["phase"] = INSPECTION_PHASE;
    return unavailable(e.what());
  }
}

Json compiled_manifest(std::string_view source, const Json& libraries) {
  if (libraries.is_null()) return oxle::compile_oxle_inspection(source).to_dict();
  // Passed by pointer, so the converted value needs a name that outlives the compile call.
  const oxle::Value pinned = oxle::value_from_json(libraries);
  return oxle::compile_oxle_inspection(source, {.libraries = &pinned}).to_dict();
}

}  // namespace vexlo::worker
