/*
 * Builds the inputs of the store tests and looks at their results from outside the store. Ids are
 * derived from numbers, so they repeat from run to run. The database helpers open their own
 * connection for each call and close it on return, so they hold no lock between calls.
 */
#pragma once
// Temporary store roots, ids and direct database access for the store tests.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "replay/replay_store.h"
#include "replay_fixtures.h"
#include "../temp_folder.h"

namespace replay_test {

namespace fs = std::filesystem;

// Operation and session ids from a number: canonical version-4 UUID texts.
inline std::string uuid(std::uint64_t n, char group = '8') {
  // Twelve hex digits and the terminator fill the 13 bytes. The mask cuts n to 48 bits, so longer
  // numbers cannot overflow the field.
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return std::string("00000000-0000-4000-") + group + "000-" + tail;
}

inline const std::string SESSION = uuid(1, '9');

class TempRoot : public ::vexlo::testing::TempFolder {
 public:
  const fs::path& base() const { return path(); }
  fs::path root() const { return path() / "oxle-replay"; }
};

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(d, sql);
  // Reads the first column of the first row, so the query must return one, as a count does.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

inline void exec_sql(const fs::path& db, const std::string& sql) {
  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  d.exec(sql);
}

inline Json create_request(const std::string& code = SCRIPT) {
  Json r = Json::object();
  r["code"] = code;
  r["timeframe_ms"] = TF;
  return r;
}

}  // namespace replay_test
