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
#include "market/candle_store.h"
#include "market/data_quality.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using parquet::Column;
using parquet::ColumnType;

constexpr std::size_t UUID_HEX_DIGITS = 32;
constexpr const char* CREATE_METADATA = "CREATE TABLE IF NOT EXISTS metadata (value TEXT NOT NULL)";
constexpr const char* CREATE_CANDLES = "CREATE TABLE IF NOT EXISTS candles (time INTEGER PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* INSERT_CANDLE = "INSERT OR REPLACE INTO candles VALUES (?, ?)";
constexpr const char* SELECT_CANDLES = "SELECT value FROM candles ORDER BY time";
constexpr const char* SELECT_RECORD = "SELECT value FROM metadata";
constexpr std::array<const char*, 4> COMPLETENESS_FLAGS = {"complete", "final", "partial", "providerFinal"};
constexpr std::array<const char*, 6> VALUE_FIELDS = {"time", "open", "high", "low", "close", "volume"};

[[noreturn]] void refuse(const std::string& why) { throw InvalidInputError("Invalid journal candle: " + why); }

std::string journal_text(const Json& value) { return write_json(value, {.non_finite = NonFinite::Refuse}); }

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::optional<std::int64_t> whole_time(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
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

// A stored row's value: rows were checked as they were written, so a missing
// or non-numeric one is a journal damaged on disk, refused like a bad time.
double stored_number(const Json* value, const char* key) {
  if (value == nullptr || !value->is_number()) {
    throw InvalidInputError(std::string("Journal candle without a numeric ") + key);
  }
  return value->get<double>();
}

double row_number(const Json& row, const char* key) {
  const auto it = row.find(key);
  return stored_number(it == row.end() ? nullptr : &*it, key);
}

SQLite::Database open_for_write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA synchronous=FULL");
  return db;
}

}  // namespace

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

void write_journal(const fs::path& file, Json& record, std::span<const Json> rows, const JournalServices& services) {
  Json next = record;
  // The texts are made before the transaction: a row that cannot be stored
  // fails the call before anything is written.
  std::vector<std::pair<std::int64_t, std::string>> encoded;
  encoded.reserve(rows.size());
  for (const Json& row : rows) encoded.emplace_back(row_time(row), journal_text(row));

  SQLite::Database db = open_for_write(file);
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
  if (fetched == 0) next["qualityReceipt"] = services.empty_receipt(next, services.now_ms());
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
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, SELECT_CANDLES);
  std::vector<Json> chunk;
  chunk.reserve(JOURNAL_CHUNK_ROWS);
  while (q.executeStep()) {
    chunk.push_back(parse_json(q.getColumn(0).getString()));
    if (chunk.size() == JOURNAL_CHUNK_ROWS) {
      each_chunk(chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) each_chunk(chunk);
}

std::vector<std::int64_t> read_journal_times(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT time FROM candles ORDER BY time");
  std::vector<std::int64_t> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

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
  const auto declared_false = [&row](const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_boolean() && !it->get<bool>();
  };
  const auto partial = row.find("partial");
  if (declared_false("complete") || declared_false("final") || (partial != row.end() && truthy(*partial))) {
    refuse("unfinished bar");
  }
  double v[5];
  for (int k = 0; k < 5; ++k) {
    const auto it = row.find(VALUE_FIELDS[static_cast<std::size_t>(k) + 1]);
    if (it == row.end()) throw InvalidInputError("Invalid journal candle: missing field");
    const auto number = read_candle_number(*it);
    if (!number || !std::isfinite(*number)) refuse("non-finite value");
    v[k] = *number;
  }
  const double open = v[0], high = v[1], low = v[2], close = v[3], volume = v[4];
  if (std::min({open, high, low, close}) <= 0 || volume < 0) refuse("non-positive price or negative volume");
  if (low > std::min(open, close) || high < std::max(open, close) || low > high) refuse("bounds");
  Json out = Json::object();
  out["time"] = *time;
  out["open"] = open;
  out["high"] = high;
  out["low"] = low;
  out["close"] = close;
  out["volume"] = volume;
  if (bitunix) {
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

CandleDigest::CandleDigest() : state_(std::make_unique<State>()) { state_->hash.update("["); }
CandleDigest::~CandleDigest() = default;

void CandleDigest::add(const Json& row) {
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
  parquet::Table table = candles_schema();
  Column* final_column = nullptr;
  if (range) final_column = &table.columns.emplace_back("final", ColumnType::Boolean);
  const auto push_optional = [](Column& c, const Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) {
      c.push_null();
    } else {
      c.push_double(stored_number(&*it, key));
    }
  };
  CandleDigest digest;
  std::vector<std::int64_t> times;
  std::int64_t corrections = 0;
  read_journal_candles(file, [&](std::span<const Json> chunk) {
    for (const Json& row : chunk) {
      digest.add(row);
      times.push_back(row_time(row));
      const auto differs = [&row](const char* provider, const char* own) {
        const auto it = row.find(provider);
        return it != row.end() && !it->is_null() && stored_number(&*it, provider) != row_number(row, own);
      };
      if (differs("providerHigh", "high") || differs("providerLow", "low")) ++corrections;
      table.columns[0].push_int(times.back());
      table.columns[1].push_double(row_number(row, "open"));
      table.columns[2].push_double(row_number(row, "high"));
      table.columns[3].push_double(row_number(row, "low"));
      table.columns[4].push_double(row_number(row, "close"));
      table.columns[5].push_double(row_number(row, "volume"));
      push_optional(table.columns[6], row, "providerHigh");
      push_optional(table.columns[7], row, "providerLow");
      if (final_column) final_column->push_bool(true);
    }
  });
  Json next = record;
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
  next["published"] = next.value("fetched", std::int64_t{0});
  Json receipt = services.receipt_from_times(next, times, digest.finish(), services.now_ms());
  receipt["recordedBoundsCorrections"] = corrections;
  next["qualityReceipt"] = std::move(receipt);
  write_journal(file, next, {}, services);
  record = std::move(next);
}

}  // namespace vexlo::market::download
