/*
 * Checks and runs two families of requests, alert actions and research actions. A request first
 * passes a strict model, which checks its fields, fills in defaults and then runs a rule function
 * over the combinations of fields that its action allows. The executors then dispatch on the
 * action word to a store or manager held by the backend. They read fields with `at` and do not
 * repeat the combination rules, so they must be given the completed record. A backend member is
 * tested for null only once an action needs it, so `capabilities` and `conditions` are answered
 * without an alert store.
 */
#include "research/agent_operations.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"
#include "research/experiments/contracts.h"
#include "research/experiments/manager.h"
#include "research/experiments/store.h"
#include "research/paper/manager.h"

namespace vexlo::research {
namespace {

using foundation::FieldError;
using foundation::RequestValidationError;
using foundation::ValidatedModel;

// The patterns in the two messages below repeat these lengths as literals, so a change here must
// be made there as well.
constexpr std::size_t ID_CHARACTERS = 36;
constexpr std::size_t TASK_ID_CHARACTERS = 64;

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The 36-character form admits more than canonical UUIDs; the stores refuse
// every other form themselves.
std::optional<std::string> id_form(const Json& value) {
  // `get_ref` throws on any JSON value that is not a string, null included, so the type must be
  // settled before this rule runs.
  const std::string& text = value.get_ref<const std::string&>();
  // The length is tested first, then each character. Upper-case hex fails, while the position of
  // the hyphens is not looked at.
  const bool fits = text.size() == ID_CHARACTERS && std::all_of(text.begin(), text.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                    });
  if (fits) return std::nullopt;
  return "String should match pattern '^[0-9a-f-]{36}$'";
}

// Follows the same convention as `id_form`: an empty optional accepts the value, a text is the
// error message.
std::optional<std::string> task_id_form(const Json& value) {
  if (is_lower_hex(value.get_ref<const std::string&>(), TASK_ID_CHARACTERS)) return std::nullopt;
  return "String should match pattern '^[0-9a-f]{64}$'";
}

// The null default lets the rule functions treat an omitted identifier and an explicit null alike.
StrictField identifier_field(std::string name) {
  return text(std::move(name)).or_null().with_default(nullptr).rule(id_form);
}

// Tells a value from null, not supplied from omitted. It therefore works only for fields whose
// default is null, which is why `enabled` is tested by value instead.
bool present(const ValidatedModel& record, std::string_view key) { return !record[key].is_null(); }

using alert_json::refuse;

// The rule check of an AlertAction, after its fields passed.
void alert_arguments(ValidatedModel& record) {
  // Each check below ties the presence of one field to a set of actions, in both directions:
  // missing where needed and given where not allowed are both refused. The first broken rule is
  // the one reported.
  const std::string action = record["action"].get<std::string>();
  // Uses == because the list names the actions that go without an id. For "list" with an id, true
  // == true refuses; for "read" without one, false == false refuses. `create` also needs an id, so
  // the caller chooses it.
  if (present(record, "id") == one_of(action, {"capabilities", "list", "conditions"})) {
    refuse("This alert action requires exactly one id.");
  }
  if (present(record, "operationId") !=
      one_of(action, {"create", "edit", "update", "enable", "pause", "delete", "test_delivery"})) {
    refuse("Alert mutations require a stable operationId.");
  }
  // `create` is absent because no earlier revision exists to compare with. `test_delivery` needs
  // an operationId but no revision.
  if (present(record, "expectedRevision") != one_of(action, {"edit", "update", "enable", "pause", "delete"})) {
    refuse("Alert changes require the last observed expectedRevision.");
  }
  if (present(record, "definition") != one_of(action, {"create", "edit"})) {
    refuse("Only create/edit take a complete alert definition.");
  }
  if (present(record, "strategy") != (action == "conditions")) refuse("Only conditions takes strategy source.");
  if (present(record, "patch") != (action == "update")) refuse("Only update takes a partial alert patch.");
  // The default is false, so an explicit false passes with every action and only true is limited
  // to `create`.
  if (record["enabled"].get<bool>() && action != "create") refuse("enabled is only accepted when creating an alert.");
  // The plain form's patch holds only what the caller supplied.
  if (present(record, "patch")) record.set("patch", sparse_patch(record.nested("patch")));
}

// Records which model accepted a definition, so that it can be compared with the action
// afterwards.
enum class DefinitionKind { Experiment, Paper };

// The definition validated as the record the action names, else as the other
// one; the errors of the first when it is neither.
DefinitionKind validate_definition(ValidatedModel& record, bool paper_first) {
  const Json raw = record["definition"];
  // The order settles two things: which model wins when both would accept the definition, and
  // whose errors are reported when neither does.
  const std::array<std::pair<DefinitionKind, const Strict*>, 2> order =
      paper_first ? std::array<std::pair<DefinitionKind, const Strict*>, 2>{{{DefinitionKind::Paper, &paper_spec()},
                                                                             {DefinitionKind::Experiment,
                                                                              &experiment_spec()}}}
                  : std::array<std::pair<DefinitionKind, const Strict*>, 2>{
                        {{DefinitionKind::Experiment, &experiment_spec()}, {DefinitionKind::Paper, &paper_spec()}}};
  std::optional<RequestValidationError> first;
  for (const auto& [kind, model] : order) {
    try {
      // `complete` throws before `set` is reached, so a failed attempt leaves the record unchanged
      // for the next model.
      record.set("definition", model->complete(raw));
      return kind;
    } catch (const RequestValidationError& e) {
      if (!first) first = e;
    }
  }
  std::vector<FieldError> errors;
  // Reached only after both attempts threw, so `first` holds a value. Paths are rebased onto the
  // request: "a.b" becomes "definition.a.b", and an empty path becomes "definition".
  for (const FieldError& e : first->errors()) {
    errors.push_back({e.path.empty() ? "definition" : "definition." + e.path, e.message, e.cause});
  }
  throw RequestValidationError(std::move(errors));
}

// The rule check of a ResearchAction, after its fields passed.
void research_fields(ValidatedModel& record) {
  const std::string action = record["action"].get<std::string>();
  std::optional<DefinitionKind> kind;
  // Runs before the other rules and for any action, so a malformed definition sent with "list"
  // reports its own field errors rather than the refusal below.
  if (present(record, "definition")) kind = validate_definition(record, action == "paper_create");
  if (!one_of(action, {"list", "paper_list"}) && !present(record, "id")) refuse("Research action requires id.");
  const bool creates = one_of(action, {"create", "paper_create"});
  // Both fields go together: `create` with only one of them is refused, and so is "read" with
  // either.
  if (present(record, "definition") != creates || present(record, "operationId") != creates) {
    refuse("Only create takes definition and operationId.");
  }
  // The check above guarantees a definition here, so `kind` is set. A `paper_create` whose
  // definition fits only the experiment model gets this message instead of a list of paper field
  // errors.
  if (creates && *kind != (action == "create" ? DefinitionKind::Experiment : DefinitionKind::Paper)) {
    refuse("Research definition type differs from action.");
  }
  if (present(record, "taskId") != (action == "verify")) refuse("Only verify requires taskId.");
}

AlertStore& alert_store(const ActionBackend& backend) {
  if (backend.alerts == nullptr) throw RuntimeFailure("The alert store is unavailable.");
  return *backend.alerts;
}

// The name only completes the message, as in "The research paper manager is unavailable."
template <class T>
T& member_of(T* member, std::string_view name) {
  if (member == nullptr) throw RuntimeFailure("The research " + std::string(name) + " is unavailable.");
  return *member;
}

}  // namespace

