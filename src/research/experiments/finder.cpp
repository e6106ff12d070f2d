/*
 * Turns a sweep request into an experiment definition and runs the freeze over it once to learn
 * the task count and the market plans. The body is completed by its model, then held to the limits
 * on config ranges, markets and candidates, and its strategy is parsed; only then is history read.
 * Each market's rows become a context snapshot whose id serves as dataset reference and as key of
 * its provenance in the experiment store. The freeze resolves those ids from the same context root
 * and store, so it has to follow the market loop.
 */
#include "research/experiments/finder.h"

#include <cmath>
#include <utility>

#include "common/errors.h"
#include "foundation/request_model.h"
#include "foundation/request_models.h"
#include "foundation/strategy_rules.h"
#include "market/candle_store.h"
#include "market/download/market_services.h"
#include "market/sweep_history.h"
#include "oxle/context_store.h"
#include "oxle/core/value.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/evaluation.h"
#include "research/experiments/contracts.h"
#include "research/experiments/store.h"
#include "runner/sweep_ranges.h"

namespace vexlo::research {
namespace {

using alert_json::refuse;

// A missing key, or a value that is no object, gives a shared null instead of an error, so
// optional members can be probed in one expression. Otherwise the reference points into `object`,
// which has to outlive it.
const Json& field(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The members of a stored row that a snapshot keeps.
constexpr const char* KEPT_MEMBERS[] = {"time", "open",        "high",    "low",     "close",
                                        "volume", "availableAt", "partial", "complete"};

// The Finder part of the body: the sweep model's own validation and
// normalisation, its field errors placed under "finder".
void normalise_finder(foundation::ValidatedModel& record) {
  try {
    record.set("finder", foundation::SweepRequest::from_json(record["finder"]).values());
  } catch (const foundation::RequestValidationError& e) {
    std::vector<foundation::FieldError> errors = e.errors();
    // An error on `bars` becomes `finder.bars`; one on the sweep as a whole, with an empty path,
    // becomes plain `finder`.
    for (foundation::FieldError& error : errors) error.path = error.path.empty() ? "finder" : "finder." + error.path;
    throw foundation::RequestValidationError(std::move(errors));
  }
}

// Anything but an array gives an empty vector, which the market check then refuses like an empty
// list.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Walks from the input's metadata to its `type` text; a gap at any step ends in false, so the
// values of an undescribed name are left as they are.
bool declared_int(const oxle::OxleProgram& program, const std::string& name) {
  const oxle::Value* meta = program.input_meta.find(name);
  const oxle::ValueMap* map = meta != nullptr ? meta->if_map() : nullptr;
  const oxle::Value* type = map != nullptr ? map->find("type") : nullptr;
  const std::string* text = type != nullptr ? type->if_text() : nullptr;
  return text != nullptr && *text == "int";
}

// An integral number as an integer; anything else as it stands.
Json as_integer(const Json& value) {
  if (!value.is_number_float()) return value;
  const double number = value.get<double>();
  // 2^63 and past it do not fit; the freeze's input check judges those.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9223372036854775808.0) {
    return value;
  }
  // 3.0 arrives here and becomes 3, while 2.5 has already gone back unchanged. The bound above is
  // needed because casting a double outside the integer's range is undefined.
  return Json(static_cast<std::int64_t>(number));
}

// The cartesian product of the expanded ranges, the last name fastest.
Json candidates_of(const Json& ranges, const oxle::OxleProgram& program) {
  // Starts from one empty candidate, so with no ranges the result is a single `{}`: the strategy
  // with its own inputs. Ranges a = [1, 2] and b = [10, 20], visited in that order, give (1, 10),
  // (1, 20), (2, 10), (2, 20).
  Json out = Json::array({Json::object()});
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    const bool integral = declared_int(program, it.key());
    Json next = Json::array();
    for (const Json& partial : out) {
      for (const Json& value : *it) {
        Json candidate = partial;
        candidate[it.key()] = integral ? as_integer(value) : value;
        next.push_back(std::move(candidate));
      }
    }
    out = std::move(next);
  }
  return out;
}

// Hands back a copy, which lets the caller overlay values on it without touching the source.
Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

}  // namespace

