/*
 * Saved results, stored jobs and old job snapshots are checked against the schema versions this
 * build accepts, and the findings become a JSON report with upgrade advice. The file scan and the
 * database each give a summary with the same counters, which small predicates turn into messages;
 * the messages alone decide between "ok" and "warning". Separately, a fixed statement of the
 * supported scope is produced, and an exchange and asset are mapped to that venue's symbol.
 */
#include "http/release_report.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"

namespace vexlo::http {

namespace fs = std::filesystem;

namespace {

// The views are copied into owned strings; the set also sorts them and drops duplicates, which
// gives the report lists a stable order.
std::set<std::string> as_set(std::span<const std::string_view> items) { return {items.begin(), items.end()}; }

Json sorted_list(const std::set<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);  // std::set iterates sorted
  return out;
}

// The stored version as text: "" when absent, a number's decimal text.
std::optional<std::string> schema_text(const Json& document) {
  // A number and a string with the same digits count as the same version: 3 and "3" both give "3".
  // An absent or null version gives an empty text, which the scan reports as "missing" and not as
  // unreadable.
  const auto it = document.find("schemaVersion");
  if (it == document.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return write_json(*it);
  return write_json(*it);
}

// The output is assigned only on success. An empty file still counts as read; its empty text then
// fails in the parser, so the scan lists it as unreadable.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(buffer).str();
  return true;
}

// Compatible entries count here too, unlike in has_problems: a single old job snapshot with a
// compatible schema is enough for the legacy message.
bool any_found(const Json& summary) {
  return summary.at("compatible").get<std::int64_t>() + summary.at("incompatible").get<std::int64_t>() +
             summary.at("unreadable").get<std::int64_t>() >
         0;
}

bool has_problems(const Json& summary) {
  return summary.at("incompatible").get<std::int64_t>() > 0 || summary.at("unreadable").get<std::int64_t>() > 0;
}

std::string image_repository() {
  // A variable that is set but empty is treated like an unset one and gives the default
  // repository.
  const char* value = std::getenv(std::string(IMAGE_REPOSITORY_VARIABLE).c_str());
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(IMAGE_REPOSITORY_DEFAULT);
}

}  // namespace

Json scan_schema_files(const fs::path& dir, std::string_view prefix, const std::set<std::string>& compatible) {
  std::int64_t ok = 0;
  std::int64_t bad = 0;
  std::int64_t unreadable = 0;
  Json examples = Json::array();
  // The counters are captured by reference, so each call reports their values at that moment; the
  // early return below gives zeros and an empty example list.
  const auto summary = [&] {
    return Json{{"compatible", ok}, {"incompatible", bad}, {"unreadable", unreadable}, {"examples", examples}};
  };
  // The error-code overloads keep a missing or unlistable directory from throwing. If listing
  // fails midway, the loop ends and the names gathered so far are still examined.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return summary();
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 5 is the length of ".json", so prefix and suffix cannot overlap: with "job_" the
    // shortest name that passes is "job_.json", 9 characters. Names that begin with a dot are
    // skipped.
    if (name.size() < prefix.size() + 5 || name.front() == '.' || !name.starts_with(prefix) || !name.ends_with(".json")) continue;
    // A separate error code is used so that a failed type check skips this one entry; sharing the
    // loop's code would end the whole listing.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the limited examples the same from run to run.
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    // An empty optional means unreadable, and three cases leave it so: the file could not be read,
    // its text did not parse, or the document is not an object.
    std::optional<std::string> version;
    std::string text;
    if (read_file(path, text)) {
      try {
        const Json document = parse_json(text);
        if (document.is_object()) version = schema_text(document);
      } catch (const std::exception&) {
      }
    }
    if (!version) {
      ++unreadable;
      // Only the examples are capped, and both kinds of problem share the cap; the counters go on
      // over all the files.
      if (examples.size() < SCHEMA_SCAN_EXAMPLES) examples.push_back(Json{{"file", name}, {"schemaVersion", "unreadable"}});
    } else if (compatible.contains(*version)) {
      ++ok;
    } else {
      ++bad;
      if (examples.size() < SCHEMA_SCAN_EXAMPLES)
        examples.push_back(Json{{"file", name}, {"schemaVersion", version->empty() ? "missing" : *version}});
    }
  }
  return summary();
}

