/*
 * Pages of a saved run's recorded plot history are cut here from a bundle that has first been
 * checked against its result file and snapshot. The cached reader keeps the last good bundle in
 * one entry shared by the process and guarded by a mutex; a miss goes through `read_chart` and
 * `saved_visual_bundle`, and hit or miss ends in `saved_visual_slice`. File stamps taken before
 * and after the work decide whether the entry may be used. `saved_visual_page` takes the same path
 * for a result already in memory, without the cache.
 */
#include "market/snapshots/saved_visual.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include "common/errors.h"

namespace vexlo::market::snapshots {
namespace fs = std::filesystem;
namespace {

constexpr const char* BAD_RANGE = "Invalid saved visual page range.";
// Left out of the bulk copy in `saved_visual_slice`, which adds them again cut to the page.
constexpr const char* PER_CANDLE[] = {"renderPlan", "times", "observedAt", "final"};
constexpr const char* FIRST_PAGE_ONLY[] = {"objectTimeline", "panelTrades"};

std::string ordinary_text(const Json& value) {
  JsonWriteOptions options;
  options.spaced = true;
  options.ensure_ascii = true;
  return write_json(value, options);
}

bool whole(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::pair<std::int64_t, std::int64_t> page_range(const Json& offset, const Json& limit) {
  if (!whole(offset) || !whole(limit)) throw InvalidInputError(BAD_RANGE);
  if (offset.is_number_integer() && offset.get<std::int64_t>() < 0) throw InvalidInputError(BAD_RANGE);
  // A limit below 1 is refused because such a page would never advance `nextOffset`.
  if (limit.is_number_integer() && limit.get<std::int64_t>() < 1) throw InvalidInputError(BAD_RANGE);
  if (limit.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_PAGE_ROWS)) throw InvalidInputError(BAD_RANGE);
  if (offset.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw InvalidInputError(BAD_RANGE);
  return {offset.get<std::int64_t>(), limit.get<std::int64_t>()};
}

// A list shorter than the page range gives fewer items or none, without an error.
Json slice(const Json& list, std::int64_t from, std::int64_t to) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  const auto size = static_cast<std::int64_t>(list.size());
  for (std::int64_t i = from; i < to && i < size; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

const Json& saved_visual_member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_one_of(const std::string& key, const auto& names) {
  for (const char* name : names)
    if (key == name) return true;
  return false;
}

std::string read_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw fs::filesystem_error("Cannot read the saved result", path, ec);
  if (size > MAX_RESULT_FILE_BYTES) throw InvalidInputError("Saved result file is too large to read.");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read the saved result", path, std::make_error_code(std::errc::io_error));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// (device, inode, size, modification ns, status-change ns), following links.
using Stamp = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

// A replaced file usually shows a new inode, and an edit that puts the old modification time back
// still moves the status-change time, so both are part of the stamp.
Stamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("Cannot read the file status", path, std::error_code(errno, std::generic_category()));
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

struct CacheKey {
  std::string folder;
  std::string filename;
  // Part of the key because the bundle was accepted for this identity; another one has to miss and
  // pass the test in `saved_visual_bundle`.
  std::string identity;
  std::pair<Stamp, Stamp> stamps;
  bool operator==(const CacheKey&) const = default;
};

struct VisualCache {
  std::mutex lock;
  std::optional<std::pair<CacheKey, Json>> entry;
};

VisualCache& visual_cache() {
  static VisualCache cache;
  return cache;
}

}  // namespace

Json saved_visual_bundle(const Json& chart, const Json& saved, const Json& identity) {
  const Json& ref = saved_visual_member(chart, "savedRunVisualRef");
  if (ref.is_null()) {
    const Json& reason = saved_visual_member(chart, "savedRunVisualReason");
    const bool empty = !reason.is_string() || reason.get<std::string>().empty();
    throw InvalidInputError(empty ? std::string("This saved run has no recorded account plot history. Rerun "
                                                "explicitly to capture it.")
                                  : reason.get<std::string>());
  }
  if (!identity.is_string() || identity != saved_visual_member(ref, "identity"))
    throw InvalidInputError("Saved run plot identity changed; select the intended result again.");
  const Json& result = saved_visual_member(saved, "result");
  const Json& strategy = saved_visual_member(result, "strategy");
  Json bundle = Json::object();
  bundle["ref"] = ref;
  bundle["visual"] = saved_visual_member(result, "savedRunVisual");
  const Json& inputs = saved_visual_member(strategy, "inputs");
  const Json& libraries = saved_visual_member(strategy, "libraries");
  bundle["requestedInputs"] = inputs.is_null() ? Json::object() : inputs;
  bundle["libraries"] = libraries.is_null() ? Json::object() : libraries;
  return bundle;
}

Json saved_visual_slice(const Json& bundle, const Json& offset_value, const Json& limit_value) {
  const auto [offset, limit] = page_range(offset_value, limit_value);
  const Json& visual = saved_visual_member(bundle, "visual");
  const Json& times = saved_visual_member(visual, "times");
  const std::int64_t n = times.is_array() ? static_cast<std::int64_t>(times.size()) : 0;
  // With no recorded times even offset 0 is refused. The test also comes before the sum below,
  // which therefore starts from an offset smaller than the history length.
  if (offset >= n) throw InvalidInputError("Saved visual offset exceeds the recorded history.");
  // With 10 candles, offset 8 and limit 5 this gives 10, so the page holds rows 8 and 9.
  // `nextOffset` equal to `candleCount` marks the last page.
  const std::int64_t next = std::min(n, offset + limit);

  Json page = Json::object();
  if (visual.is_object())
    for (auto it = visual.begin(); it != visual.end(); ++it)
      if (!is_one_of(it.key(), PER_CANDLE)) page[it.key()] = *it;
  // Set after the copy, so the page's own keys replace equally named members of the visual.
  const Json& ref = saved_visual_member(bundle, "ref");
  page["ref"] = ref;
  page["timeframeMs"] = saved_visual_member(ref, "timeframeMs");
  page["offset"] = offset;
  page["nextOffset"] = next;
  page["candleCount"] = n;
  page["requestedInputs"] = saved_visual_member(bundle, "requestedInputs");
  page["libraries"] = saved_visual_member(bundle, "libraries");
  page["times"] = slice(times, offset, next);
  const Json& observed = saved_visual_member(visual, "observedAt");
  const Json& final = saved_visual_member(visual, "final");
  if (observed.is_array()) {
    page["observedAt"] = slice(observed, offset, next);
  } else {
    page["observedAt"] = Json::array();
    for (std::int64_t i = offset; i < next; ++i) page["observedAt"].push_back(nullptr);
  }
  if (final.is_array()) {
    page["final"] = slice(final, offset, next);
  } else {
    page["final"] = Json::array();
    for (std::int64_t i = offset; i < next; ++i) page["final"].push_back(true);
  }
  Json plan = Json::array();
  const Json& draws = saved_visual_member(visual, "renderPlan");
  if (draws.is_array()) {
    for (const Json& draw : draws) {
      // Non-object draws are passed on too, which keeps each draw at the same position on all
      // pages.
      if (!draw.is_object()) {
        plan.push_back(draw);
        continue;
      }
      Json cut = Json::object();
      for (auto it = draw.begin(); it != draw.end(); ++it) {
        if (is_one_of(it.key(), FIRST_PAGE_ONLY)) {
          if (offset == 0) cut[it.key()] = *it;  // whole, with the first page only
          continue;
        }
        // Lists are taken to run along the candles and are cut like the times; single values are
        // repeated on each page.
        cut[it.key()] = it->is_array() ? slice(*it, offset, next) : *it;
      }
      plan.push_back(std::move(cut));
    }
  }
  page["renderPlan"] = std::move(plan);
  page["visualOnly"] = true;
  page["accountHistory"] = true;
  page["ordersEvaluated"] = false;
  // The limit applies to the text with spaces and escapes, so a non-ASCII character counts as its
  // longer escaped form.
  const std::string text = ordinary_text(page);
  if (text.size() > MAX_PAGE_TEXT_BYTES)
    throw InvalidInputError("Saved visual page exceeds 8 MiB; request fewer rows or use a smaller plot bundle.");
  return parse_json(text);  // a detached copy
}

Json saved_visual_page(const fs::path& results_dir, const std::string& filename, const Json& saved,
                       const Json& identity, const Json& offset, const Json& limit, const RunCaptureServices& services) {
  // Repeated in `saved_visual_slice`, but done here so that a bad range fails before the snapshot
  // is read.
  page_range(offset, limit);
  const Json chart = read_chart(results_dir, filename, saved, services);
  return saved_visual_slice(saved_visual_bundle(chart, saved, identity), offset, limit);
}

Json read_saved_visual_page(const fs::path& results_dir, const std::string& filename, const Json& identity,
                            const Json& offset, const Json& limit, const RunCaptureServices& services) {
  check_result_name(filename);
  page_range(offset, limit);
  // Resolving links and dots gives one cache key for a folder however it is spelled.
  const fs::path folder = fs::canonical(results_dir);
  const fs::path result_file = folder / filename;
  const fs::path snapshot_file = snapshot_path(folder, filename);
  VisualCache& cache = visual_cache();
  // Held to the end of the call, so the cached bundle cannot be replaced while a page is cut from
  // it; other callers wait, even during a full read.
  std::lock_guard guard(cache.lock);
  auto stamps = [&] {
    try {
      return std::pair{stamp_of(result_file), stamp_of(snapshot_file)};
    } catch (...) {
      // A file whose status cannot be read also invalidates the entry.
      cache.entry.reset();
      throw;
    }
  };
  const auto before = stamps();
  CacheKey key{folder.string(), filename, identity.is_string() ? identity.get<std::string>() : identity.dump(), before};
  if (!cache.entry || !(cache.entry->first == key)) {
    // Dropped before loading, so a failed load leaves the cache empty and the old bundle does not
    // take up memory beside the new one.
    cache.entry.reset();
    const Json saved = parse_json(read_text(result_file));
    const Json chart = read_chart(folder, filename, saved, services);
    const std::string text = ordinary_text(saved_visual_bundle(chart, saved, identity));
    if (text.size() > VISUAL_CACHE_MAX_BYTES)
      throw InvalidInputError("Saved visual bundle exceeds the 40 MiB delivery cache budget.");
    Json bundle = parse_json(text);
    // Stamps equal to those taken before the read tie the bundle to the file states named in the
    // key; otherwise it is not stored.
    if (stamps() != before)
      throw InvalidInputError("Saved result changed while validating its plot history; retry the read.");
    cache.entry.emplace(std::move(key), std::move(bundle));
  }
  Json page = saved_visual_slice(cache.entry->second, offset, limit);
  // Checked on a hit as well, so a page is not returned when a changed stamp shows that either
  // file moved on while it was being cut.
  if (stamps() != before) {
    cache.entry.reset();
    throw InvalidInputError("Saved result changed while reading its plot history; retry the read.");
  }
  return page;
}

}  // namespace vexlo::market::snapshots