// A null pointer gives JSON null, while a patch with nothing supplied gives an empty object, which
// `present` still counts as given.
Json sparse_patch(const ValidatedModel* patch) {
  if (patch == nullptr) return nullptr;
  Json sparse = Json::object();
  for (const auto& field : alert_patch().spec().fields) {
    if (patch->was_supplied(field.name)) sparse[field.name] = patch->values[field.name];
  }
  return sparse;
}

// Built once, on the first call; later calls return the same object. The rule function runs after
// the fields have passed and relies on the null defaults set here.
const Strict& alert_action() {
  static const Strict model{
      "AlertAction",
      {
          text("action").require().choice({"capabilities", "list", "conditions", "create", "read", "edit", "update",
                                           "enable", "pause", "delete", "history", "monitor_history",
                                           "test_delivery"}),
          identifier_field("id"),
          identifier_field("operationId"),
          integer("expectedRevision").range(1, NO_UPPER_BOUND).or_null().with_default(nullptr),
          record("definition", alert_spec()).or_null().with_default(nullptr),
          record("strategy", research_strategy()).or_null().with_default(nullptr),
          record("patch", alert_patch()).or_null().with_default(nullptr),
          flag("enabled").with_default(false),
          integer("limit").range(1, ACTION_PAGE_LIMIT).with_default(8),
          integer("offset").range(0, ACTION_ALERT_MAX_OFFSET).with_default(0),
      },
      alert_arguments};
  return model;
}

