#pragma once
// Agent data contexts: bounded acquisition of public native-interval candles
// into immutable context snapshots, the admission of the snapshot references
// a tool call names, and the coverage proof of those snapshots inside a
// backtest child. Nothing numerical ever downloads: only an acquisition job
// publishes a snapshot, and only a complete one.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vexlo::contexts {
class ContextProvider;
}
namespace vexlo::market {
class HistoryStorage;
}
namespace vexlo::oxle {
struct OxleProgram;
struct ContextEnvelope;
}

namespace vexlo::agent {

class ActionService;

inline constexpr const char* NATIVE_PREFIX = "_vexlo_native_";
inline constexpr const char* PAGES_FOLDER = "downloaded-pages";

// Refuses malformed names or ids, and ids that no completed job of the
// workspace produced. The caller holds the service lock.
void validate_owned_refs(ActionService& service, const std::string& workspace, const Json& refs);

struct AcquireServices {
  contexts::ContextProvider* provider = nullptr;  // required
  std::filesystem::path root{};                   // the snapshot store; empty: the data directory's
  std::filesystem::path data_dir{};               // page files go to its "backfills" without a root
  // The process's history storage admission (a private one when empty).
  std::shared_ptr<market::HistoryStorage> storage{};
};

// The acquisition receipt {snapshot, coverage, market, publication} of
// `request`; blocks the calling thread on an event loop of its own.
Json acquire(const Json& request, const std::atomic<bool>* cancel, const AcquireServices& services);

using NamedEnvelopes = std::vector<std::pair<std::string, std::shared_ptr<const oxle::ContextEnvelope>>>;

// Coverage by context name of the named contexts over the tested chart
// range, in their order; InvalidInputError "Insufficient strategy history in
// context ..." or "Incomplete strategy data in context ...".
Json entry_coverage(const oxle::OxleProgram& program, const Json& inputs, const NamedEnvelopes& contexts,
                    const Json& candles, std::int64_t chart_ms);

// "1,500"
std::string with_thousands(std::int64_t count);

}  // namespace vexlo::agent
