#pragma once
// The writer of labelled backfill files: a new "entire_<uuid hex>.parquet" in
// the backfill directory for every save, never rewritten or deleted. The file
// is written under a temporary name, checked against the storage budget, made
// durable and then hard-linked to its final name, so a name that exists is
// never replaced; the temporary file is always removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "parquet/table.h"

namespace vexlo::market::download {

inline constexpr std::size_t BACKFILL_ROW_GROUP_ROWS = 4'096;

// The storage budget check of the directory for `estimated_bytes` more (throws when refused).
using BudgetCheck = std::function<void(const std::filesystem::path& directory, std::uint64_t estimated_bytes)>;

// `rows` keyed by time. Bitunix futures files get the candle store's eight
// columns then `final` and `partial`; other markets the fields of the earliest
// row in its order (time as integers, flags as booleans, other numbers as
// floats). `market` is the market's description, stored as the one label key.
// Nothing is written and nothing returned for no rows.
std::optional<std::filesystem::path> save_download(const std::filesystem::path& directory, const Json& market,
                                                   const std::map<std::int64_t, Json>& rows,
                                                   const BudgetCheck& check_budget);

// The same write for a table already in the backfill layout (the publication of
// a range download's journal); `table` must have rows.
std::filesystem::path save_backfill_table(const std::filesystem::path& directory, const Json& market,
                                          const parquet::Table& table, const BudgetCheck& check_budget);

// The same write under the name `stem` + ".parquet"; `label` null: no label key.
// An existing file of that name fails the save and is left as it is.
std::filesystem::path save_backfill_table_as(const std::filesystem::path& directory, const std::string& stem,
                                             const Json& label, const parquet::Table& table,
                                             const BudgetCheck& check_budget);

}  // namespace vexlo::market::download