const Strict& prepare_finder_request() {
  // `finder` is only required to be a mapping here, since its members are judged by the sweep
  // model in normalise_finder. A body without `bootstrapSamples` and `seed` gets 200 and 1.
  static const Strict model{"PrepareFinder",
                            {
                                text("name").require().length(1, 128),
                                mapping("finder").require(),
                                record("chronology", chronology()).require(),
                                list("stresses").at_most(MAX_STRESSES),
                                integer("bootstrapSamples").range(0, MAX_BOOTSTRAP_SAMPLES).with_default(200),
                                integer("seed").range(0, 4294967295.0).with_default(1),
                            },
                            normalise_finder};
  return model;
}

FinderHistory finder_history(const std::filesystem::path& data_dir) {
  // The directory is captured by value, so the returned function stays usable after the argument
  // is gone.
  return [data_dir](const std::string& exchange, const std::string& symbol, const std::string& bar,
                    std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    return market::load_sweep_history(exchange, symbol, bar, market::saved_history_options(data_dir, start, end));
  };
}

Json prepare_finder(ExperimentStore& store, const std::filesystem::path& data_dir, const Json& request) {
  return prepare_finder(store, finder_history(data_dir), request);
}

Json prepare_finder(ExperimentStore& store, const FinderHistory& history, const Json& body) {
  // Callers validate the body already; completing it again keeps a caller that
  // did not from reaching the steps below with missing members.
  const Json request = prepare_finder_request().complete(body);
  // This and the references taken from it below point into `request`, which therefore has to stay
  // alive and unchanged to the end.
  const Json& finder = request["finder"];

  // 1-3: fixed execution settings, one to eight markets, at most 64 candidates.
  const Json& config_ranges = field(finder, "configRanges");
  if (config_ranges.is_object() && !config_ranges.empty()) refuse(FINDER_CONFIG_RANGES);
  const std::vector<std::string> exchanges = texts(field(finder, "exchanges"));
  const std::vector<std::string> symbols = texts(field(finder, "symbols"));
  const std::vector<std::string> bars = texts(field(finder, "bars"));
  // An empty list would make the product 0 and slip under the upper limit, so emptiness is tested
  // by itself. Two exchanges, two symbols and three bars make 12 markets and are refused.
  if (exchanges.empty() || symbols.empty() || bars.empty() ||
      exchanges.size() * symbols.size() * bars.size() > MAX_FINDER_MARKETS) {
    refuse(FINDER_MARKETS);
  }
  const runner::ExpandedRanges ranges = runner::_parse_sweep_ranges(field(finder, "paramRanges"));
  // Refusing on the count keeps candidates_of from building more than 64 objects; three names with
  // five values each would already be 125.
  if (ranges.combinations > MAX_FINDER_CANDIDATES) refuse(FINDER_CANDIDATES);

  // 4: the strategy in normal form, its script parsed with its libraries.
  const Json given = object_or_empty(field(finder, "strategy"));
  // Null members are left out, so the normaliser sees them as not given.
  Json present = Json::object();
  for (const auto& [key, value] : given.items()) {
    if (!value.is_null()) present[key] = value;
  }
  const Json strategy = foundation::normalize_strategy_payload(present);
  if (!field(strategy, "code").is_string()) refuse(FINDER_NEEDS_CODE);
  const oxle::OxleProgram program = parse_strategy(strategy);

  // 5: declared inputs given at the strategy's top level win over `inputs`.
  Json inputs = object_or_empty(field(strategy, "inputs"));
  // With `length` declared by the script, a top-level 20 replaces a 10 under `inputs`. Top-level
  // keys the script does not declare are passed over.
  for (const auto& [key, value] : strategy.items()) {
    if (program.inputs.find(key) != nullptr) inputs[key] = value;
  }

  // 6.
  const Json candidates = candidates_of(ranges.ranges, program);

  // 7: each market's history as a snapshot with its provenance.
  const Json& start = field(finder, "start");
  const Json& end = field(finder, "end");
  // A bound that is not an integer leaves that side of the history open.
  const std::optional<std::int64_t> from =
      start.is_number_integer() ? std::optional<std::int64_t>(start.get<std::int64_t>()) : std::nullopt;
  const std::optional<std::int64_t> to =
      end.is_number_integer() ? std::optional<std::int64_t>(end.get<std::int64_t>()) : std::nullopt;
  const oxle::ContextStore contexts(store.context_root());
  Json refs = Json::array();
  // The bar changes fastest and the exchange slowest. That order carries through `refs` to the
  // frozen markets, which are indexed by position.
  for (const std::string& exchange : exchanges) {
    for (const std::string& symbol : symbols) {
      for (const std::string& bar : bars) {
        Json rows = Json::array();
        for (Json& row : history(exchange, symbol, bar, from, to)) {
          const Json& time = field(row, "time");
          // Both bounds are inclusive: with 1000 and 2000 given, rows at 1000 and 2000 stay and
          // one at 2001 goes. A row without a numeric time is kept.
          if (time.is_number()) {
            const double t = time.get<double>();
            if ((from && t < static_cast<double>(*from)) || (to && t > static_cast<double>(*to))) continue;
          }
          rows.push_back(std::move(row));
        }
        // Counted before the forming row is dropped, so that row takes up one place of the limit.
        if (rows.size() > static_cast<std::size_t>(MAX_ROWS)) refuse(FINDER_ROWS);
        // Only a trailing forming row goes: the market's candle still building.
        if (!rows.empty() && field(rows.back(), "final") == Json(false)) rows.erase(rows.end() - 1);

        // The reduced rows go into the snapshot, whereas the provenance record below receives the
        // rows with all their members.
        Json reduced = Json::array();
        for (const Json& row : rows) {
          Json kept = Json::object();
          for (const char* key : KEPT_MEMBERS) {
            if (row.is_object() && row.contains(key)) kept[key] = row[key];
          }
          const Json& final = field(row, "final");
          // A row that does not say whether it is final counts as final.
          kept["final"] = final.is_null() ? Json(true) : final;
          reduced.push_back(std::move(kept));
        }
        const Json envelope{{"exchange", exchange},
                            {"symbol", symbol},
                            {"market", "futures"},
                            {"timeframeMs", market::bar_to_ms(bar)},
                            {"staleAfterMs", 0},
                            {"gaps", "error"},
                            {"candles", std::move(reduced)}};
        const Json id = contexts.import_context(oxle::value_from_json(envelope))["id"];
        // Has to be recorded before the freeze, which is handed the evidence the store gives for
        // these references.
        store.record_dataset(id, rows, Json{{"exchange", exchange}, {"symbol", symbol}, {"bar", bar}});
        refs.push_back(id);
      }
    }
  }

  // 8-10: the definition, frozen here only to check it and to plan it.
  const Json definition{{"name", field(request, "name")},
                        {"strategy",
                         Json{{"inputs", std::move(inputs)},
                              {"libraries", object_or_empty(field(strategy, "libraries"))},
                              {"streamContextRefs", object_or_empty(field(strategy, "streamContextRefs"))},
                              {"code", strategy["code"]}}},
                        {"datasetRefs", refs},
                        {"candidates", candidates},
                        {"config", object_or_empty(field(finder, "config"))},
                        {"chronology", field(request, "chronology")},
                        {"stresses", field(request, "stresses").is_array() ? request["stresses"] : Json::array()},
                        {"bootstrapSamples", field(request, "bootstrapSamples")},
                        {"seed", field(request, "seed")}};
  const Json frozen = freeze_definition(definition, store.context_root(), store.source_evidence(refs));
  // The definition goes back as assembled, not in its frozen form; of the frozen record only the
  // task count and the markets are passed on.
  return Json{{"definition", definition}, {"plannedTasks", frozen["plannedTasks"]}, {"markets", frozen["markets"]}};
}

}  // namespace vexlo::research
