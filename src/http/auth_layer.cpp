#include "http/auth_layer.h"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "auth/auth.h"
#include "common/json_truth.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"

namespace vexlo::http {

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

struct SignInStateReader::Connection {
  explicit Connection(const std::filesystem::path& database)
      : db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX, foundation::STATE_DB_BUSY_TIMEOUT_MS),
        // Three lookups by key in one statement: one read transaction, and no
        // temporary table as an IN list would build on every run.
        query(db,
              "SELECT key, value FROM meta WHERE key = ?1 UNION ALL SELECT key, value FROM meta WHERE key = ?2 "
              "UNION ALL SELECT key, value FROM meta WHERE key = ?3") {
    // Bound once, as text: the keys are constants (string literals, so
    // terminated), and a reset keeps the bindings.
    query.bindNoCopy(1, LINK_META_KEY.data());
    query.bindNoCopy(2, AUTHORIZED_TOKEN_HASH_META_KEY.data());
    query.bindNoCopy(3, DESKTOP_SIGNED_OUT_META_KEY.data());
  }
  SQLite::Database db;
  SQLite::Statement query;
};

SignInStateReader::SignInStateReader(foundation::StateDB& state_db)
    : state_db_(state_db), connection_(std::make_unique<Connection>(state_db.path())) {
  if (foundation::WalIndexWatch* index = state_db_.wal_index()) {
    if (const std::optional<ChangeHeader> header = index->require_intact()) {
      cached_header_ = *header;
      cached_ = query_locked();
    }
  }
}

SignInStateReader::~SignInStateReader() = default;

std::shared_ptr<const SignInStateReader::State> SignInStateReader::read() {
  std::lock_guard guard(lock_);
  foundation::WalIndexWatch* index = state_db_.wal_index();
  // Without the index the database's changes cannot be watched: every read queries.
  if (index == nullptr) return query_locked();
  // A removed, replaced, cut-short or zeroed index holds no ticket: the process ends
  // here, before a query reads SQLite's mapping of it (which faults past the
  // file's end, or answers from pages the index no longer points to).
  // The header, read by that same look, is taken before the query it stands
  // for: whatever the query then reads is at least as new, so a commit in
  // between only costs one more query.
  const std::optional<ChangeHeader> header = index->require_intact();
  if (header && cached_ && *header == cached_header_) return cached_;
  std::shared_ptr<const State> state = query_locked();
  if (header) {
    cached_ = state;
    cached_header_ = *header;
  } else {
    cached_.reset();
  }
  return state;
}

std::shared_ptr<const SignInStateReader::State> SignInStateReader::query_locked() {
  std::optional<std::string> texts[3];
  SQLite::Statement& query = connection_->query;
  query.reset();
  while (query.executeStep()) {
    const SQLite::Column key = query.getColumn(0);
    const std::string_view name(key.getText(), static_cast<std::size_t>(key.getBytes()));
    const SQLite::Column value = query.getColumn(1);
    std::optional<std::string> text;
    if (!value.isNull()) text.emplace(value.getText(), static_cast<std::size_t>(value.getBytes()));
    if (name == LINK_META_KEY) texts[0] = std::move(text);
    if (name == AUTHORIZED_TOKEN_HASH_META_KEY) texts[1] = std::move(text);
    if (name == DESKTOP_SIGNED_OUT_META_KEY) texts[2] = std::move(text);
  }
  query.reset();  // ends the read transaction
  // The values decoded exactly as StateDB::get_meta decodes them.
  return std::make_shared<const State>(State{foundation::state_json_loads(texts[0]),
                                             foundation::state_json_loads(texts[1]),
                                             foundation::state_json_loads(texts[2], false)});
}

TokenValidator::TokenValidator(NodeLink& link, foundation::LocalSessions* sessions, foundation::StateDB& state_db)
    : link_(link),
      sessions_(sessions),
      state_db_(state_db),
      state_(std::make_unique<SignInStateReader>(state_db)) {}

TokenValidator::~TokenValidator() = default;

namespace {

bool is_true(const Json& flag) { return flag.is_boolean() && flag.get<bool>(); }

}  // namespace

bool TokenValidator::signed_out() { return is_true(state_->read()->desktop_signed_out); }

std::optional<std::string> TokenValidator::authenticate(std::string_view token) {
  if (sessions_ != nullptr && token.starts_with(foundation::SESSION_TICKET_PREFIX)) {
    const std::optional<std::string> owner = sessions_->owner(token);
    if (!owner) return std::nullopt;
    const std::shared_ptr<const SignInStateReader::State> state = state_->read();
    if (!state->authorized_token_hash.is_string()) return std::nullopt;
    // The stored text itself is compared: the same digest in another case is
    // another text, and no owner of this ticket.
    if (!constant_time_equals(state->authorized_token_hash.get_ref<const std::string&>(), *owner)) return std::nullopt;
    if (!json_truthy(state->link)) return std::nullopt;
    if (is_true(state->desktop_signed_out)) return std::nullopt;
    return owner;
  }
  if (!link_.is_authorized_token(token)) return std::nullopt;
  return auth::token_digest(token);
}

bool is_token_free(std::string_view path) {
  return std::find(std::begin(TOKEN_FREE_PATHS), std::end(TOKEN_FREE_PATHS), path) != std::end(TOKEN_FREE_PATHS);
}

namespace {

bool is_documentation_path(std::string_view path) {
  return std::find(std::begin(DOCUMENTATION_PATHS), std::end(DOCUMENTATION_PATHS), path) !=
         std::end(DOCUMENTATION_PATHS);
}

bool refused_range(const Request& request) {
  const std::vector<std::string> ranges = request.header_values("range");
  if (ranges.size() > 1) return true;
  return std::any_of(ranges.begin(), ranges.end(), [](const std::string& value) {
    return value.size() > MAX_RANGE_HEADER_CHARS || value.find(',') != std::string::npos;
  });
}

}  // namespace

Layer auth_middleware(TokenValidator& tokens, bool agent_api) {
  return [&tokens, agent_api](Handler next) -> Handler {
    return [&tokens, agent_api, next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
      const std::string& path = request.path();
      if (is_documentation_path(path)) co_return detail_response(404, DOCUMENTATION_NOT_FOUND_DETAIL);
      if (refused_range(request)) co_return detail_response(416, RANGE_REFUSED_DETAIL);
      if (agent_api && path.starts_with(AGENT_TOOLS_PREFIX)) co_return co_await next(request);
      if (path.starts_with(API_PREFIX) && !is_token_free(path)) {
        const std::optional<std::string> token = auth::extract_token(request.header_lookup());
        if (!token || token->empty()) co_return detail_response(401, AUTHENTICATION_REQUIRED_DETAIL);
        std::optional<std::string> owner = tokens.authenticate(*token);
        if (!owner) co_return detail_response(401, INVALID_TOKEN_DETAIL);
        // Stored in both credential modes: routes read the owner only from the
        // scope, and without local sessions it is the token's own digest.
        request.scope().set(auth::OWNER_SCOPE_KEY, std::move(*owner));
      }
      co_return co_await next(request);
    };
  };
}

}  // namespace vexlo::http
