#pragma once
// Shared pieces of the download tests: a scratch folder and small stand-ins for
// the market catalogue's receipts and Bitunix canonical form.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "market/download/journal.h"
#include "../../temp_folder.h"

namespace vexlo::market::download::testing {

using ScratchDir = ::vexlo::testing::TempFolder;

// Receipts that record what they were built from, so tests can check the inputs.
inline JournalServices fake_services(std::int64_t now = 1'700'000'000'000) {
  JournalServices s;
  s.now_ms = [now] { return now; };
  s.empty_receipt = [](const Json& record, std::int64_t at) {
    return Json{{"status", "incomplete"}, {"startMs", record.value("startMs", 0)}, {"nowMs", at}, {"count", 0}};
  };
  s.receipt_from_times = [](const Json&, std::span<const std::int64_t> times, const std::string& sha,
                            std::int64_t at) {
    return Json{{"status", "published"}, {"count", times.size()}, {"candlesSha256", sha}, {"nowMs", at}};
  };
  s.canonical_candle = [](const Json& row) {
    Json out = row;
    if (row.contains("providerHigh") || row.contains("providerLow")) return out;
    // Rows that do not hold four numbers are left for the validation to refuse.
    for (const char* key : {"open", "high", "low", "close"}) {
      if (!row.contains(key) || !row.at(key).is_number()) return out;
    }
    const double o = row.at("open").get<double>(), h = row.at("high").get<double>();
    const double l = row.at("low").get<double>(), c = row.at("close").get<double>();
    out["providerHigh"] = h;
    out["providerLow"] = l;
    out["high"] = std::max({o, h, l, c});
    out["low"] = std::min({o, h, l, c});
    return out;
  };
  s.recorded_bounds = [](const Json& row) -> std::optional<std::pair<double, double>> {
    if (!row.contains("providerHigh")) return std::nullopt;
    const double ph = row.at("providerHigh").get<double>(), pl = row.at("providerLow").get<double>();
    const double o = row.at("open").get<double>(), c = row.at("close").get<double>();
    if (row.at("high").get<double>() != std::max({ph, o, c}) || row.at("low").get<double>() != std::min({pl, o, c})) {
      throw InvalidInputError("Invalid original Bitunix price bounds");
    }
    return std::pair{ph, pl};
  };
  return s;
}

// Every byte of a file; empty when there is none.
inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vexlo::market::download::testing
