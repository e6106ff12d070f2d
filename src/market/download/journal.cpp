/*
 * Takes provider candles through a SQLite file on their way to a dataset or a backfill file.
 * valid_journal_row reduces a provider row to a plain object, and write_journal commits such rows
 * together with the job record. publish_journal then reads them back in time order, checks them
 * again, builds a table and a digest in one pass, saves the table and stores the updated record
 * through write_journal. Both writers change a copy of the record and hand it back after the
 * commit, so the caller's record does not run ahead of the file.
 */
#include "market/download/journal.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "market/candle.h"
#include "market/candle_store.h"
#include "market/data_quality.h"
#include "market/download/chart_grid.h"
#include "market/receipts/quality_receipt.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using parquet::Column;
using parquet::ColumnType;

constexpr std::size_t UUID_HEX_DIGITS = 32;
constexpr const char* CREATE_METADATA = "CREATE TABLE IF NOT EXISTS metadata (value TEXT NOT NULL)";
// The time is the primary key, so INSERT OR REPLACE overwrites a bar that is fetched twice instead
// of adding a second row. An INTEGER PRIMARY KEY is also SQLite's row id, so reading in time order
// needs no extra index.
constexpr const char* CREATE_CANDLES = "CREATE TABLE IF NOT EXISTS candles (time INTEGER PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* INSERT_CANDLE = "INSERT OR REPLACE INTO candles VALUES (?, ?)";
constexpr const char* SELECT_CANDLES = "SELECT time, value FROM candles ORDER BY time";
constexpr const char* SELECT_RECORD = "SELECT value FROM metadata";
constexpr std::array<const char*, 4> COMPLETENESS_FLAGS = {"complete", "final", "partial", "providerFinal"};
// The order matters: valid_journal_row skips index 0 and pairs indexes 1 to 5 with its own array
// of value pointers.
constexpr std::array<const char*, 6> VALUE_FIELDS = {"time", "open", "high", "low", "close", "volume"};

[[noreturn]] void refuse(const std::string& why) { throw InvalidInputError("Invalid journal candle: " + why); }

std::string journal_text(const Json& value) { return write_json(value, {.non_finite = NonFinite::Refuse}); }

// Loose truth for a value that may not be a boolean: null, 0, "" and empty arrays or objects are
// false, while the string "0" is true because it is not empty.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::optional<std::int64_t> whole_time(const Json& v) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the signed conversion below, so it
    // counts as no time.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float must hold a whole number: 60000.0 goes on to checked_int64, 60000.5 truncates to
    // 60000 and is refused, and NaN and infinity stop at the first test.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return checked_int64(d);
  }
  return std::nullopt;
}

std::int64_t row_time(const Json& row) {
  const auto it = row.find("time");
  const auto t = it == row.end() ? std::nullopt : whole_time(*it);
  if (!t) throw InvalidInputError("Journal candle without an integer time");
  return *t;
}

// Why a stored row breaks the rules it was written under, or nothing; `c`
// then holds its values. Rows were checked as they were written, so a fault
// here is a journal changed on disk.
std::optional<std::string> stored_fault(const Json& row, std::int64_t key, std::int64_t interval, Candle& c) {
  if (!row.is_object()) return "is no candle object";
  const auto time_it = row.find("time");
  const auto time = time_it == row.end() ? std::nullopt : whole_time(*time_it);
  if (!time) return "has no integer time";
  if (*time != key) return "has the time " + std::to_string(*time);
  // The interval is tested first because a remainder by zero is undefined. With 60000 ms bars a
  // key of 120000 passes, while 150000 leaves 30000 and is refused.
  if (interval <= 0 || key % interval != 0) return "has a time off the bar grid";
  if (const auto fault = candle_time_fault(key)) return "has a time " + std::string(*fault);
  c.time = key;
  const auto number = [&row](const char* name) -> const Json* {
    const auto it = row.find(name);
    return it == row.end() || !it->is_number() ? nullptr : &*it;
  };
  const std::pair<const char*, double*> values[] = {
      {"open", &c.open}, {"high", &c.high}, {"low", &c.low}, {"close", &c.close}, {"volume", &c.volume}};
  for (const auto& [name, value] : values) {
    const Json* v = number(name);
    if (v == nullptr) return std::string("has no numeric ") + name;
    *value = v->get<double>();
  }
  const std::pair<const char*, std::optional<double>*> bounds[] = {{"providerHigh", &c.provider_high},
                                                                   {"providerLow", &c.provider_low}};
  for (const auto& [name, value] : bounds) {
    const auto it = row.find(name);
    // Provider bounds are optional: absent or null leaves the field in c empty, and any other
    // non-number is a fault.
    if (it == row.end() || it->is_null()) continue;
    const Json* v = number(name);
    if (v == nullptr) return std::string("has no numeric ") + name;
    *value = v->get<double>();
  }
  if (const auto fault = candle_fault(c)) return "fails the price check (" + std::string(*fault) + ")";
  return std::nullopt;
}

