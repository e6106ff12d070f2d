#pragma once
// The alert store's shared steps over one open transaction: verified reads and
// writes of its documents, the paging and expected-revision rules, command
// lookups, receipts, admission of enabled alerts, event creation and the
// cancellation of pending deliveries. Only the store's own sources include it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/store.h"

namespace vexlo::research::alert_rows {

using alert_json::member;
using alert_json::refuse;

inline constexpr std::string_view UNAVAILABLE = "Alert unavailable.";
inline constexpr std::string_view EVENT_UNAVAILABLE = "Alert event unavailable.";

struct Page {
  std::int64_t limit = 16;
  std::int64_t offset = 0;
};
Page paging(const Json& limit, const Json& offset);
std::int64_t page_limit(const Json& limit);  // the paging rule on a limit alone
// A JSON integer (no boolean) that fits in 64 bits.
std::optional<std::int64_t> whole(const Json& value);

// The document text and digest of a record.
struct Stored {
  std::string document;
  std::string sha;
};
Stored stored(const Json& record);

// An alert's stored state after its digest matched `sha`, refused as
// MALFORMED_RECORD unless it holds every member the store reads of it, each of
// its kind: a digest vouches for the bytes, not for the writer.
Json verified_state(std::string_view text, std::string_view sha);
// The same for a stored definition (a revision).
Json verified_definition(std::string_view text, std::string_view sha);

struct AlertRow {
  std::string owner;
  Json state;
  const Json& spec_of(const Json& definition) const { return definition["spec"]; }
};
// The owner's alert, verified ("Alert unavailable." for a missing or foreign one).
AlertRow load_alert(SQLite::Database& db, const std::string& owner, const std::string& id);
void save_state(SQLite::Database& db, const Json& state);
Json load_revision(SQLite::Database& db, const std::string& id, std::int64_t revision);
Json current_definition(SQLite::Database& db, const Json& state);

// Whether a definition was frozen by the running engine (records compared
// whole, whatever their key order).
bool same_engine(const Json& definition);
bool enabled(const Json& state);
bool is_deleted(const Json& state);
void expect_revision(const Json& state, const Json& expected);

// The stored receipt of (owner, operation) when the digest matches; refuses a
// reuse with other input, and a new command past the owner's bound.
std::optional<Json> lookup_command(SQLite::Database& db, const std::string& owner, const std::string& operation,
                                   const std::string& request_sha);
void remember_command(SQLite::Database& db, const std::string& owner, const std::string& operation,
                      const std::string& request_sha, const Json& receipt);

Json alert_receipt(const Json& state, const Json& definition);
// Refuses when `candidate` cannot join the owner's other enabled alerts.
void admit_enabled(SQLite::Database& db, const std::string& owner, const std::string& id, const Json& candidate);
// Queued, leased and failed deliveries of the alert's events in both outboxes
// become "cancelled", or "submission-uncertain" once a submission was requested.
void cancel_pending(SQLite::Database& db, const std::string& alert);

// The outbox table of a channel ("Unsupported local alert delivery channel.").
std::string_view outbox_table(std::string_view channel);
std::int64_t event_count(SQLite::Database& db, const std::string& alert);
Json new_delivery(std::string_view channel, const Json& state, std::int64_t revision, std::int64_t epoch);
// Inserts the event with its in-app record and, when its delivery settings ask
// for it, its macOS record.
void insert_event(SQLite::Database& db, const Json& event, const Json& state, std::int64_t revision,
                  std::int64_t epoch);

struct EventRow {
  Json event;
  Json delivery;
  std::int64_t sequence = 0;
};
// The event of the alert with its record of `channel` ("Alert event unavailable.").
EventRow load_event(SQLite::Database& db, const std::string& alert, const std::string& event,
                    std::string_view channel);
std::optional<Json> load_delivery(SQLite::Database& db, const std::string& event, std::string_view channel);
void save_delivery(SQLite::Database& db, const std::string& event, std::string_view channel, const Json& delivery);
// The view of an event: its record, its in-app delivery and, when native, its
// macOS delivery, without lease tokens.
Json event_item(SQLite::Database& db, const Json& event);
Json without_token(Json delivery);
// The first `count` characters of a UTF-8 text; a value that is no text is
// written as JSON first.
std::string first_characters(const Json& text, std::size_t count);
// The text of a new random version-4 UUID.
std::string random_uuid();
// An event identifier (64 lower-case hex digits), else "Alert event unavailable.".
std::string event_identifier(const Json& value);

}  // namespace vexlo::research::alert_rows

namespace vexlo::research::alert_rows {

// The value `body` returns from inside one transaction of `store`.
template <class F>
auto in_transaction(AlertStore& store, F&& body) -> decltype(body(std::declval<SQLite::Database&>())) {
  using R = decltype(body(std::declval<SQLite::Database&>()));
  if constexpr (std::is_void_v<R>) {
    store.connection([&](SQLite::Database& db) { body(db); });
  } else {
    std::optional<R> out;
    store.connection([&](SQLite::Database& db) { out.emplace(body(db)); });
    return std::move(*out);
  }
}

}  // namespace vexlo::research::alert_rows
