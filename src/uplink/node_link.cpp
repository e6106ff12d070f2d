#include "uplink/node_link.h"
#include "common/json_truth.h"

#include <boost/asio/thread_pool.hpp>

#include "common/redaction.h"
#include "common/text.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "uplink/async_kit.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

// The coroutines' blocking steps: vault accesses and state-database writes,
// a few at a time at most.
constexpr std::size_t OWN_POOL_THREADS = 2;

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

NodeLinkClient::NodeLinkClient(asio::any_io_executor loop, foundation::RuntimeSettings settings,
                               foundation::StateDB& state_db, NodeLinkOptions options)
    : loop_(std::move(loop)),
      settings_(std::move(settings)),
      state_db_(state_db),
      credentials_(std::move(options.credentials)),
      clock_(options.clock ? std::move(options.clock) : system_link_clock()),
      log_(options.log ? std::move(options.log) : default_link_log_sink()),
      trusted_ws_host_suffix_(std::move(options.trusted_ws_host_suffix)),
      list_local_data_(std::move(options.list_local_data)),
      trust_root_file_(std::move(options.trust_root_file)),
      connect_(options.connect ? std::move(options.connect) : node_socket_connect()),
      socket_options_(std::move(options.socket)),
      runner_(options.runner),
      candles_fetch_(std::move(options.candles_fetch)),
      venue_origins_(std::move(options.venue_origins)),
      download_wait_(std::move(options.download_wait)),
      run_pool_(std::make_unique<asio::thread_pool>(1)) {
  // Only the exact setting selects the vault; a caller's vault wins over it.
  if (!credentials_ && settings_.credential_storage == foundation::CREDENTIAL_STORAGE_PLATFORM)
    credentials_ = std::make_shared<foundation::CredentialVault>(settings_.state_dir);
  if (options.blocking) {
    blocking_ = *options.blocking;
  } else {
    own_pool_ = std::make_unique<asio::thread_pool>(OWN_POOL_THREADS);
    blocking_ = own_pool_->get_executor();
  }
  if (!list_local_data_) {
    list_local_data_ = [data_dir = settings_.data_dir] { return market::CandleStore(data_dir).list_local_data(); };
  }
  _stop = std::make_unique<AsyncEvent>(loop_);
  _wake = std::make_unique<AsyncEvent>(loop_);
  _enroll_lock = std::make_unique<AsyncMutex>(loop_);
  status_.state = std::string(STATE_DISCONNECTED);
}

NodeLinkClient::~NodeLinkClient() {
  alive_.reset();
  // A remote backtest that outlived its task still uses the runner, and
  // steps already handed to the own pool refer to this client.
  run_pool_->join();
  if (own_pool_) own_pool_->join();
}

void NodeLinkClient::log(LogLevel level, const std::string& message) const noexcept {
  try {
    log_(level, message);
  } catch (...) {
    // A failing sink must not turn a logged outcome into a failure.
  }
}

void NodeLinkClient::_set_status(std::string_view state, StatusChange change) {
  std::optional<std::string> connected_at;
  std::optional<std::string> disconnected_at;
  if (change.connected) connected_at = _utc_now_iso(*clock_);
  if (change.disconnected) disconnected_at = _utc_now_iso(*clock_);
  std::lock_guard lock(status_guard_);
  status_.state = std::string(state);
  status_.last_error = trimmed_or_none(change.error);
  status_.last_close_code = change.close_code;
  status_.last_close_reason = trimmed_or_none(change.close_reason);
  if (change.connected) {
    status_.last_connected_at = connected_at;
    status_.last_error.reset();
    status_.last_close_code.reset();
    status_.last_close_reason.reset();
  }
  if (change.disconnected) status_.last_disconnected_at = disconnected_at;
}

Json NodeLinkClient::public_status() {
  StatusFields fields;
  {
    std::lock_guard lock(status_guard_);
    fields = status_;
  }
  const auto present = [&](std::string_view key) { return json_truthy(state_db_.get_meta(std::string(key))); };
  // In this order, stopping at the first that is present.
  const bool bootstrap_stored = present(BOOTSTRAP_TOKEN_META_KEY) || present(BOOTSTRAP_REF_META_KEY) ||
                                (settings_.member_token && !settings_.member_token->empty()) ||
                                present(AUTHORIZED_TOKEN_HASH_META_KEY);
  const Json raw = state_db_.get_meta(std::string(LINK_META_KEY));
  const Json record = raw.is_object() ? raw : Json::object();
  const auto member = [&](const char* key) { return record.contains(key) ? record[key] : Json(); };

  Json node_id;
  if (json_truthy(member("nodeId"))) {
    const std::string text(text::trim(*text_form(member("nodeId"))));
    if (!text.empty()) node_id = text;
  }
  Json ws_url;
  const Json origin = json_truthy(member("wsOrigin")) ? member("wsOrigin") : member("wsUrl");
  if (json_truthy(origin)) {
    const auto shown = public_url(text::trim(*text_form(origin)));
    if (shown) ws_url = *shown;
  }
  const auto redacted = [](const std::optional<std::string>& text) -> Json {
    if (!text || text->empty()) return Json();
    return redact_text(*text);
  };
  Json status = Json::object();
  status["state"] = fields.state;
  status["lastError"] = redacted(fields.last_error);
  status["lastCloseCode"] = fields.last_close_code ? Json(*fields.last_close_code) : Json();
  status["lastCloseReason"] = redacted(fields.last_close_reason);
  status["lastConnectedAt"] = text_or_null(fields.last_connected_at);
  status["lastDisconnectedAt"] = text_or_null(fields.last_disconnected_at);
  status["bootstrapTokenStored"] = bootstrap_stored;
  status["nodeLinked"] = json_truthy(raw);
  status["nodeId"] = node_id;
  status["wsUrl"] = ws_url;
  status["credentialStorage"] = credentials_ ? VAULT_STORAGE_TAG : LEGACY_STORAGE_TAG;
  status["clientRunning"] = _task != nullptr && !_task->done();
  return status;
}

void NodeLinkClient::wake() {
  wakes_.fetch_add(1);
  _wake->set();
}

asio::awaitable<void> NodeLinkClient::start() {
  if (_task && !_task->done()) co_return;
  _stop->clear();
  _wake->clear();
  _task = std::make_unique<LinkTask>(loop_, std::string(LINK_TASK_NAME), _run());
  co_return;
}

asio::awaitable<void> NodeLinkClient::stop() {
  _stop->set();
  std::exception_ptr failure;
  if (_task) {
    _task->cancel();
    co_await _task->join();
    if (!_task->cancelled()) failure = _task->failure();
  }
  // Whatever the loop ended with: the remote tasks must not outlive the
  // client into shutdown with its connection.
  for (RemoteTasks* tasks : {&_active_remote_jobs, &_active_remote_downloads}) {
    const RemoteTasks snapshot = std::move(*tasks);
    tasks->clear();
    for (const auto& [run_id, task] : snapshot) task->cancel();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vexlo::uplink
