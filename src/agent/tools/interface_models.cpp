/*
 * Defines the strict argument records for the tools that read or drive the visible interface, from
 * the editor and the panels to drawings, layout and the finder. Field declarations check one value
 * at a time for shape, length and range. Where fields depend on each other, a rule over the whole
 * record refuses the call by throwing. Those rules share a convention: an optional field left out
 * holds null, so a rule can compare the supplied fields with what the chosen action needs. Smaller
 * records, such as anchors, dates and ranges, are built by their own functions and nested in the
 * larger ones.
 */
#include "agent/tools/interface_models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace vexlo::agent {
namespace {

using foundation::ValidatedModel;
using research::Kind;
using research::any;
using research::flag;
using research::fraction;
using research::integer;
using research::list;
using research::mapping;
using research::record;
using research::text;

// Record rules refuse by throwing, not by returning a result, so the statements after a check may
// assume that it passed. The attribute tells the compiler that control does not come back.
[[noreturn]] void refuse_model(const char* message) { throw InvalidInputError(message); }

// An omitted field and an explicit null count the same, which fits fields made by optional_field.
// A field with another default, such as alertSources with false, would always count as given.
bool given_field(const ValidatedModel& model, const char* key) { return !model[key].is_null(); }

// Admits null and makes it the default, so the key can be read whether or not the caller sent it.
// This is what given_field and exactly rely on; a field that a cross-field rule tests for presence
// should be built through here.
StrictField optional_field(StrictField field) { return std::move(field.or_null().with_default(nullptr)); }

// Requires the state id in its 32-digit hex form. Whether that state is still current is not
// decided here, as a record sees nothing but its own arguments.
StrictField expected_state() { return hex32("expectedStateId").require(); }

// The given fields among `names` must be exactly `wanted`.
bool exactly(const ValidatedModel& value, std::initializer_list<const char*> names,
             std::initializer_list<const char*> wanted) {
  // Fails in both directions, for a needed field that is missing and for a supplied field that is
  // not needed. With names inputs, plotKey, style and wanted plotKey, style, a call that gives
  // just style fails at plotKey. A wanted name that is absent from names is not looked at, so
  // names has to list them all.
  for (const char* name : names) {
    // Comparing through string_view compares the characters. Two const char pointers would compare
    // addresses, which equal literals need not share.
    const bool want = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const char* w) { return std::string_view(w) == name; }) != wanted.end();
    if (given_field(value, name) != want) return false;
  }
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not, because a century counts only when
// 400 divides it.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A calendar date written YYYY-MM-DD.
bool is_iso_date(const std::string& s) {
  // The size test comes first, so the fixed positions read here and below exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Checks the digits by hand because stoi would also accept a sign or leading blanks, such as
  // +024 for a year. After this loop the three conversions get plain digits and cannot throw.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int year = std::stoi(s.substr(0, 4));
  const int month = std::stoi(s.substr(5, 2));
  const int day = std::stoi(s.substr(8, 2));
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be known to lie in 1 to 12 before it indexes DAYS on the next line. Year 0000
  // is refused as well.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // February gains a day in leap years: 2024-02-29 compares 29 with 28 + 1 and passes, 2023-02-29
  // compares 29 with 28 and fails.
  return day <= DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
}

// Accepts the 8-4-4-4-12 layout in lower-case hex; upper-case digits are refused, and the version
// and variant digits are not examined.
bool is_canonical_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Relies on the field checks of the range record: all three numbers are present and finite, and
// step is above 0, so the division is defined.
void check_finder_range(const ValidatedModel& value) {
  const double start = value["start"].get<double>();
  const double end = value["end"].get<double>();
  const double step = value["step"].get<double>();
  // The quotient counts steps, which is one less than the number of values. From 0 to 999 by 1
  // gives 999 and passes as 1000 values; from 0 to 1000 gives 1000 and is refused. Equal ends give
  // 0, a single value. A difference or quotient that overflows becomes infinite and is refused
  // too.
  if (end < start || (end - start) / step > 999) refuse_model("Use an ordered range of at most 1000 values");
}

}  // namespace

// The local static is built on the first call, under the language's thread-safe initialisation,
// and later calls return the same object. The other models follow this form, so one model can nest
// another by calling its function without depending on the order in which globals are built.
const Strict& ui_action_model() {
  static const Strict model{"UIAction", {hex32("actionId").require()}};
  return model;
}