// The reason must be a predicate, since it follows the candle's time in the sentence: "is no JSON
// text" gives "its candle at 60000 is no JSON text". The id is the file name without its suffix,
// which is the job key for a path built by journal_path.
DamagedJournalError damaged_journal(const fs::path& file, std::int64_t key, const std::string& why) {
  const std::string id = file.stem().string();
  return DamagedJournalError("Download " + id + " has a damaged journal: its candle at " + std::to_string(key) + " " +
                             why + ". No dataset was changed; delete " + file.parent_path().filename().string() + "/" +
                             file.filename().string() + " in the data folder and start the download again.");
}

// The stored rows in time order, `JOURNAL_CHUNK_ROWS` at a time, with their keys.
void read_stored_chunks(const fs::path& file,
                        const std::function<void(std::span<const std::int64_t>, std::span<const Json>)>& each_chunk) {
  // The connection lasts as long as this call, callbacks included, so publish_journal has released
  // the file before it opens it again for writing.
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, SELECT_CANDLES);
  std::vector<std::int64_t> keys;
  std::vector<Json> chunk;
  keys.reserve(JOURNAL_CHUNK_ROWS);
  chunk.reserve(JOURNAL_CHUNK_ROWS);
  while (q.executeStep()) {
    // The key is stored before the text is parsed, so the handler below can name the row that
    // failed.
    keys.push_back(q.getColumn(0).getInt64());
    try {
      chunk.push_back(parse_json(q.getColumn(1).getString()));
    } catch (const InvalidInputError&) {
      throw damaged_journal(file, keys.back(), "is no JSON text");
    }
    // The spans point into two buffers that are cleared for reuse right after the call, so a
    // callback must copy what it wants to keep. 5000 rows arrive as 4096 and then 904; an empty
    // table makes no call.
    if (chunk.size() == JOURNAL_CHUNK_ROWS) {
      each_chunk(keys, chunk);
      keys.clear();
      chunk.clear();
    }
  }
  if (!chunk.empty()) each_chunk(keys, chunk);
}

SQLite::Database open_for_write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Set before write_journal begins its transaction, because SQLite does not change this setting
  // inside one.
  db.exec("PRAGMA synchronous=FULL");
  return db;
}

}  // namespace

// Strips the optional wrapping from the outside in, so the order of the steps matters:
// "URN:UUID:{...}" loses urn:, then uuid:, then the braces. A finished key comes through
// unchanged, which lets journal_path accept either a raw id or a key.
std::string job_key(std::string_view request_id) {
  std::string_view text = request_id;
  const auto strip_prefix = [&text](std::string_view prefix) {
    if (text.size() >= prefix.size()) {
      std::string head(text.substr(0, prefix.size()));
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (head == prefix) text.remove_prefix(prefix.size());
    }
  };
  strip_prefix("urn:");
  strip_prefix("uuid:");
  while (!text.empty() && (text.front() == '{')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '}')) text.remove_suffix(1);
  std::string key;
  for (const char c : text) {
    if (c == '-') continue;
    // The length test refuses a 33rd digit on the spot; too few digits are caught after the loop.
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || key.size() == UUID_HEX_DIGITS) {
      throw InvalidInputError("Invalid download ID");
    }
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (key.size() != UUID_HEX_DIGITS) throw InvalidInputError("Invalid download ID");
  return key;
}

fs::path journal_path(const fs::path& directory, std::string_view key) {
  return directory / (job_key(key) + std::string(JOURNAL_SUFFIX));
}

bool is_range_record(const Json& record) {
  const auto it = record.find("source");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "chart";
}

std::int64_t journal_bar_ms(const Json& record) {
  const std::string bar = record.value("bar", std::string());
  return is_range_record(record) ? bar_ms(bar) : bar_to_ms(bar);
}

