#pragma once
// Saved visual pages: the recorded account plot history of a saved single run,
// served in bounded pages. The process validates one result at a time under one
// lock and keeps the last validated bundle (at most 40 MiB of JSON text), keyed by
// the stamps of the result and snapshot files so that any rewrite is noticed.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "market/snapshots/research_chart.h"

namespace vexlo::market::snapshots {

inline constexpr std::size_t VISUAL_CACHE_MAX_BYTES = 41'943'040;
inline constexpr std::int64_t MAX_PAGE_ROWS = 1'024;
inline constexpr std::size_t MAX_PAGE_TEXT_BYTES = 8'388'608;
// Largest result file parsed for paging.
inline constexpr std::uintmax_t MAX_RESULT_FILE_BYTES = 512u * 1024u * 1024u;

// {ref, visual, requestedInputs, libraries} of a chart from read_chart.
Json saved_visual_bundle(const Json& chart, const Json& saved, const Json& identity);
// One page of a bundle; `offset` and `limit` are JSON whole numbers (booleans refused).
Json saved_visual_slice(const Json& bundle, const Json& offset, const Json& limit);
// Without the cache: the range check, read_chart, the bundle and the slice.
Json saved_visual_page(const std::filesystem::path& results_dir, const std::string& filename, const Json& saved,
                       const Json& identity, const Json& offset, const Json& limit, const RunCaptureServices& services);
// Through the process-wide cache; `filename` must be a bare ".json" name.
Json read_saved_visual_page(const std::filesystem::path& results_dir, const std::string& filename,
                            const Json& identity, const Json& offset = 0, const Json& limit = MAX_PAGE_ROWS,
                            const RunCaptureServices& services = {});

}  // namespace vexlo::market::snapshots