const Strict& editor_apply_model() {
  static const Strict model{"EditorApply",
                            {hex32("scriptId").require(), integer("revision").require().minimum(1), expected_state()}};
  return model;
}

const Strict& app_read_model() {
  static const Strict model{
      "AppRead",
      {flag("alertSources").with_default(false), optional_field(text("alertSourceId").length(1, 200))},
      [](ValidatedModel& value) {
        // Plain state needs neither field, and each may be used alone. The flag defaults to false,
        // not null, so reading it as a bool works when the caller left it out.
        if (value["alertSources"].get<bool>() && given_field(value, "alertSourceId")) {
          refuse_model("List alert sources or read one exact source ID.");
        }
      }};
  return model;
}

const Strict& panel_open_model() {
  static const Strict model{
      "PanelOpen",
      {
          text("panel").require().choice({"oxle", "backtest", "data", "strategies", "sweep", "results", "performance",
                                          "trades", "details", "current", "alerts"}),
          optional_field(text("alertId").pattern("^[a-f0-9-]{36}$")),
      },
      [](ValidatedModel& value) {
        // Without an alert id any listed panel is accepted, alerts included. The early return also
        // keeps the string read below from meeting a null.
        if (!given_field(value, "alertId")) return;
        if (value["panel"] != "alerts") refuse_model("alertId is only supported for the Alerts panel.");
        // The field pattern fixes the length and the characters but lets hyphens stand anywhere,
        // so 36 hyphens would pass it. This check pins them to their four places.
        if (!is_canonical_uuid(value["alertId"].get<std::string>())) {
          refuse_model("Use the saved canonical alert UUID.");
        }
      }};
  return model;
}

const Strict& run_open_model() {
  static const Strict model{"RunOpen", {expected_state(), text("runId").require().length(1, 300)}};
  return model;
}

const Strict& study_control_model() {
  static const Strict model{
      "StudyControl",
      {
          expected_state(),
          text("studyId").require().length(1, 200),
          text("action").require().choice({"add", "show", "hide", "remove", "inputs", "style", "reset_style"}),
          optional_field(input_values("inputs")),
          optional_field(text("plotKey").length(1, 300)),
          optional_field(mapping("style")
                             .length(1, 12)
                             .schema(Json{{"type", "object"},
                                          {"minProperties", 1},
                                          {"maxProperties", 12},
                                          {"additionalProperties",
                                           {{"type", Json::array({"integer", "number", "boolean", "string"})}}}})
                             .rule([](const Json& v) -> std::optional<std::string> {
                               // The hand-written schema above states the same bounds and value
                               // types as the length call and this rule, so a change to one needs
                               // the same change in the other. Null, lists and nested objects are
                               // refused.
                               for (const Json& item : v) {
                                 if (!(item.is_number() || item.is_boolean() || item.is_string())) {
                                   return "Style values must be integers, numbers, flags or texts";
                                 }
                               }
                               return std::nullopt;
                             })),
      },
      [](ValidatedModel& value) {
        const std::string& action = value["action"].get_ref<const std::string&>();
        const auto fields = {"inputs", "plotKey", "style"};
        // inputs needs its patch alone, and style needs the plot key together with the patch. The
        // remaining actions take none of the three, so reset_style with a plotKey is refused.
        const bool ok = action == "inputs"  ? exactly(value, fields, {"inputs"})
                        : action == "style" ? exactly(value, fields, {"plotKey", "style"})
                                            : exactly(value, fields, {});
        if (!ok) refuse_model("Supply only fields required by the study action");
      }};
  return model;
}

// One point of a drawing. Time may be 0, while price has to be strictly positive.
const Strict& drawing_anchor_model() {
  static const Strict model{"DrawingAnchor",
                            {integer("time").require().minimum(0), fraction("price").require().finite_only().above(0)}};
  return model;
}

const Strict& drawing_style_model() {
  static const Strict model{"DrawingStyle",
                            {
                                optional_field(text("color").pattern("^#[a-fA-F0-9]{6}$")),
                                optional_field(fraction("width").finite_only().range(1, 8)),
                                optional_field(text("lineStyle").choice({"solid", "dashed", "dotted"})),
                            }};
  return model;
}