// The count is read from the table and not taken from rows.size(), because a replaced bar adds
// nothing: with bars 1, 2 and 3 held, a page of 3 and 4 gives 4, not 5. Empty rows are allowed and
// leave the candles alone, which is how publish_journal updates just the record.
void write_journal(const fs::path& file, Json& record, std::span<const Json> rows, const JournalServices& services) {
  Json next = record;
  // The texts are made before the transaction: a row that cannot be stored
  // fails the call before anything is written.
  std::vector<std::pair<std::int64_t, std::string>> encoded;
  encoded.reserve(rows.size());
  for (const Json& row : rows) encoded.emplace_back(row_time(row), journal_text(row));

  SQLite::Database db = open_for_write(file);
  // Leaving the function before commit destroys tx, which rolls back the rows and the record
  // together.
  SQLite::Transaction tx(db);
  db.exec(CREATE_METADATA);
  db.exec(CREATE_CANDLES);
  if (!encoded.empty()) {
    SQLite::Statement insert(db, INSERT_CANDLE);
    for (const auto& [time, text] : encoded) {
      insert.bind(1, static_cast<std::int64_t>(time));
      insert.bind(2, text);
      insert.exec();
      insert.reset();
    }
  }
  const auto fetched = db.execAndGet("SELECT COUNT(*) FROM candles").getInt64();
  next["fetched"] = fetched;
  // The receipt must be set before the record is turned into text below; next already carries the
  // new count here.
  if (fetched == 0) next["qualityReceipt"] = services.empty_receipt(next, services.now_ms());
  // Delete and insert keep the table at one row, which read_journal_record insists on.
  db.exec("DELETE FROM metadata");
  SQLite::Statement meta(db, "INSERT INTO metadata VALUES (?)");
  meta.bind(1, journal_text(next));
  meta.exec();
  tx.commit();
  record = std::move(next);
}

Json read_journal_record(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, SELECT_RECORD);
  if (!q.executeStep()) throw RuntimeFailure("Download journal holds no record");
  Json record = parse_json(q.getColumn(0).getString());
  if (q.executeStep()) throw RuntimeFailure("Download journal holds more than one record");
  return record;
}

void read_journal_candles(const fs::path& file, const std::function<void(std::span<const Json>)>& each_chunk) {
  read_stored_chunks(file, [&each_chunk](std::span<const std::int64_t>, std::span<const Json> chunk) { each_chunk(chunk); });
}

