#pragma once
// A SQLite write that found no room, told apart from the other failures of
// SQLite, for every store that writes through it: so that each answers a full
// disk, quota or file size limit with StorageFullError, as the file writers do.
namespace SQLite {
class Database;
class Exception;
}  // namespace SQLite

namespace vexlo::foundation {

// Whether `failure`, of a write on `db`, ran out of storage: SQLITE_FULL, or a
// plain I/O error (what SQLite makes of a full quota or a file size limit)
// whose system error says so, or, where later statements cleared that error,
// whose storage has no free block or a file (the database, its write-ahead
// log or journal) within a page of the process's file size limit.
bool storage_ran_out(SQLite::Database& db, const SQLite::Exception& failure);

}  // namespace vexlo::foundation
