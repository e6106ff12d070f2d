#pragma once
// Alert definitions: the alert system's named limits and profile tags, the
// strict records of definitions, partial changes and evaluator samples, the
// capability document clients read, and `freeze_definition`, which admits a
// definition and turns it into an immutable, digest-stamped revision.
//
//   Json frozen = freeze_definition(body);   // InvalidInputError, OxleError
//   frozen["definitionSha256"]               // digest of frozen["spec"]
//
// Nothing here touches storage, feeds, workers or notifications.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/json.h"
#include "oxle/capabilities.h"
#include "research/records.h"

namespace vexlo::research {

inline constexpr std::string_view PROFILE = "oxle-live-alerts-closed-bars-1";
inline constexpr std::string_view LIVE_PRICE_PROFILE = "oxle-live-price-observations-1";
inline constexpr std::string_view LIVE_OXLE_PROFILE = "oxle-live-oxle-reconstruction-1";
inline constexpr std::int64_t LIVE_OXLE_MAX_ROWS = 5000;

// The named bounds, published unchanged under the capability document's limits.
inline constexpr std::int64_t LIMIT_DEFINITIONS = 128;
inline constexpr std::int64_t LIMIT_ENABLED_ALERTS = 32;
inline constexpr std::int64_t LIMIT_FEED_CONTEXTS = 8;
inline constexpr std::int64_t LIMIT_LIVE_OXLE_ALERTS = 2;
inline constexpr std::int64_t LIMIT_REVISIONS_PER_ALERT = 128;
inline constexpr std::int64_t LIMIT_COMMANDS_PER_OWNER = 10000;
inline constexpr std::int64_t LIMIT_COMMITS_PER_ALERT = 10000;
inline constexpr std::int64_t LIMIT_EVENTS_PER_ALERT = 10000;
inline constexpr std::int64_t LIMIT_PAGE_ITEMS = 100;
inline constexpr std::int64_t LIMIT_DEFINITION_BYTES = 1048576;
inline constexpr std::int64_t LIMIT_CHECKPOINT_BYTES = 262144;
inline constexpr std::int64_t LIMIT_QUALITY_BYTES = 16384;
inline constexpr std::int64_t LIMIT_DELIVERY_ATTEMPTS = 5;
inline constexpr std::int64_t LIMIT_DELIVERY_LEASE_MS = 30000;
inline constexpr std::int64_t MIN_COOLDOWN_MS = 1000;
inline constexpr std::int64_t MAX_COOLDOWN_MS = 86400000;
inline constexpr std::int64_t MAX_INTERVAL_MS = 2678400000;  // 31 days

// {definitions, enabledAlerts, ...}: the mapping of every bound above by its key.
Json alert_limits();

// The packaged price-alert script, under the application root. Its exact text
// is the only script a checked price rule may carry.
inline constexpr std::string_view PRICE_PATH = application_files::PRICE_ALERT_SCRIPT;
inline constexpr std::array<std::string_view, 4> PRICE_CONDITIONS = {"above", "below", "crossing_above",
                                                                     "crossing_below"};
std::filesystem::path price_script_path();

// The strict records.
const Strict& alert_delivery();
const Strict& alert_spec();
const Strict& alert_delivery_patch();
const Strict& alert_patch();
const Strict& alert_sample();

// The complete sample record; `final` and `complete` must be the boolean true
// before any other check ("Alert observations must be explicitly final and complete.").
Json alert_sample_record(const Json& raw);
// The supplied fields of a valid patch, in the client's own terms: absent
// fields stay absent, and a delivery patch keeps only its supplied settings.
Json alert_patch_fields(const Json& raw);

// The canonical ASCII JSON text of `value` (sorted keys, no blanks, \u escapes);
// NaN and the infinities are refused (InvalidInputError).
std::string encoded(const Json& value);
// `value` when encoded(value) is at most `limit` bytes; else InvalidInputError
// "{label} reached its storage bound; existing state was retained."
const Json& bounded(const Json& value, std::int64_t limit, std::string_view label);

// Whether `spec` (an alert specification, raw or complete) is a checked price
// rule: the packaged script's exact text, a price condition, no libraries and
// no stream context references. An unreadable script file matches nothing.
bool checked_price_rule(const Json& spec);

// The capability document, built afresh on every call.
Json capability_contract();
// The same as the language catalogue's alert service.
oxle::AlertCapabilities alert_capabilities();

// Admits `raw` and returns its frozen definition {schemaVersion, profile, spec,
// timeframeMs, engine, sourceSha256, librariesSha256, libraryLock,
// inputsSha256, definitionSha256}. Parses the script: may take long.
Json freeze_definition(const Json& raw);

// The bar length of a bar text of the admitted grammar, in milliseconds, with
// its normal form; InvalidInputError for any other text or a bar over 31 days.
struct AlertInterval {
  std::int64_t ms = 0;
  std::string bar;
};
AlertInterval alert_interval(std::string_view bar);

// Readers of stored definitions, with the defaults of older records.
std::int64_t definition_schema_version(const Json& definition);
std::string definition_profile(const Json& definition);
std::string spec_timing(const Json& spec);
Json spec_delivery(const Json& spec);

}  // namespace vexlo::research