// Reads the key column alone, so no candle text is parsed and a damaged text goes unnoticed here.
std::vector<std::int64_t> read_journal_times(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT time FROM candles ORDER BY time");
  std::vector<std::int64_t> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

// Flag types and boolean values are tested on the raw candle, before any canonical conversion; the
// later checks use the converted row. The result is built afresh from known fields, so flags and
// extra provider fields do not reach the journal.
Json valid_journal_row(const Json& candle, std::int64_t interval_ms, bool bitunix, const JournalServices& services) {
  if (!candle.is_object()) refuse("not an object");
  for (const char* flag : COMPLETENESS_FLAGS) {
    const auto it = candle.find(flag);
    if (it != candle.end() && !it->is_null() && !it->is_boolean()) refuse("completeness flag");
  }
  for (const char* field : VALUE_FIELDS) {
    const auto it = candle.find(field);
    if (it != candle.end() && it->is_boolean()) refuse("boolean value");
  }
  const Json row = bitunix ? services.canonical_candle(candle) : candle;
  const auto time_it = row.find("time");
  if (time_it == row.end()) throw InvalidInputError("Invalid journal candle: missing time");
  const auto time = whole_time(*time_it);
  if (!time) refuse("time");
  if (interval_ms <= 0 || *time % interval_ms != 0) refuse("time off the bar grid");
  // An absent or null flag does not refuse the bar: complete or final must be an explicit false.
  const auto declared_false = [&row](const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_boolean() && !it->get<bool>();
  };
  const auto partial = row.find("partial");
  if (declared_false("complete") || declared_false("final") || (partial != row.end() && truthy(*partial))) {
    refuse("unfinished bar");
  }
  Candle c;
  c.time = *time;
  double* values[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
  // The index k + 1 steps over "time": k = 0 reads "open" into c.open and k = 4 reads "volume"
  // into c.volume.
  for (std::size_t k = 0; k < std::size(values); ++k) {
    const auto it = row.find(VALUE_FIELDS[k + 1]);
    if (it == row.end()) throw InvalidInputError("Invalid journal candle: missing field");
    const auto number = read_candle_number(*it);
    if (!number) refuse("non-numeric value");
    *values[k] = *number;
  }
  // The check every stored candle passes; a publication applies it again.
  if (const auto fault = candle_fault(c)) refuse(std::string(*fault));
  Json out = Json::object();
  out["time"] = c.time;
  out["open"] = c.open;
  out["high"] = c.high;
  out["low"] = c.low;
  out["close"] = c.close;
  out["volume"] = c.volume;
  if (bitunix) {
    // The first of the pair is the high bound, the second the low. They are not part of c during
    // the check above; stored_fault loads them before its own candle_fault call at publication.
    if (const auto bounds = services.recorded_bounds(row)) {
      out["providerHigh"] = bounds->first;
      out["providerLow"] = bounds->second;
    }
  }
  return out;
}

struct CandleDigest::State {
  Sha256 hash;
  bool first = true;
};

// The opening bracket is hashed at construction and the closing one in finish, so no rows hash as
// "[]". Call finish once, after the last add.
CandleDigest::CandleDigest() : state_(std::make_unique<State>()) { state_->hash.update("["); }
// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
CandleDigest::~CandleDigest() = default;

void CandleDigest::add(const Json& row) {
  // The comma goes in front of a row unless it is the first, so two rows hash as [a,b] without the
  // total being known in advance.
  if (!state_->first) state_->hash.update(",");
  state_->first = false;
  state_->hash.update(canonical_json(row, CanonicalForm::Digest));
}

std::string CandleDigest::finish() {
  state_->hash.update("]");
  return state_->hash.finish_hex();
}

void publish_journal(const fs::path& file, Json& record, CandleStore& store, const JournalServices& services) {
  const bool range = is_range_record(record);
  const std::int64_t interval = journal_bar_ms(record);
  parquet::Table table = candles_schema();
  // Points into table.columns, so no column may be added after this one while the rows are being
  // pushed.
  Column* final_column = nullptr;
  if (range) final_column = &table.columns.emplace_back("final", ColumnType::Boolean);
  const auto push_optional = [](Column& column, const std::optional<double>& value) {
    if (value) {
      column.push_double(*value);
    } else {
      column.push_null();
    }
  };
  CandleDigest digest;
  std::vector<std::int64_t> times;
  std::int64_t corrections = 0;
  read_stored_chunks(file, [&](std::span<const std::int64_t> keys, std::span<const Json> chunk) {
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      const Json& row = chunk[k];
      Candle c;
      if (const auto why = stored_fault(row, keys[k], interval, c)) throw damaged_journal(file, keys[k], *why);
      digest.add(row);
      times.push_back(c.time);
      // Counts candles whose high or low differs from the provider's own bound, once per candle
      // even when both differ. A provider high of 105 beside a high of 106 counts.
      if ((c.provider_high && *c.provider_high != c.high) || (c.provider_low && *c.provider_low != c.low)) {
        ++corrections;
      }
      // The indexes must match the column order of candles_schema. Columns have to stay equally
      // long, so a missing bound is pushed as null and not skipped.
      table.columns[0].push_int(c.time);
      table.columns[1].push_double(c.open);
      table.columns[2].push_double(c.high);
      table.columns[3].push_double(c.low);
      table.columns[4].push_double(c.close);
      table.columns[5].push_double(c.volume);
      push_optional(table.columns[6], c.provider_high);
      push_optional(table.columns[7], c.provider_low);
      if (final_column) final_column->push_bool(true);
    }
  });
  Json next = record;
  next["published"] = next.value("fetched", std::int64_t{0});
  // The receipt checks the times too, so it is made before anything is saved.
  Json receipt = services.receipt_from_times(next, times, digest.finish(), services.now_ms());
  receipt["recordedBoundsCorrections"] = corrections;
  if (!times.empty()) {
    if (range) {
      next["historyFile"] = services.save_backfill(next, table);
      next["totalStored"] = table.num_rows();
    } else {
      next["totalStored"] = store.save_candle_table(next.at("exchange").get<std::string>(),
                                                    next.at("symbol").get<std::string>(),
                                                    next.at("bar").get<std::string>(), table);
    }
  }
  // For an empty journal this receipt does not last: write_journal finds no candles and puts the
  // one from empty_receipt in its place.
  next["qualityReceipt"] = std::move(receipt);
  write_journal(file, next, {}, services);
  record = std::move(next);
}

}  // namespace vexlo::market::download
