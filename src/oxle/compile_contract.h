#pragma once
// The compile contract of one script: what the editor, the backtest routes and
// agents learn of a script without running it (name, version, kind, parameters,
// data streams, warnings, entry-history needs) beside the identities of the
// engine, the language reference and the capability catalogue it was compiled
// against. It is computed in a disposable worker process (worker/engine/compile_worker.h);
// this is the pure function that builds it.
#include <functional>

#include "common/json.h"
#include "oxle/capabilities.h"

namespace vexlo::oxle {

// What the contract reads beyond the language tables. Empty members take the
// running process's own (engine_identity(), documentation_identity()); `alerts`
// has no default: without it a version-2 script has no capability identity.
struct CompileServices {
  std::function<Json()> engine_identity{};
  std::function<Json()> documentation_identity{};
  AlertCapabilities alerts{};
};

// The contract of a compile payload {code, libraries, includeInspection[,
// historyInputs]}; other members are ignored. Members, in this order: name,
// version, kind, compilerIdentity, documentation, capabilities {boundedLoops,
// manifest}, libraryLock, dataStreams, semantics, warnings, historyRequirements
// (version 2 only; empty otherwise), params, settings, and inspection (the
// compiler inspection manifest) only when includeInspection is true.
//
// Errors: a missing code, libraries or includeInspection, or an includeInspection
// that is no boolean, fail as the JSON accessors do (an internal failure to the
// worker's parent); script errors of parsing and inspection pass unchanged; a
// failure of an identity service other than a script error becomes an OxleError
// with the same message (its cause nested), so that the parent sees it.
Json compile_payload(const Json& payload, const CompileServices& services = {});

}  // namespace vexlo::oxle
