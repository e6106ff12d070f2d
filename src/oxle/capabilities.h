#pragma once
// The language capability catalogue: one versioned, machine-readable contract
// of what Oxle offers in this build (functions with signatures and behaviour
// texts, reference builtins, standard libraries, host services, features and
// numeric limits), shared by the compiler, the editor and agents. Listing a
// feature as implemented claims availability, not verification against any
// outside reference; every feature entry says so.
//
// Built from the builtin tables the evaluator dispatches on, afresh on every
// call: the catalogue never drifts from them and never shares objects with them.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/json.h"

namespace vexlo::oxle {

// The alert capability document of the alert service, embedded unchanged as
// the host service "alerts" of version 2. Its errors pass through.
using AlertCapabilities = std::function<Json()>;

struct CatalogFeature {
  std::string_view name;
  std::span<const std::string_view> versions;  // empty: excluded altogether
  std::string_view implementation;             // "implemented" or "excluded"
  std::string_view exposure;
};
// FEATURES, 38 rows in catalogue order.
std::span<const CatalogFeature> catalog_features();

struct CatalogLimit {
  std::string_view name;
  std::int64_t value;
};
// The 42 published limits, in catalogue order.
std::span<const CatalogLimit> catalog_limits();

// The most plots one study may draw; stays in step with the study's own bound.
inline constexpr std::int64_t CATALOG_MAX_PLOTS = 32;

// The contract of language version `version` (1 or 2, as a whole number or a
// text). InvalidInputError "Oxle capability version must be 1 or 2." for any
// other; the behaviour contract's coverage failure passes through. Version 2
// needs `alerts` (UnavailableError without it).
Json catalog_contract(const Json& version = Json(2), const AlertCapabilities& alerts = {});

// {schemaVersion, language, languageVersion, catalogSha256, engineSha256,
// functionCount, externalEquivalence}: the contract's identity beside the
// running engine's digest.
Json capability_identity(const Json& version = Json(2), const AlertCapabilities& alerts = {});

}  // namespace vexlo::oxle