const Strict& drawing_control_model() {
  static const Strict model{
      "DrawingControl",
      {
          expected_state(),
          text("action").require().choice({"add", "show", "hide", "lock", "unlock", "remove", "select", "style", "undo",
                                           "redo", "show_all", "hide_all"}),
          optional_field(text("drawingId").length(1, 200)),
          optional_field(text("kind").choice({"hline", "trendline", "rectangle"})),
          optional_field(fraction("price").finite_only().above(0)),
          optional_field(record("start", drawing_anchor_model())),
          optional_field(record("end", drawing_anchor_model())),
          optional_field(record("style", drawing_style_model())),
      },
      [](ValidatedModel& value) {
        const std::string& action = value["action"].get_ref<const std::string&>();
        // Collects the fields that the action needs; the loop at the end then demands these and
        // refuses the others. The empty branch for undo, redo, show_all and hide_all leaves the
        // list empty, so those actions accept no further field.
        std::vector<std::string> required;
        if (action == "undo" || action == "redo" || action == "show_all" || action == "hide_all") {
        } else if (action == "style") {
          required = {"drawingId", "style"};
        } else if (action == "add") {
          // Has to precede the choice below, where a missing kind would be treated as a trendline
          // or rectangle and get the general message instead of this one.
          if (!given_field(value, "kind")) refuse_model("Choose a drawing kind");
          if (value["kind"] == "hline") {
            required = {"kind", "price"};
          } else {
            required = {"kind", "start", "end"};
          }
          // Style is optional when adding. Listing it as required exactly when it was given makes
          // the loop below accept both cases.
          if (given_field(value, "style")) required.push_back("style");
        } else {
          required = {"drawingId"};
        }
        // An hline sent with a price and a start anchor fails at start, which is given but not on
        // the list; one without a price fails at price.
        for (const char* name : {"drawingId", "kind", "price", "start", "end", "style"}) {
          const bool want = std::find(required.begin(), required.end(), name) != required.end();
          if (given_field(value, name) != want) refuse_model("Supply only fields required by this drawing action");
        }
      }};
  return model;
}

// Each flag has three states: true, false and null for not mentioned. Keeping null apart from
// false lets a patch leave a setting out without switching it off.
const Strict& chart_sync_model() {
  static const Strict model{
      "ChartSync",
      {optional_field(flag("symbol")), optional_field(flag("interval")), optional_field(flag("replay")),
       optional_field(flag("positions")), optional_field(flag("time")), optional_field(flag("crosshair")),
       optional_field(flag("drawings"))}};
  return model;
}

const Strict& layout_configure_model() {
  static const Strict model{"LayoutConfigure",
                            {
                                expected_state(),
                                text("template").require().length(1, 20),
                                optional_field(fraction("columnRatio").finite_only().range(0.25, 0.75)),
                                optional_field(fraction("rowRatio").finite_only().range(0.25, 0.75)),
                                optional_field(record("sync", chart_sync_model())),
                            }};
  return model;
}

const Strict& finder_range_model() {
  static const Strict model{"FinderRange",
                            {
                                fraction("start").require().finite_only(),
                                fraction("end").require().finite_only(),
                                fraction("step").require().finite_only().above(0),
                            },
                            check_finder_range};
  return model;
}

const Strict& finder_dates_model() {
  static const Strict model{"FinderDates",
                            {
                                text("mode").require().choice({"all", "custom"}),
                                optional_field(text("start")),
                                optional_field(text("end")),
                            },
                            [](ValidatedModel& value) {
                              const bool start = given_field(value, "start");
                              const bool end = given_field(value, "end");
                              // The mode all refuses dates instead of ignoring them, so a caller
                              // cannot believe that a window was applied.
                              if (value["mode"] == "all") {
                                if (start || end) refuse_model("All data does not take dates");
                                return;
                              }
                              // The tests for missing dates come first, and || stops there, so a
                              // null is not read as a string.
                              if (!start || !end || text::length(value["start"].get<std::string>()) != 10 ||
                                  text::length(value["end"].get<std::string>()) != 10) {
                                refuse_model("Supply YYYY-MM-DD dates");
                              }
                              const std::string first = value["start"].get<std::string>();
                              const std::string last = value["end"].get<std::string>();
                              if (!is_iso_date(first) || !is_iso_date(last)) refuse_model("Supply YYYY-MM-DD dates");
                              // Comparing text gives calendar order because both dates are
                              // zero-padded, equally long and run from year to day. Equal dates
                              // pass and name a single day.
                              if (last < first) refuse_model("End must follow start");
                            }};
  return model;
}