Json build_release_report(const foundation::RuntimeSettings& settings) {
  foundation::StateDB& db = foundation::get_state_db(settings);
  const std::set<std::string> result_schemas = as_set(foundation::COMPATIBLE_RESULT_SCHEMAS);
  const std::set<std::string> job_schemas = as_set(foundation::COMPATIBLE_JOB_SCHEMAS);
  const Json results = scan_schema_files(settings.results_dir, "", result_schemas);
  // The predicates and the report read this summary like a file scan, so it must carry the
  // compatible, incompatible and unreadable counts; the predicates read them with at(), which
  // throws if one is absent.
  const Json jobs = db.job_schema_summary(job_schemas);
  const Json legacy = scan_schema_files(settings.state_dir / "jobs", "job_", job_schemas);
  const Json database = db.meta_summary();

  const bool semver = foundation::is_valid_semver(settings.app_version);
  Json messages = Json::array();
  if (!semver) messages.push_back("App version '" + settings.app_version + "' is not valid semver.");
  if (has_problems(results))
    messages.push_back("Some saved result files need migration or cleanup before a future schema bump.");
  if (has_problems(jobs))
    messages.push_back("Some persisted SQLite job rows are from an incompatible or unreadable state format.");
  if (any_found(legacy))
    messages.push_back("Legacy JSON job snapshots are still present under state/jobs and should be migrated or cleaned up.");
  // The status follows from the list, so a new check only has to add its message to turn the
  // report into a warning.
  const std::string status = messages.empty() ? "ok" : "warning";
  // Version 1.4.0 gives the tag "v1.4.0". The tag is built even when the version fails the semver
  // check; that case only adds a message.
  const std::string tag = "v" + settings.app_version;

  Json report;
  report["status"] = status;
  report["version"] = settings.app_version;
  report["schemaVersion"] = settings.schema_version;
  report["engineVersion"] = settings.engine_version;
  report["semverValid"] = semver;
  report["compatibleResultSchemas"] = sorted_list(result_schemas);
  report["compatibleJobSchemas"] = sorted_list(job_schemas);
  // The overall status is repeated here, so the two fields always agree.
  report["migrationCheck"] = Json{{"status", status}, {"results", results}, {"jobs", jobs}, {"legacyJobs", legacy},
                                  {"messages", messages}};
  report["database"] = database;
  report["image"] = Json{{"repository", image_repository()},
                         {"recommendedTag", tag},
                         {"rollbackTagHint", "Keep the previous image tag available before promoting " + tag + "."}};
  report["upgradeGuide"] = Json{
      {"steps",
       {"Review CHANGELOG.md before upgrading.", "Run the CI and Docker smoke checks against the release candidate.",
        "Back up state/ and results/ before applying a schema or engine bump.",
        "Rebuild the node and confirm /api/system/profile reports a clean migration check."}},
      {"rollback",
       {"Stop the current container.", "Redeploy the previous image tag or checkout.",
        "Restore state/ and results/ from backup if the schema changed."}}};
  return report;
}

// Apart from the lists and the combination count, which come from constants, the values are
// literals. Nothing is measured or looked up when this is called, so a changed qualification has
// to be edited here.
Json release_support() {
  const auto list = [](auto items) {
    Json out = Json::array();
    for (std::string_view item : items) out.push_back(std::string(item));
    return out;
  };
  // Starting from an explicit object keeps this field an object even if the exchange list were
  // empty.
  Json qualification = Json::object();
  for (std::string_view exchange : market::SUPPORTED_EXCHANGES)
    qualification[std::string(exchange)] = "pending-final-candidate-acceptance";
  Json scope;
  scope["version"] = 1;
  scope["stage"] = "development";
  scope["platform"] = Json{{"architecture", "arm64"}, {"minimumMacOS", "14.0"}};
  scope["targetExchanges"] = list(TARGET_EXCHANGES);
  scope["targetSymbols"] = list(TARGET_SYMBOLS);
  scope["targetBars"] = list(TARGET_BARS);
  scope["supportedExchanges"] = list(market::SUPPORTED_EXCHANGES);
  scope["marketMatrixCombinations"] = TARGET_COMBINATIONS;
  scope["exchangeQualification"] = std::move(qualification);
  scope["otherExchanges"] = "not-integrated";
  scope["pineCompatibility"] = "documented subset; external comparison pending";
  scope["publicReleaseQualified"] = false;
  scope["legacyR7MigrationQualified"] = false;
  return scope;
}

std::string target_symbol(std::string_view exchange, std::string_view asset) {
  const auto in = [](auto items, std::string_view value) {
    return std::find(items.begin(), items.end(), value) != items.end();
  };
  // Both names must be on the target lists before a symbol is formed, so the last return serves
  // only listed exchanges without a format of their own. For a listed asset BTC, okx gives
  // "BTC-USDT-SWAP", blofin "BTC-USDT", and an exchange that reaches the last line "BTCUSDT".
  if (!in(TARGET_EXCHANGES, exchange) || !in(TARGET_SYMBOLS, asset))
    throw InvalidInputError("Unknown release diagnostic market");
  std::string symbol(asset);
  if (exchange == "hyperliquid") return symbol + "-USDC";
  if (exchange == "okx") return symbol + "-USDT-SWAP";
  if (exchange == "blofin") return symbol + "-USDT";
  return symbol + "USDT";
}

}  // namespace vexlo::http
