#pragma once
// NodeLinkClient: this machine as a node of the vendor's backtesting service.
// It keeps the saved node link and the member and bootstrap credentials (in the
// credential vault, or under an explicitly configured "legacy" storage in the
// state database), enrols with a member token, proves tokens at sign-in, and
// reports the link status. The HTTP application builds one per server process
// on its event loop and keeps it until the process ends.
//
// Threads. "Loop side" calls are made on the thread of the event loop given at
// construction; they never open the vault except where said. "Pool side" calls
// block (state database, the vault's platform store, which may take seconds)
// and are made from a thread pool, never from the loop. The coroutines run on
// the loop and do their own blocking steps on the client's blocking executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "foundation/settings.h"
#include "market/venues/origins.h"
#include "uplink/link_keys.h"
#include "uplink/link_log.h"
#include "uplink/link_url.h"
#include "uplink/node_socket.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::foundation {
class CredentialVault;
class StateDB;
}  // namespace vexlo::foundation

namespace vexlo::market {
struct ListingEntry;
}

namespace vexlo::runner {
class Runner;
}

namespace vexlo::uplink {

class AsyncEvent;
class AsyncMutex;
class LinkClock;
class LinkTask;

struct NodeLinkOptions {
  // A vault supplied by the caller is used whatever the storage setting says.
  // Without one, credential_storage "keychain" gives a vault on state_dir and
  // every other value keeps the credentials in the state database.
  std::shared_ptr<foundation::CredentialVault> credentials;
  // Where the coroutines' blocking steps run; by default a small pool of the
  // client's own, joined when the client goes.
  std::optional<boost::asio::any_io_executor> blocking;
  std::shared_ptr<LinkClock> clock;  // default: the system clock
  LinkLogSink log;                   // default: standard error
  std::string trusted_ws_host_suffix{TRUSTED_WS_HOST_SUFFIX};
  // The local candle datasets for the inventory; default: the candle store of
  // the settings' data_dir.
  std::function<std::vector<market::ListingEntry>()> list_local_data;
  // Replaces the system trust store for the enrolment request, the node
  // WebSocket and the default candles fetch (tests only).
  std::optional<std::string> trust_root_file;
  // Opens the node WebSocket; default: the Beast connection of node_socket.h.
  NodeConnect connect;
  // The connection settings (headers and trust root are the session's own);
  // tests shorten the pings.
  NodeSocketOptions socket;
  // The runner of remote backtests; it outlives the client. Default: the
  // process's runner.
  const runner::Runner* runner = nullptr;
  // One page of venue candles for remote downloads (exchange, symbol, bar,
  // limit, newest open time wanted); default: the venues' public REST history
  // at `venue_origins`.
  std::function<std::vector<Json>(std::string_view exchange, std::string_view symbol, std::string_view bar, int limit,
                                  std::int64_t cursor)>
      candles_fetch;
  market::venues::PublicOrigins venue_origins;
  // The pause between download pages; true when cancelled meanwhile. Default:
  // the download's own timed wait.
  std::function<bool(double seconds)> download_wait;
};

// One change of the link status; fields left out are cleared.
struct StatusChange {
  std::optional<std::string> error{};
  std::optional<std::int64_t> close_code{};
  std::optional<std::string> close_reason{};
  bool connected = false;     // stamps lastConnectedAt and clears the error and close data
  bool disconnected = false;  // stamps lastDisconnectedAt
};

// The shared, immutable inventory list.
using Inventory = std::shared_ptr<const Json>;

class NodeLinkClient {
 public:
  // Touches neither the state database nor the vault. `state_db` outlives
  // the client; the link loop is stopped (stop() awaited) before it goes.
  NodeLinkClient(boost::asio::any_io_executor loop, foundation::RuntimeSettings settings,
                 foundation::StateDB& state_db, NodeLinkOptions options = {});
  ~NodeLinkClient();
  NodeLinkClient(const NodeLinkClient&) = delete;
  NodeLinkClient& operator=(const NodeLinkClient&) = delete;

  const foundation::RuntimeSettings& settings() const noexcept { return settings_; }
  foundation::StateDB& state_db() const noexcept { return state_db_; }
  // The vault in use, or null under legacy storage. Native local sessions
  // exist exactly when it is not null.
  foundation::CredentialVault* credentials() const noexcept { return credentials_.get(); }

