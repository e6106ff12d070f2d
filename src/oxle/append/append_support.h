#pragma once
// What both append caches share: the exact value equality they prove a stored
// prefix with, the row conditions under which a stored prefix may be extended,
// the cache key, the prefix store and the deep copy of a result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oxle/core/value.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Exact structural equality of two evaluation values: the same kind; doubles by
// their 8 bytes (-0.0 differs from 0.0, a NaN equals a NaN of the same bits);
// maps with the same keys and equal values, lists, arrays and tuples item by
// item; everything else by plain equality.
bool same_values(const Value& a, const Value& b);

// Every row from `first` on is a closed bar: "final" exactly true, no truthy
// "partial", and no "complete" false. Only such rows are ever kept as a
// prefix, so past a proven prefix only the new rows need the check.
bool all_rows_final(const ValueList& rows, std::size_t first = 0);

// No data contexts: nothing, or an empty map.
bool no_contexts(const Value& contexts);

// The key of one cache entry: SHA-256 (lower-case hex) of the canonical JSON of
// {program: the program's full JSON record, source, inputs, contexts, engine}.
std::string append_cache_key(const OxleProgram& program, const Value& source, const Value& inputs,
                             const Value& contexts, const nlohmann::ordered_json& engine);

// The same key from the digest of the program's JSON record (as
// ProgramIdentity gives it) in place of the program.
std::string append_cache_key(const std::string& program_digest, const Value& source, const Value& inputs,
                             const Value& contexts, const nlohmann::ordered_json& engine);

// What a cache derives from its program alone, kept for the last program it
// saw: the digest of its JSON record and whether it passed validate_program
// (with the last inputs that passed validate_inputs). A program equal to the
// held copy reuses them (record equality, so the held copy's expression nodes
// compare by pointer); any other program, one changed in place at the same
// address included, replaces the copy and is derived afresh.
class ProgramIdentity {
 public:
  // Holds `program`; false when it differs from the program held before.
  bool hold(const OxleProgram& program);
  // The held program's digest; hold() first.
  const std::string& digest() const noexcept { return digest_; }
  // validate_program and validate_inputs of the held program, skipped for
  // the checks it already passed with these inputs; hold() first.
  void validate(const Value& inputs);

 private:
  std::optional<OxleProgram> program_;
  std::string digest_;
  bool valid_ = false;
  std::optional<Value> valid_inputs_;
};

// The rows a stored state covers, kept as the caller's own row handles.
class RowPrefix {
 public:
  RowPrefix() = default;
  explicit RowPrefix(const ValueList& rows);
  std::size_t size() const noexcept { return rows_.size(); }
  // Whether `rows` starts with exactly these rows: the same row object, or a
  // row equal under same_values. One pointer comparison per row when the
  // caller passes the rows it passed before.
  bool starts(const ValueList& rows) const;
  // Covers `rows` (which starts with the covered rows) from now on, taking
  // only the rows past them.
  void extend(const ValueList& rows);

 private:
  ValueList rows_;
  std::vector<const ValueMap*> maps_;  // each held row's map (held by rows_), or null
};

// validate_causal_data over rows whose first `covered` rows (at least two) are
// a verified prefix that passed it before: only the rows from covered − 2 on
// are read, which decides the same, and a refusal is raised with the message
// and row index the whole check gives.
void validate_appended_rows(const ValueList& rows, std::size_t covered);

// Grows the stored series of a state to `n` entries in place. After a failed
// append, rollback() gives them back their `covered` entries and says whether
// the state is as it was (false when a write changed a column's kind: the
// state must then be dropped).
class GrownSeries {
 public:
  GrownSeries(std::vector<SeriesColumn>& series, std::size_t covered, std::size_t n);
  GrownSeries(const GrownSeries&) = delete;
  GrownSeries& operator=(const GrownSeries&) = delete;
  bool rollback() noexcept;

 private:
  std::vector<SeriesColumn>& series_;
  std::size_t covered_;
  std::vector<ColumnKind> kinds_;
};

// A result whose columns are its own (no entry shared with `result`), with the
// result's events or, with `with_events` false, none.
OxleEvalResult copy_result(const OxleEvalResult& result, bool with_events = true);

}  // namespace vexlo::oxle