const Strict& finder_exits_model() {
  static const Strict model{
      "FinderExits",
      {
          text("mode").require().choice({"unified", "separate"}),
          mapping("values").at_most(4).rule([](const Json& values) -> std::optional<std::string> {
            for (const Json& item : values) {
              // Null is a valid exit value and must skip the number test below, which would refuse
              // it.
              if (item.is_null()) continue;
              if (item.is_object()) {
                // A range is checked by its own model; its refusal names the field.
                try {
                  (void)finder_range_model().validate(item);
                } catch (const InvalidInputError& e) {
                  // A field rule reports by returning text, while the nested model throws, so its
                  // message is carried over here as this field's refusal.
                  return std::string(e.what());
                }
                continue;
              }
              if (!item.is_number() || !std::isfinite(item.get<double>())) {
                return "Exit values must be finite numbers, ranges or null";
              }
            }
            return std::nullopt;
          }),
      },
      [](ValidatedModel& value) {
        const bool unified = value["mode"] == "unified";
        static const std::set<std::string> UNIFIED = {"tpPct", "slPct"};
        static const std::set<std::string> SEPARATE = {"longSlPct", "longTpPct", "shortSlPct", "shortTpPct"};
        const Json& values = value["values"];
        // Keys may be missing but not foreign to the mode: unified with tpPct alone passes,
        // unified with longTpPct is refused.
        for (auto it = values.begin(); it != values.end(); ++it) {
          if (!(unified ? UNIFIED : SEPARATE).contains(it.key()))
            refuse_model("Exit keys must match the selected mode");
        }
        for (const Json& item : values) {
          if (item.is_object()) {
            // Two comparisons cover the whole range, because the range model has already ensured
            // that end is not below start. A range from 5 to 20 passes, one from -1 to 5 fails on
            // its start.
            if (item["start"].get<double>() < 0 || item["end"].get<double>() > 10000) {
              refuse_model("Exit range outside 0–10000 percent");
            }
          } else if (item.is_number()) {
            const double v = item.get<double>();
            if (v < 0 || v > 10000) refuse_model("Invalid exit percent");
          }
        }
      }};
  return model;
}

const Strict& finder_settings_model() {
  static const Strict model{
      "FinderSettings",
      {
          optional_field(fraction("initialCapital").finite_only().above(0).maximum(1e9)),
          optional_field(fraction("commissionPct").finite_only().range(0, 10)),
          optional_field(fraction("commissionCashPerOrder").finite_only().range(0, 1e6)),
          optional_field(fraction("slippagePct").finite_only().range(0, 10)),
          optional_field(fraction("feeDiscountPct").finite_only().range(0, 100)),
          optional_field(fraction("fundingRatePerBar").finite_only().range(-1, 1)),
          optional_field(text("sizeBasis").choice({"cash", "equity"})),
          optional_field(flag("reverseEnabled")),
          optional_field(
              any("workers")
                  .schema(Json{{"anyOf", Json::array({Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 32}},
                                                      Json{{"type", "string"}, {"enum", Json::array({"auto"})}}})}})
                  .rule([](const Json& v) -> std::optional<std::string> {
                    // Settles just the type here: an integer or the word auto. The bounds follow
                    // in the record rule, so a value of 40 passes this step and is refused there.
                    if (v.is_number_integer() || v == "auto") return std::nullopt;
                    return "Use auto or 1–32 workers";
                  })),
          optional_field(record("dates", finder_dates_model())),
          optional_field(record("exits", finder_exits_model())),
      },
      [](ValidatedModel& value) {
        const Json& workers = value["workers"];
        // The integer test guards the conversions, so null and auto pass through untouched.
        if (workers.is_number_integer() && (workers.get<std::int64_t>() < 1 || workers.get<std::int64_t>() > 32)) {
          refuse_model("Use auto or 1–32 workers");
        }
      }};
  return model;
}