  // ---- Loop side ----

  // Whether a presented bearer token (trimmed) is the linked member's token.
  // False for an empty token and while no link is saved. Reads at most three
  // meta values and never opens the vault; under legacy storage a match with
  // the stored bootstrap token or the MEMBER_TOKEN setting is authorized
  // (written) on the spot.
  bool is_authorized_token(std::string_view token);
  // Proves a sign-in token: already authorized; or, with a saved link, equal
  // to the stored bootstrap token; or, without a link, accepted by a fresh
  // enrolment at the service (which also wakes the link loop). Serialised
  // with the link loop's enrolment. Throws CredentialUnavailable when the
  // vault fails, and the HTTP and service failures of the enrolment.
  boost::asio::awaitable<bool> activate_token(std::string token);
  // Stores a bootstrap token (or, with a saved link, authorizes it) and wakes
  // the link loop; blanks clear every token. Blocks on the vault.
  void set_bootstrap_token(std::string_view token);
  // Removes the bootstrap token, the authorized digest and the member
  // credential, then wakes the link loop. Blocks on the vault.
  void clear_bootstrap_token();
  // The status object: state, lastError, lastCloseCode, lastCloseReason,
  // lastConnectedAt, lastDisconnectedAt, bootstrapTokenStored, nodeLinked,
  // nodeId, wsUrl, credentialStorage, clientRunning. Error texts redacted;
  // reads the raw meta values, never the vault.
  Json public_status();
  // Ends a pause of the link loop early.
  void wake();
  // Starts the link loop task when it is not running; never waits for the
  // network.
  boost::asio::awaitable<void> start();
  // Stops the link loop and waits for it to end, then cancels every remote
  // job and download without waiting for them (a backtest already running
  // finishes on its thread, which the destructor joins). Raises what the loop
  // task failed with, after the remote tasks were cancelled.
  boost::asio::awaitable<void> stop();

  // ---- Pool side (blocking) ----

  // The saved link record, or nothing. Under vault storage it reads the node
  // credential from the vault and first moves a link stored in the clear
  // into it. CredentialUnavailable ("invalid-link" for an inconsistent
  // record) when the vault cannot supply it.
  std::optional<Json> _load_link();
  // Makes `token` (as given) the authorized member token: its digest, and
  // under vault storage the token itself as the member credential; the
  // bootstrap token is retired.
  void _store_authorized_token(std::string_view token);
  // The member token remembered in the vault, or nothing (legacy storage, no
  // reference, or a stored value that is not text).
  std::optional<std::string> remembered_member_token();

  // ---- The link's own steps (link loop, enrolment, session; tests) ----

  void _save_link(const Json& payload);  // pool side
  void _clear_link();                    // pool side
  std::optional<std::string> _load_bootstrap_token();     // pool side
  std::optional<std::string> _current_bootstrap_token();  // pool side
  void _set_status(std::string_view state, StatusChange change = {});  // loop side
  // Sends the enrolment request and saves the enrolled link; nothing after a
  // 409 (the account already has a linked node). The enrol lock is held.
  boost::asio::awaitable<std::optional<Json>> _request_enrollment(std::string bootstrap_token);
  // The saved link, or a fresh enrolment with the current bootstrap token.
  boost::asio::awaitable<std::optional<Json>> _enroll();
  // Loop side; never fails. Cached for 30 s process-wide while not empty.
  Inventory _build_inventory();
  Json _node_capabilities() const;
  Json _hello_payload();
  // Forgets the process-wide inventory cache (after a download), so that the
  // next build scans again.
  static void reset_inventory_cache();
  // One session on the node WebSocket of `link`, from the opening to the
  // close; returns after a plain close, raises LinkCredentialRejected or
  // LinkAuthFailed when the service revoked or refused the credential.
  boost::asio::awaitable<void> _connect(Json link);
  // Sends a heartbeat every 15 s until cancelled or a send fails.
  boost::asio::awaitable<void> _heartbeat_loop(std::shared_ptr<NodeConnection> ws);
  // Acts on one inbound message: replies, or admits a remote job as a task.
  boost::asio::awaitable<void> _handle_message(std::shared_ptr<NodeConnection> ws, Json message);
  boost::asio::awaitable<void> _run_remote_job(std::shared_ptr<NodeConnection> ws, std::string run_id, Json payload);
  boost::asio::awaitable<void> _run_remote_download(std::shared_ptr<NodeConnection> ws, std::string run_id,
                                                    Json payload);
  // Waits at most `seconds`, ended early by wake(); at once when stopping.
  boost::asio::awaitable<void> _sleep_with_wake(double seconds);
  using RemoteTasks = std::map<std::string, std::shared_ptr<LinkTask>>;
  const RemoteTasks& active_remote_jobs() const noexcept { return _active_remote_jobs; }
  const RemoteTasks& active_remote_downloads() const noexcept { return _active_remote_downloads; }
  // The link loop task, while one was started.
  const LinkTask* loop_task() const noexcept { return _task.get(); }
  // How many times wake() was called (diagnostics).
  std::uint64_t wakes() const noexcept { return wakes_.load(); }
  LinkClock& clock() const noexcept { return *clock_; }