// `definition` is left as `any` because the model it must satisfy depends on the action;
// `research_fields` validates it and replaces it with the completed form.
const Strict& research_action() {
  static const Strict model{
      "ResearchAction",
      {
          text("action").require().choice({"list", "create", "read", "start", "resume", "cancel", "verify",
                                           "paper_list", "paper_create", "paper_read", "paper_start",
                                           "paper_pause"}),
          identifier_field("id"),
          identifier_field("operationId"),
          any("definition").or_null().with_default(nullptr),
          integer("offset").range(0, ACTION_RUN_MAX_OFFSET).with_default(0),
          integer("limit").range(1, ACTION_PAGE_LIMIT).with_default(8),
          text("taskId").or_null().with_default(nullptr).rule(task_id_form),
      },
      research_fields};
  return model;
}

Json alert_conditions(const Json& strategy) {
  const oxle::OxleProgram program = parse_strategy(strategy);
  Json conditions = Json::array();
  for (const oxle::OxleAlertDef& alert : program.alerts) {
    // The flag is computed on the slice for this one alert, so runtime state used elsewhere in the
    // script does not by itself mark every condition.
    const oxle::OxleProgram slice = condition_slice(program, alert.name);
    conditions.push_back(
        Json{{"name", alert.name}, {"requiresAccountHistory", oxle::program_uses_runtime_state(slice)}});
  }
  // A script without this setting reports `semantics` as null; the key is still there.
  const oxle::Value* semantics = program.settings.find("semantics");
  return Json{{"conditions", std::move(conditions)},
              {"languageVersion", program.version},
              {"semantics", semantics != nullptr ? Json(oxle::value_to_json(*semantics)) : Json()},
              {"sourceOnly", true},
              {"limitation", CONDITIONS_LIMITATION}};
}

Json execute_alert_action(const ActionBackend& backend, const std::string& owner_text, const Json& value) {
  const std::string action = value.at("action").get<std::string>();
  if (action == "capabilities") return capability_contract();
  if (action == "conditions") return alert_conditions(value.at("strategy"));
  // Fetched only after the two actions that need no store have returned.
  AlertStore& store = alert_store(backend);
  const Json owner = owner_text;
  // May be null, as for "list"; the rules of the model ensure a value for the actions below that
  // pass it on.
  const Json& id = value.at("id");
  const Json& operation = value.at("operationId");
  if (action == "list") return store.listing(owner, value.at("limit"), value.at("offset"));
  if (action == "read") return store.read(owner, id);
  if (action == "history") return store.events(owner, id, value.at("limit"), value.at("offset"));
  if (action == "monitor_history") return store.monitor_history(owner, id, value.at("limit"), value.at("offset"));
  if (action == "test_delivery") return store.test_delivery(owner, id, operation);
  if (action == "create") return store.create(owner, id, operation, value.at("definition"), value.at("enabled"));
  if (action == "edit") return store.edit(owner, id, operation, value.at("definition"), value.at("expectedRevision"));
  if (action == "update") {
    return store.update(owner, id, operation, alert_patch_fields(value.at("patch")), value.at("expectedRevision"));
  }
  // The three state changes share one store method, which receives the action word itself.
  if (one_of(action, {"enable", "pause", "delete"})) {
    return store.control(owner, id, operation, action, value.at("expectedRevision"));
  }
  // The function has no value to return here, so this relies on `refuse` not returning.
  refuse("Unknown alert action.");
}

