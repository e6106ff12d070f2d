#include "http/auth_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

// The first copy of the wal-index header in the database's "-shm" file. Every
// commit of any connection in any process rewrites it (change counter, frame
// count, checksums), and its layout is part of SQLite's file format, since
// processes linking different SQLite versions share that file. Only equality
// is ever asked of it: a changed header means "query again".
//
// It is read through a descriptor, never a mapping: another process may
// truncate the file, and a mapping read past the file's end faults. SQLite's
// own mapping of the file faults just the same, so a file found shorter than
// SQLite has mapped is first grown back (zero-filled, which SQLite rebuilds
// from the log as it does an emptied file), and when it cannot be, the state
// is not read at all.
class SignInStateReader::ChangeMark {
 public:
  using Header = ChangeHeader;
  static constexpr std::size_t HEADER_BYTES = std::tuple_size_v<Header>;
  // SQLite maps the file in regions of this size, the first one at once.
  static constexpr off_t SHM_REGION_BYTES = 32768;

  enum class Look {
    safe,       // as long as SQLite has mapped, or grown back to that
    unwatched,  // removed or replaced: SQLite in this process still uses the
                // file it mapped, which no path names now
    unsafe,     // shorter than SQLite's mapping and not to be grown back
  };

  // Null when the file cannot be opened; the caller then queries every time.
  static std::unique_ptr<ChangeMark> open(const std::filesystem::path& shm) {
    // Writable so that a truncated file can be grown back; read-only will do
    // for the header alone.
    int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<ChangeMark>(new ChangeMark(fd, std::max(info.st_size, SHM_REGION_BYTES)));
  }
  ~ChangeMark() { ::close(fd_); }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;

  // The header now; false when the file is shorter than one. Taken before the
  // query it stands for: whatever the query then reads is at least as new, so
  // a commit in between only costs one more query.
  bool read(Header& header) const {
    return ::pread(fd_, header.data(), HEADER_BYTES, 0) == static_cast<ssize_t>(HEADER_BYTES);
  }

  // Looked at before every query and after a short read, not on every
  // request: a file cut short but with its header unchanged is never read
  // past its end by this reader.
  Look look() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_nlink == 0) return Look::unwatched;
    if (info.st_size < mapped_bytes_ && !grow_back(info.st_size)) return Look::unsafe;
    mapped_bytes_ = std::max(mapped_bytes_, info.st_size);
    return Look::safe;
  }

 private:
  ChangeMark(int fd, off_t mapped_bytes) : fd_(fd), mapped_bytes_(mapped_bytes) {}

  // fallocate only ever adds zeroed room: whatever another process wrote
  // meanwhile is kept, and the file is never shortened.
  bool grow_back(off_t size) {
    if (::fallocate(fd_, 0, size, mapped_bytes_ - size) != 0) return false;
    struct stat info {};
    return ::fstat(fd_, &info) == 0 && info.st_size >= mapped_bytes_;
  }

  int fd_;
  off_t mapped_bytes_;  // the largest size seen: at least what SQLite maps
};

SignInStateReader::SignInStateReader(const std::filesystem::path& database)
    : connection_(std::make_unique<Connection>(database)) {
  // The header exists once a read has opened the shared memory, and only
  // write-ahead logging keeps one: in any other journal mode a stale file
  // could hold a header that no commit touches.
  const std::string mode = connection_->db.execAndGet("PRAGMA journal_mode").getString();
  if (mode == "wal") mark_ = ChangeMark::open(database.string() + "-shm");
  if (mark_) {
    ChangeMark::Header header{};
    if (mark_->look() == ChangeMark::Look::safe && mark_->read(header)) {
      cached_ = query_locked();
      cached_header_ = header;
    } else {
      mark_.reset();
    }
  }
}

SignInStateReader::~SignInStateReader() = default;

std::shared_ptr<const SignInStateReader::State> SignInStateReader::read() {
  std::lock_guard guard(lock_);
  if (!mark_) return query_locked();
  ChangeMark::Header header{};
  bool whole = mark_->read(header);
  if (whole && cached_ && header == cached_header_) return cached_;
  // A query reads SQLite's own mapping of the file.
  switch (mark_->look()) {
    case ChangeMark::Look::safe:
      if (!whole) whole = mark_->read(header);
      if (whole) break;
      [[fallthrough]];  // cut short again meanwhile
    case ChangeMark::Look::unsafe: {
      // Nothing is known: no ticket holds, and the shell counts as signed out.
      static const auto unknown = std::make_shared<const State>(State{Json(), Json(), Json(true)});
      cached_.reset();
      return unknown;
    }
    case ChangeMark::Look::unwatched:
      mark_.reset();
      cached_.reset();
      return query_locked();
  }
  cached_ = query_locked();
  cached_header_ = header;
  return cached_;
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
      state_(std::make_unique<SignInStateReader>(state_db.path())) {}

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