 private:
  struct StatusFields {
    std::string state;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_close_code;
    std::optional<std::string> last_close_reason;
    std::optional<std::string> last_connected_at;
    std::optional<std::string> last_disconnected_at;
  };

  // The link loop's body.
  boost::asio::awaitable<void> _run();
  // The session inside the connection's scope, before the failure mapping.
  boost::asio::awaitable<void> run_session(std::shared_ptr<NodeConnection> ws, const std::string& node_id);
  boost::asio::awaitable<void> admit_job(std::shared_ptr<NodeConnection> ws, const Json& message, Json payload);
  void start_remote_task(RemoteTasks& tasks, std::string_view prefix, const std::string& run_id,
                         boost::asio::awaitable<void> body);
  const runner::Runner& remote_runner() const;
  void log(LogLevel level, const std::string& message) const noexcept;
  // When a refused sign-in was last logged: the sign-in route takes requests
  // before any token, so its refusals are logged at most once a minute.
  std::optional<std::chrono::steady_clock::time_point> refusal_logged_at_;
  // Stores a trimmed bootstrap token; its vault reference, empty under legacy storage.
  std::string store_bootstrap_token(const std::string& text);
  // Puts back the bootstrap keys an activation found (null: absent) and drops
  // the vault entry of the token it kept meanwhile.
  void restore_bootstrap(const Json& token, const Json& reference, const std::string& kept);
  bool link_saved();

  boost::asio::any_io_executor loop_;
  foundation::RuntimeSettings settings_;
  foundation::StateDB& state_db_;
  std::shared_ptr<foundation::CredentialVault> credentials_;
  std::unique_ptr<boost::asio::thread_pool> own_pool_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<LinkClock> clock_;
  LinkLogSink log_;
  std::string trusted_ws_host_suffix_;
  std::function<std::vector<market::ListingEntry>()> list_local_data_;
  std::optional<std::string> trust_root_file_;
  NodeConnect connect_;
  NodeSocketOptions socket_options_;
  const runner::Runner* runner_;
  std::function<std::vector<Json>(std::string_view, std::string_view, std::string_view, int, std::int64_t)>
      candles_fetch_;
  market::venues::PublicOrigins venue_origins_;
  std::function<bool(double)> download_wait_;
  // Remote backtests run here, one at a time; joined by the destructor, so a
  // run that outlived its cancelled task ends before the runner goes.
  std::unique_ptr<boost::asio::thread_pool> run_pool_;
  // Completion callbacks of remote tasks check it before they touch the client.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::unique_ptr<LinkTask> _task;
  std::unique_ptr<AsyncEvent> _stop;
  std::unique_ptr<AsyncEvent> _wake;
  std::unique_ptr<AsyncMutex> _enroll_lock;
  RemoteTasks _active_remote_jobs;
  RemoteTasks _active_remote_downloads;

  // _clear_link writes the error from a pool thread; the loop reads and
  // writes the rest.
  mutable std::mutex status_guard_;
  StatusFields status_;
  std::atomic<std::uint64_t> wakes_{0};
};

}  // namespace vexlo::uplink