const Strict& finder_control_model() {
  static const Strict model{
      "FinderControl",
      {
          expected_state(),
          text("action").require().choice({"configure", "preview", "start", "status", "cancel"}),
          optional_field(hex32("scriptId")),
          optional_field(integer("revision").minimum(1)),
          optional_field(list("exchanges").of(Kind::Text).length(1, 5)),
          optional_field(list("symbols").of(Kind::Text).length(1, 20)),
          optional_field(list("bars").of(Kind::Text).length(1, 7)),
          optional_field(input_values("inputs")),
          optional_field(mapping("ranges").of(finder_range_model()).at_most(16)),
          optional_field(integer("downloadDays").range(1, 30)),
          optional_field(record("settings", finder_settings_model())),
      },
      [](ValidatedModel& value) {
        if (value["action"] == "configure") {
          // Script id and revision come together or not at all. Comparing the two presence flags
          // refuses either one alone, while a call with neither may still patch the other
          // settings.
          if (given_field(value, "scriptId") != given_field(value, "revision"))
            refuse_model("Supply an exact script revision");
        } else {
          for (const char* name : {"scriptId", "revision", "exchanges", "symbols", "bars", "inputs", "ranges",
                                   "downloadDays", "settings"}) {
            if (given_field(value, name)) refuse_model("Configuration fields require configure");
          }
        }
        for (const char* name : {"exchanges", "symbols", "bars"}) {
          if (!given_field(value, name)) continue;
          // The set is new for each list, so uniqueness holds within a list and not across them.
          std::set<std::string> seen;
          for (const Json& item : value[name]) {
            const std::string& s = item.get_ref<const std::string&>();
            // The insert runs last, after the emptiness and length tests, and its flag is false
            // for a repeated value. Trimming serves the emptiness test alone: the comparison uses
            // the text as sent and tells upper from lower case.
            if (text::trim(s).empty() || text::length(s) > 100 || !seen.insert(s).second) {
              refuse_model("Use unique nonempty market values");
            }
          }
        }
      }};
  return model;
}

const Strict& chart_navigate_model() {
  static const Strict model{
      "ChartNavigate",
      {
          expected_state(),
          text("action").require().choice({"fit", "range", "trade", "pane", "replay"}),
          optional_field(flag("enabled")),
          optional_field(integer("replayTime").minimum(0)),
          optional_field(integer("startTime").minimum(0)),
          optional_field(integer("endTime").minimum(0)),
          optional_field(integer("tradeIndex").minimum(0)),
          optional_field(integer("pane").range(0, 5)),
      },
      [](ValidatedModel& value) {
        const std::string& action = value["action"].get_ref<const std::string&>();
        const auto fields = {"startTime", "endTime", "tradeIndex", "pane", "enabled", "replayTime"};
        bool ok = false;
        if (action == "fit") {
          ok = exactly(value, fields, {});
        } else if (action == "range") {
          ok = exactly(value, fields, {"startTime", "endTime"});
        } else if (action == "trade") {
          ok = exactly(value, fields, {"tradeIndex"});
        } else if (action == "pane") {
          // The field allows 0 to 5, so a pane is chosen by a zero-based index among at most six.
          ok = exactly(value, fields, {"pane"});
        } else if (value["enabled"] == true) {
          // Switching replay on needs the moment to replay from. A missing or false enabled goes
          // to the last branch, which still demands that enabled be given, so replay without it is
          // refused, as is false together with replayTime.
          ok = exactly(value, fields, {"enabled", "replayTime"});
        } else {
          ok = exactly(value, fields, {"enabled"});
        }
        if (!ok) refuse_model("Supply only the fields required by the navigation action");
        // Comes after the refusal above, which guarantees that both times are present. The end has
        // to be strictly later, so equal times are refused.
        if (action == "range" && value["endTime"].get<std::int64_t>() <= value["startTime"].get<std::int64_t>()) {
          refuse_model("Range end must follow start");
        }
      }};
  return model;
}

// The capital and cost fields have the same bounds as in the finder settings, so a limit changed
// in one place should be changed in the other. Left out, each of the four holds null, which stays
// distinct from an explicit 0 commission.
const Strict& strategy_configure_model() {
  static const Strict model{"StrategyConfigure",
                            {
                                hex32("scriptId").require(),
                                integer("revision").require().minimum(1),
                                expected_state(),
                                input_values("inputs"),
                                optional_field(fraction("initialCapital").finite_only().above(0).maximum(1e9)),
                                optional_field(fraction("commissionPct").finite_only().range(0, 10)),
                                optional_field(fraction("commissionCashPerOrder").finite_only().range(0, 1e6)),
                                optional_field(fraction("slippagePct").finite_only().range(0, 10)),
                            }};
  return model;
}

}  // namespace vexlo::agent