Json experiment_summary(const Json& record, std::int64_t offset, std::int64_t limit) {
  const Json& runs = record.at("runs");
  const auto total = static_cast<std::int64_t>(runs.size());
  // Clamping keeps the page inside the runs. With 10 runs, offset 8 and limit 5, `from` is 8 and
  // `to` is min(10, 13) = 10, giving two runs. Offset 12 gives an empty page, and a negative limit
  // counts as 0.
  const std::int64_t from = std::clamp<std::int64_t>(offset, 0, total);
  const std::int64_t to = std::min(total, from + std::max<std::int64_t>(limit, 0));
  Json page = Json::array();
  for (std::int64_t i = from; i < to; ++i) page.push_back(runs[static_cast<std::size_t>(i)]);
  // `offset` is echoed as requested, not as clamped, so 12 stays 12 even with 10 runs; `totalRuns`
  // is the full count to page against.
  return Json{{"id", record.at("id")},
              {"status", record.at("status")},
              {"epoch", record.at("epoch")},
              {"error", record.at("error")},
              {"completedTasks", record.at("completedTasks")},
              {"plannedTasks", record.at("plannedTasks")},
              {"skippedTasks", record.at("skippedTasks")},
              {"selections", record.at("selections")},
              {"definitionSha256", record.at("definition").at("definitionSha256")},
              {"runs", std::move(page)},
              {"totalRuns", total},
              {"offset", offset},
              {"claim", SIMULATION_CLAIM}};
}

// The parameters are taken by value so that they live in the coroutine frame; references to the
// caller's objects could dangle across a suspension. The backend copy still holds plain pointers,
// so the stores and managers must outlive the coroutine.
boost::asio::awaitable<Json> execute_research_action(ActionBackend backend, std::string owner, Json value) {
  const std::string action = value.at("action").get<std::string>();
  const Json id = value.at("id");
  const Json operation = value.at("operationId");
  // Used only for the summary at the end; the two listings are returned without paging.
  const std::int64_t offset = value.at("offset").get<std::int64_t>();
  const std::int64_t limit = value.at("limit").get<std::int64_t>();
  // The only action that awaits; the others call their store or manager directly.
  if (action == "paper_start") {
    PaperManager& paper = member_of(backend.paper, "paper manager");
    co_return co_await paper.start(owner, id);
  }
  if (action == "list") co_return Json{{"experiments", member_of(backend.store, "store").listing(owner)}};
  if (action == "paper_list") co_return Json{{"sessions", member_of(backend.paper, "paper manager").listing(owner)}};
  if (action == "create") {
    co_return member_of(backend.store, "store").create(owner, id, operation, value.at("definition"));
  }
  if (action == "paper_create") {
    co_return member_of(backend.paper, "paper manager").create(owner, id, operation, value.at("definition"));
  }
  if (action == "paper_read") co_return member_of(backend.paper, "paper manager").read(owner, id);
  if (action == "paper_pause") co_return member_of(backend.paper, "paper manager").pause(owner, id);
  if (action == "verify") {
    co_return member_of(backend.experiments, "experiment manager").verify(owner, id, value.at("taskId"));
  }
  // The actions from here on yield a whole experiment record, which is cut down to one page of
  // runs before it is returned.
  Json record;
  if (action == "start" || action == "resume") {
    // Start and resume share one call and differ only in the last argument.
    record = member_of(backend.experiments, "experiment manager").start(owner, id, action == "resume");
  } else if (action == "cancel") {
    record = member_of(backend.experiments, "experiment manager").cancel(owner, id);
  } else if (action == "read") {
    record = member_of(backend.store, "store").read(owner, id);
  } else {
    refuse("Unknown research action.");
  }
  co_return experiment_summary(record, offset, limit);
}

}  // namespace vexlo::research
