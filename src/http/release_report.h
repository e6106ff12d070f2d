#pragma once
// The two read-only reports of the installed release: the release report
// (versions, whether saved results and persisted jobs are readable by this
// version, the state database summary, the matching container image and its
// upgrade steps) and the fixed support scope of the release's market matrix.
// The release report reads files and the state database: callers keep it off
// the event loop.
#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/settings.h"

namespace vexlo::http {

inline constexpr std::array<std::string_view, 6> TARGET_EXCHANGES = {"blofin", "bybit",  "bitget",
                                                                     "bitunix", "okx", "hyperliquid"};
inline constexpr std::array<std::string_view, 3> TARGET_SYMBOLS = {"BTC", "ETH", "SOL"};
inline constexpr std::array<std::string_view, 8> TARGET_BARS = {"1m", "3m", "5m", "15m", "30m", "1H", "4H", "1D"};
inline constexpr std::size_t TARGET_COMBINATIONS = TARGET_EXCHANGES.size() * TARGET_SYMBOLS.size() * TARGET_BARS.size();

inline constexpr std::string_view IMAGE_REPOSITORY_VARIABLE = "VEXLO_IMAGE_REPOSITORY";
inline constexpr std::string_view IMAGE_REPOSITORY_DEFAULT = "ghcr.io/vexlo/vexlo-node";
inline constexpr std::size_t SCHEMA_SCAN_EXAMPLES = 5;

// {compatible, incompatible, unreadable, examples} over the files of `dir`
// itself (not its subfolders) whose names start with `prefix` and end with
// ".json", in ascending path order. A missing folder gives all zeros.
Json scan_schema_files(const std::filesystem::path& dir, std::string_view prefix, const std::set<std::string>& compatible);

// Failures of the state database propagate; unreadable files never do.
Json build_release_report(const foundation::RuntimeSettings& settings);
Json release_support();
// The canonical perpetual instrument of the market matrix; InvalidInputError
// "Unknown release diagnostic market" outside it.
std::string target_symbol(std::string_view exchange, std::string_view asset);

}  // namespace vexlo::http
