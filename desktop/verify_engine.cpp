/*
 * Runs the engine's self test from start to end: it stores synthetic candles, runs strategies and
 * parameter sweeps on them, probes the study worker, the live alerts, the renderer recovery and
 * the credential vault, and then writes a JSON report and a summary line. verify drives the steps
 * in order, and later ones lean on earlier ones: the runs name a market whose candles the first
 * step saved, and the resumed sweep is compared with the one-worker sweep. A failed check throws
 * SelfTestFailure, so the report is written only after the steps before it have passed. Services
 * the credential probe needs run as child processes inside a temporary folder and are ended before
 * that folder is removed.
 */
#include "desktop/verify_engine.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "common/canonical.h"
#include "desktop/launcher.h"
#include "desktop/native_auth.h"
#include "desktop/shell_policy.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/vault_helper.h"
#include "market/candle.h"
#include "market/candle_store.h"
#include "oxle/check/documentation.h"
#include "oxle/engine_identity.h"
#include "research/alerts/definitions.h"
#include "research/alerts/forming.h"
#include "research/alerts/store.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "runner/sweep.h"
#include "worker/host/host.h"

extern char** environ;

namespace vexlo::desktop {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The message is built by the caller even when the condition holds. A concatenated message is a
// temporary that lives until the call returns, which is long enough for the view; the exception
// gets a copy of its own.
void check(bool condition, std::string_view message) {
  if (!condition) throw SelfTestFailure(std::string(message));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SelfTestFailure("Cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The longest socket path the private services bind inside their folder,
// below it: the keyring daemon's control socket.
constexpr std::string_view LONGEST_PRIVATE_SOCKET = "/run/keyring/control";

// A private folder under the system's temporary directory, removed with
// everything in it when the object goes. One whose sockets would pass the
// bound of a socket's path there (a long TMPDIR) is made under /tmp instead.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix, bool holds_sockets = false) {
    fs::path parent = fs::temp_directory_path();
    // The pattern's six characters stand for mkdtemp's.
    if (holds_sockets && (parent / std::string(prefix)).string().size() + 6 + LONGEST_PRIVATE_SOCKET.size() >=
                             sizeof(sockaddr_un::sun_path)) {
      parent = "/tmp";
    }
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters inside the string itself, so the pattern holds the
    // real path only after this call. The folder is created with access for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) throw SelfTestFailure("Cannot create a temporary folder");
    path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() { remove(); }
  // Whether the folder is gone.
  bool remove() noexcept {
    if (path_.empty()) return true;
    std::error_code error;
    fs::remove_all(path_, error);
    if (error || fs::exists(path_, error)) return false;
    // Clearing the path makes a second call, and the destructor after an explicit call, answer
    // true without touching the disk. After a failure the path is kept, so the destructor tries
    // once more.
    path_.clear();
    return true;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path resource_root(const VerifyOptions& options) {
  return options.resource_root ? *options.resource_root : oxle::application_root();
}

// ------------------------------------------------------------------ the runs

Json market_params(const Json& strategy) {
  return Json{{"exchange", FIXTURE_EXCHANGE},
              {"symbol", FIXTURE_SYMBOL},
              {"bar", FIXTURE_BAR},
              {"config", self_test_config()},
              {"strategy", strategy}};
}

// Saves the candles under the fixture's exchange, symbol and bar in the runner's data folder,
// loads them again and compares the two as JSON. The saved rows stay there on purpose of the steps
// that follow: market_params and sweep_request name this same market and carry no candles.
void parquet_roundtrip(const Json& candles) {
  market::CandleStore store(runner::runner().settings().data_dir);
  std::vector<market::Candle> rows;
  rows.reserve(candles.size());
  for (const Json& c : candles) {
    market::Candle candle;
    candle.time = c["time"].get<std::int64_t>();
    candle.open = c["open"].get<double>();
    candle.high = c["high"].get<double>();
    candle.low = c["low"].get<double>();
    candle.close = c["close"].get<double>();
    candle.volume = c["volume"].get<double>();
    rows.push_back(candle);
  }
  store.save_candles(FIXTURE_EXCHANGE, FIXTURE_SYMBOL, FIXTURE_BAR, rows);
  Json loaded = Json::array();
  for (const market::Candle& candle : store.load_candles(FIXTURE_EXCHANGE, FIXTURE_SYMBOL, FIXTURE_BAR)) {
    loaded.push_back(candle.to_json());
  }
  check(loaded == candles, "Parquet roundtrip differs");
}

struct SingleRun {
  Json cleaned;
  Json trades;
};

// Runs one strategy and checks it three ways: no error in the answer, at least one trade, and a
// saved result file that agrees with the answer. Returns the cleaned result for the report
// together with the trade count.
SingleRun single_run(const std::string& name, const Json& strategy) {
  const runner::Runner& r = runner::runner();
  const Json result = runner::run_single(r, market_params(strategy));
  // The failing result itself, as JSON, is the message, so the runner's own error text reaches
  // whoever reads the failure.
  check(result.is_object() && !result.contains("error"), write_json(result, {.ensure_ascii = true}));
  // A missing count is read as 0 and fails the next check, since a run without trades would show
  // nothing about fills, fees or stops.
  const Json trades = result.value("tradesCount", Json(0));
  check(trades.is_number() && trades.get<double>() > 0, name + " did not exercise trades");
  check(result.contains("file") && result["file"].is_string(), name + " saved no result file");
  const Json saved = parse_json(read_text(r.results_dir() / result["file"].get<std::string>()));
  Json cleaned = clean(result);
  // Both sides go through clean first, because the answer carries keys such as "file" that
  // describe this one run and need not be in the saved copy.
  check(saved.is_object() && saved.contains("result") && same_json_value(clean(saved["result"]), cleaned),
        name + " saved result differs");
  return {std::move(cleaned), trades};
}

// Builds the sweep that the steps of verify share. Three values of "fast" times two of "slow" give
// 6 runs, the number check_full_sweep and the resumption check expect; a change to the ranges must
// change those numbers too. The job id is left for the caller to set.
runner::SweepRequest sweep_request(std::int64_t workers) {
  runner::SweepRequest request;
  request.space.exchanges = {std::string(FIXTURE_EXCHANGE)};
  request.space.symbols = {std::string(FIXTURE_SYMBOL)};
  request.space.bars = {std::string(FIXTURE_BAR)};
  request.space.strategy = Json{{"type", "ema_cross"}, {"slow", 20}};
  request.space.config = self_test_config();
  request.space.param_ranges = Json{{"fast", Json::array({3, 5, 8})}, {"slow", Json::array({15, 20})}};
  request.max_workers = workers;
  return request;
}

// Gives -1 for a missing or non-integer entry. The callers expect 0, 1, 2 or 6, so an absent count
// fails their checks instead of passing as zero errors.
std::int64_t summary_count(const Json& sweep, std::string_view key) {
  const Json value = sweep.contains("summary") ? sweep["summary"].value(std::string(key), Json()) : Json();
  return value.is_number_integer() ? value.get<std::int64_t>() : -1;
}

// The cleaned results, by run key.
Json sorted_results(const Json& sweep) {
  std::vector<Json> rows;
  if (sweep.contains("results") && sweep["results"].is_array()) {
    for (const Json& row : sweep["results"]) rows.push_back(clean(row));
  }
  // Two workers may finish runs in another order than one, so rows are put in the order of their
  // run key before sweeps are compared. The key survives clean. Rows without one sort first, as an
  // empty text, and keep their order among themselves.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a.value("runKey", std::string()) < b.value("runKey", std::string());
  });
  Json out = Json::array();
  for (Json& row : rows) out.push_back(std::move(row));
  return out;
}

// Requires a whole sweep: no errors, 6 completed runs, and the worker count that was asked for.
// The last check matters because a sweep that fell back to one worker would still give equal
// results.
void check_full_sweep(const Json& sweep, std::int64_t workers) {
  const std::string label = std::to_string(workers) + "-worker sweep";
  check(summary_count(sweep, "errors") == 0, label + " reported errors");
  check(summary_count(sweep, "completed") == 6, label + " did not complete 6 runs");
  check(summary_count(sweep, "workers") == workers, label + " did not use " + std::to_string(workers) +
                                                        (workers == 1 ? " worker" : " workers"));
}

// ------------------------------------------------------------ the session bus

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Secret.Service";

// Takes over the error: the message is copied before the error is freed, so the caller must not
// use the pointer again. Null is accepted and gives a general text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A connection of its own to the bus at `address`; never the process's shared one.
Connection connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) throw SelfTestFailure("Cannot reach the session bus: " + take_error(error));
  // With this setting on, GLib ends the process when the bus drops the connection. A bus daemon
  // that dies must fail the probe and leave this process running to clean up.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return Connection(bus);
}

// Does nothing for an empty pointer, so end() can run once by an explicit call and again from the
// destructor.
void close_bus(Connection& bus) {
  if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  bus.reset();
}

// A call that never starts a service by activation.
Variant call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  // The call takes over the floating parameters, so callers pass a fresh g_variant_new and do not
  // free it. A reply of another type than reply_type comes back as an error, which lets callers
  // unpack the reply without testing its type again.
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                PRIVATE_SERVICE_CALL_MS, nullptr, &error);
  if (reply == nullptr) throw SelfTestFailure(std::string(method) + " failed: " + take_error(error));
  return Variant(reply);
}

// Asks the bus daemon and not the named service, so the question works while the service is absent
// and does not start it.
bool name_owned(GDBusConnection* bus, const char* name) {
  Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

// The object paths of the secret service's collections, read as a property
// (no secret, no item); empty when the service is not running.
std::vector<std::string> collection_list(GDBusConnection* bus) {
  std::vector<std::string> out;
  if (!name_owned(bus, SECRETS_NAME)) return out;
  Variant reply = call(bus, SECRETS_NAME, SECRETS_PATH, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", SERVICE_INTERFACE, "Collections"), "(v)");
  GVariant* boxed = nullptr;
  // Unpacking "v" hands out a new reference to the inner value, which the Variant below must own.
  // The type inside the box is not covered by the reply type "(v)", hence the separate test for a
  // list of object paths.
  g_variant_get(reply.get(), "(v)", &boxed);
  Variant value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("ao"))) throw SelfTestFailure("Collections is no path list");
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  // "&o" lends a pointer into the value instead of copying, so each path is copied into the list
  // while the value is still alive.
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

// "The default search list": the collections of the secret service on the
// session bus the environment names, or none without one.
std::vector<std::string> default_search_list() {
  // An unset and an empty address both mean no session bus and give an empty list.
  // verify_native_credentials calls this before and after its probe and requires equal lists,
  // order included.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return {};
  Connection bus = connect_bus(address);
  std::vector<std::string> list = collection_list(bus.get());
  close_bus(bus);
  return list;
}

// ----------------------------------------------------- the private secret service

class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { stop(); }

  // Starts `argv` in a process group of its own; `in_fd` and `out_fd` become
  // its standard input and output (-1: /dev/null).
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int in_fd,
             int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
      // dup2 gives the child a descriptor without the close-on-exec flag. The pipe ends themselves
      // were made with O_CLOEXEC, so the child keeps just its standard stream and no second copy
      // that would hold the pipe open.
      posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group with its own pid as the number, which is
    // what lets stop() signal the child and its descendants with killpg. The signal mask is set as
    // well, because a mask survives exec: a signal blocked on this thread, TERM for example, would
    // otherwise stay blocked in the daemon.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    std::vector<char*> args;
    // The pointers borrow from argv and environment, which outlive the spawn call. posix_spawnp
    // wants both arrays ended by a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      // The pid has no defined value after a failed spawn, and stop() would send signals to
      // whatever group it named.
      pid_ = -1;
      throw SelfTestFailure(argv[0] + " could not start");
    }
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG gives 0 while the child lives. The child's own pid means it ended and was reaped
    // just now; ECHILD means there is no such child left to wait for. Both count as ended.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      // The group may still hold a straggler.
      ::killpg(pid_, SIGKILL);
      // Once the child is reaped the system may give its number to another process. With -1 here,
      // a later stop() returns at once instead of signalling that number.
      pid_ = -1;
      return false;
    }
    return true;
  }

  // TERM to the group, then KILL; true once the process has been reaped.
  bool stop() noexcept {
    if (pid_ <= 0) return true;
    ::killpg(pid_, SIGTERM);
    // The group has three seconds to end after TERM, looked at every 10 ms. After that it is
    // killed and the wait blocks, which KILL keeps short.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) break;
      if (Clock::now() >= deadline) {
        ::killpg(pid_, SIGKILL);
        // A wait that fails for another reason than a vanished child leaves pid_ set and answers
        // false, so the caller learns that the daemon was not reaped and a later call can try
        // again.
        if (::waitpid(pid_, &status, 0) != pid_ && errno != ECHILD) return false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::killpg(pid_, SIGKILL);  // anything the daemon left in its group
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// Blocks SIGPIPE on this thread for the object's life and drops one raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // The mask is changed for the calling thread alone. That is enough, because the SIGPIPE of a
    // failed write goes to the thread that wrote.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    // A SIGPIPE raised during the block is still pending, and restoring the old mask first would
    // deliver it. The zero timeout makes the call return at once when nothing is pending.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  // Sets the number to -1 after closing, so an early reset and the destructor do not close the
  // same descriptor twice.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A message bus and a keyring daemon of the probe's own, everything of theirs
// inside `folder`: the bus socket, the daemons' home, runtime and keyring files.
class PrivateSecretService {
 public:
  // The order is fixed: the keyring needs the address the bus prints, and the connection needs the
  // bus. One deadline covers both starts. If a step throws, this class's destructor does not run,
  // but the members already built are destroyed, and the two Spawned objects stop their daemons
  // then.
  PrivateSecretService(const fs::path& folder, const std::string& password) {
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
      if (::mkdir((folder / sub).c_str(), 0700) != 0) throw SelfTestFailure("Cannot prepare the private keyring");
    }
    const fs::path config = folder / "bus.conf";
    {
      // The braces close the file before start_bus passes its path on, so the daemon reads the
      // whole configuration. The policy lets a client own any name, which the keyring needs to
      // claim org.freedesktop.secrets on this bus.
      std::ofstream out(config);
      out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
          << (folder / "bus").string()
          << "</listen>\n  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
      if (!out) throw SelfTestFailure("Cannot prepare the private bus");
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(PRIVATE_SERVICE_START_SECONDS * 1000));
    address_ = start_bus(config, deadline);
    start_keyring(folder, password, deadline);
    bus_ = connect_bus(address_);
    // A started daemon is not yet a reachable one: calls here do not activate services and fail
    // until the name has an owner. Testing the process on each pass reports a daemon that died at
    // once, without waiting for the deadline.
    while (!name_owned(bus_.get(), SECRETS_NAME)) {
      check(keyring_.running(), "The private keyring daemon exited");
      check(Clock::now() < deadline, "The private keyring did not start in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;
  ~PrivateSecretService() { end(); }

  const std::string& address() const { return address_; }
  GDBusConnection* bus() const { return bus_.get(); }

  // A new collection unlocked by `password`, with no prompt, and made the
  // service's default, where new items go.
  std::string create_collection(std::string_view label, const std::string& password) {
    // The secret sent further down must name a session of the service, so one is opened first.
    // "plain" means the secret's bytes travel unencrypted; here they cross the private bus alone.
    // This algorithm takes an empty text as input.
    Variant opened = call(bus(), SECRETS_NAME, SECRETS_PATH, SERVICE_INTERFACE, "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // The session path is borrowed from the reply and copied below. The output value is a new
    // reference that nobody reads; it is given to a Variant so that it is released.
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    Variant unused(output);
    const std::string session_path = session;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(std::string(label).c_str()));
    // The Secret Service form of a secret: session path, algorithm parameters, the value's bytes
    // and its content type. The parameters are an empty byte array because a plain session has
    // none.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    // The standard CreateCollection call can answer with a prompt that a person must complete.
    // This gnome-keyring call takes the password directly, so the probe can run unattended. It
    // also takes over the floating secret and the contents of the builder.
    Variant created = call(bus(), SECRETS_NAME, SECRETS_PATH, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, secret), "(o)");
    const gchar* collection = nullptr;
    g_variant_get(created.get(), "(&o)", &collection);
    const std::string path = collection;
    // Without the alias the password-protected collection would exist but the service would have
    // no default, and storing a new item there would have nowhere to go.
    call(bus(), SECRETS_NAME, SECRETS_PATH, SERVICE_INTERFACE, "SetAlias",
         g_variant_new("(so)", "default", path.c_str()), "()");
    return path;
  }

  // Ends both daemons; true when both were reaped.
  bool end() noexcept {
    close_bus(bus_);
    // The keyring stops before the bus it is connected to. Both results are kept in variables
    // first, because "a && b" on the calls themselves would skip the bus daemon whenever the
    // keyring failed to stop.
    const bool keyring = keyring_.stop();
    const bool bus = daemon_.stop();
    return keyring && bus;
  }

 private:
  std::string start_bus(const fs::path& config, Clock::time_point deadline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SelfTestFailure("Cannot start the private bus");
    Fd read_end{fds[0]};
    Fd write_end{fds[1]};
    // --nofork keeps the daemon in the process that was spawned, so its pid stays valid for
    // stop(). --print-address=1 writes the address to standard output, which is the pipe read
    // below.
    daemon_.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                  minimal_environment(), -1, write_end.fd);
    // While this process holds a write end, the pipe cannot reach its end. Closing it turns a
    // daemon that exits early into a read of 0 bytes, which fails the check below at once.
    write_end.reset();
    std::string address;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      check(left > 0, "The private bus did not start in time");
      pollfd p{read_end.fd, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the time left is worked
      // out again; a passed deadline fails there.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(read_end.fd, &c, 1);
      check(n == 1, "The private bus did not start");
      // The address is one line, read byte by byte so that reading stops exactly at its newline
      // and cannot block waiting for more.
      if (c == '\n') break;
      address += c;
    }
    check(!address.empty(), "The private bus printed no address");
    return address;
  }

  void start_keyring(const fs::path& folder, const std::string& password, Clock::time_point deadline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SelfTestFailure("Cannot start the private keyring");
    Fd read_end{fds[0]};
    Fd write_end{fds[1]};
    std::vector<std::string> environment = minimal_environment();
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    // The home and XDG folders all point into the temporary folder, so the daemon finds none of
    // the user's keyrings there and creates its files where they will be removed.
    environment.push_back("HOME=" + (folder / "home").string());
    environment.push_back("XDG_DATA_HOME=" + (folder / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    environment.push_back("XDG_CACHE_HOME=" + (folder / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (folder / "run").string());
    // --unlock makes the daemon take the keyring password from its standard input, the read end of
    // the pipe. --foreground keeps it the direct child that running() and stop() wait for.
    keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment,
                   read_end.fd, -1);
    // With this copy closed the daemon holds the one read end. If it dies, the write below fails
    // with EPIPE instead of filling a pipe that nobody reads.
    read_end.reset();
    // The daemon reads the password to its end of file. A daemon that died
    // first must fail the probe, not end this process with SIGPIPE.
    SigpipeBlock no_sigpipe;
    std::size_t written = 0;
    // One write may take just part of the password, so the loop goes on from the bytes already
    // written. No newline is added. The end of file the daemon waits for comes when write_end is
    // destroyed on return.
    while (written < password.size()) {
      check(Clock::now() < deadline, "The private keyring did not start in time");
      const ssize_t n = ::write(write_end.fd, password.data() + written, password.size() - written);
      if (n < 0 && errno == EINTR) continue;
      check(n > 0, "The private keyring did not take its password");
      written += static_cast<std::size_t>(n);
    }
  }

  // Passes on PATH, when it is set, and a fixed language. Everything else is left out, above all
  // the user's own DBUS_SESSION_BUS_ADDRESS, which would lead a child to the real session bus.
  static std::vector<std::string> minimal_environment() {
    std::vector<std::string> out;
    if (const char* path = std::getenv("PATH")) out.push_back(std::string("PATH=") + path);
    out.emplace_back("LANG=C");
    return out;
  }

  // Members are destroyed in reverse order: the connection goes first, then the keyring, then the
  // bus daemon. This is the order end() follows, and it holds too when the constructor throws.
  Spawned daemon_;
  Spawned keyring_;
  std::string address_;
  Connection bus_;
};

// The vault's own helper mode, reaching only the private bus.
foundation::HelperCommand private_helper_command(const std::string& address) {
  // The address is set through env for the helper process alone. Setting it in this process would
  // also redirect default_search_list, which reads the variable to look at the user's real bus.
  foundation::HelperCommand command;
  command.argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address, self_executable().string(),
                  std::string(foundation::KEYCHAIN_HELPER_FLAG)};
  return command;
}

// A synthetic member credential of the probe's own; no real token looks like it.
constexpr std::string_view SYNTHETIC_MEMBER = "vexlo-selftest-synthetic-member-credential-0000";
constexpr std::string_view PROBE_ORIGIN = "http://127.0.0.1:4321";

// Takes one synthetic credential through its whole life on the private bus: stored, read back,
// used to obtain a session ticket, and removed. For a packaged build the helper is asked directly
// beforehand, so a helper that cannot run at all is reported as such and not as a vault failure.
void credential_steps(const fs::path& folder, PrivateSecretService& service, bool packaged) {
  if (packaged) {
    const std::string reply = foundation::helper_exchange(private_helper_command(service.address()),
                                                          write_json(Json{{"operation", "probe"}}), HELPER_PROBE_SECONDS);
    Json answer;
    try {
      answer = parse_json(reply);
    } catch (const Error&) {
      // A reply that is not JSON becomes null, which differs from the expected object, so it ends
      // in the same failure message as a wrong answer.
      answer = nullptr;
    }
    check(answer == Json{{"ok", true}, {"value", nullptr}}, "The credential helper probe failed");
  }
  const fs::path profile = folder / "profile";
  fs::create_directory(profile);
  foundation::CredentialVault vault(profile,
                                    foundation::make_helper_process_store(private_helper_command(service.address())));
  const std::string reference = vault.retain("member", Json(std::string(SYNTHETIC_MEMBER)));
  // Without this the read could be answered from the vault's memory and would say nothing about
  // the helper or the keyring.
  vault.clear_cache();
  check(vault.read(reference) == Json(std::string(SYNTHETIC_MEMBER)), "The private keychain read differs");

  foundation::LocalSessions sessions;
  // The challenge supplies a nonce, the proof is computed over the credential, the origin and that
  // nonce, and complete trades the proof for a ticket. The origin must be the same in all three
  // calls. A missing nonce or token becomes an empty text and fails in a later step.
  const Json challenge = sessions.challenge(SYNTHETIC_MEMBER, PROBE_ORIGIN);
  const std::string nonce = challenge.value("nonce", std::string());
  const Json ticket = sessions.complete(SYNTHETIC_MEMBER, PROBE_ORIGIN, nonce,
                                        foundation::native_proof(SYNTHETIC_MEMBER, "client", PROBE_ORIGIN, nonce));
  const std::string token = ticket.value("token", std::string());
  check(sessions.owner(token).has_value(), "The local session ticket has no owner");
  check(token.find(SYNTHETIC_MEMBER) == std::string::npos, "The local session ticket holds the credential");
  vault.remove(reference);
  // Sign-out gets a profile path that no step here creates, so this checks its answer for a
  // profile holding nothing, and leaves the probe's own profile alone.
  check(sign_out(folder / "unused-profile") == Json{{"signedOut", true}}, "Sign-out did not answer signedOut");
}

}  // namespace

// ------------------------------------------------------------------ the data

Json fixture() {
  // Builds the same candles on each call: a price wave with a period of 80 candles that rises for
  // 40 and falls for 40, so that moving averages cross repeatedly and strategies trade.
  Json candles = Json::array();
  double previous = 100.0;
  for (std::size_t i = 0; i < FIXTURE_CANDLES; ++i) {
    const std::int64_t q = static_cast<std::int64_t>(i % 80);
    const std::int64_t p = q < 40 ? q : 80 - q;
    // For i = 41, q is 41 and p is 39, and 41 % 3 is 2, so the close is 90 + 39 + 0.25 = 129.25.
    // Prices are multiples of 0.125, which a double holds exactly; that is why the Parquet round
    // trip can demand equal values without a tolerance.
    const double close = 90.0 + static_cast<double>(p) + static_cast<double>(i % 3) * 0.125;
    // A candle opens at the close before it, so there are no gaps. The first has none before it
    // and opens at 100 while closing at 90, which gives it a high of 100.5 and a low of 89.5.
    const double open = i == 0 ? 100.0 : previous;
    candles.push_back(Json{{"time", FIXTURE_FIRST_TIME_MS + static_cast<std::int64_t>(i) * FIXTURE_STEP_MS},
                           {"open", open},
                           {"high", std::max(open, close) + 0.5},
                           {"low", std::min(open, close) - 0.5},
                           {"close", close},
                           {"volume", 1000.0 + static_cast<double>(i % 17)}});
    previous = close;
  }
  return candles;
}

std::string canonical(const Json& value) { return canonical_json(value, CanonicalForm::Digest); }

Json clean(const Json& value) {
  // Keys that tell one run from another and not what it computed: names, ids, times and origin.
  // They are dropped at whatever depth they occur, so a difference under one of them goes unseen
  // in each comparison that uses clean.
  static constexpr std::string_view DROPPED[] = {"file", "jobId", "runId", "provenance", "runTimestamp",
                                                 "limitsApplied"};
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(std::begin(DROPPED), std::end(DROPPED), it.key()) != std::end(DROPPED)) continue;
      out[it.key()] = clean(*it);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(clean(item));
    return out;
  }
  return value;
}

// The single runs, the sweeps and the report share this one configuration. A changed value changes
// the results but not the comparisons, which set runs of the same configuration against each
// other.
Json self_test_config() {
  return Json{{"initialCapital", 10000}, {"commissionPct", 0.06}, {"slippagePct", 0.02},
              {"fundingRatePerBar", 0.0001}, {"feeDiscountPct", 15}, {"sizeValue", 75},
              {"executionModel", "next_open"}, {"sizeBasis", "cash"}, {"tpPct", 6},
              {"slPct", 3}};
}

// ------------------------------------------------------------------ the probes

Json verify_study_worker() {
  // Six one-minute candles that all close at 100, so the expected output of the study can be
  // written down by hand: close + 1 is 101 on each bar, and bar_index() == 2 holds on the third
  // bar alone.
  Json candles = Json::array();
  for (std::int64_t i = 0; i < 6; ++i) {
    candles.push_back(Json{{"time", i * 60000}, {"open", 100}, {"high", 102}, {"low", 98}, {"close", 100},
                           {"volume", 1}, {"final", true}});
  }
  const std::string code =
      "script(name='Self Test Study', version=2, overlay=true)\n"
      "bar:\n"
      "value = close + 1\n"
      "active = bar_index() == 2\n"
      "draw(type=line, series=value)\n"
      "draw(type=label, when=active, text='Buy', at=low, style=signature, tone=buy)\n"
      "draw(type=label, when=active, text='Exit', at=high, style=minimal, tone=exit)\n";
  std::vector<Json> measurements;
  worker::WorkerRun run;
  run.cancelled = std::make_shared<worker::Cancellation>();
  run.progress = [](std::string_view, double) {};
  run.seconds = STUDY_PROBE_SECONDS;
  run.output_limit = STUDY_PROBE_OUTPUT_BYTES;
  // The observer writes into the local vector by reference, so the vector must outlive the run. It
  // is declared before run for that reason.
  run.observer = [&measurements](const Json& metrics) { measurements.push_back(metrics); };
  const Json result =
      worker::run_study_worker(Json{{"code", code}, {"candles", candles}, {"timeframeMs", 60000}}, run);
  const Json plan = result.value("renderPlan", Json::array());
  // The plan has one entry for each draw line of the script, in that order: entry 0 is the line,
  // entries 1 and 2 are the labels. The loop below reads plan[i + 1] on this ground.
  check(plan.is_array() && plan.size() == 3, "Study render plan has the wrong entries");
  const Json six = Json::array({101.0, 101.0, 101.0, 101.0, 101.0, 101.0});
  check(same_json_value(plan[0].value("series", Json()), six), "Study line series differs");
  const Json when = Json::array({false, false, true, false, false, false});
  const char* styles[] = {"signature", "minimal"};
  const char* tones[] = {"buy", "exit"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& entry = plan[i + 1];
    check(entry.value("labelStyle", Json()) == styles[i], "Study label style differs");
    check(entry.value("labelTone", Json()) == tones[i], "Study label tone differs");
    check(entry.value("when", Json()) == when, "Study label condition differs");
  }
  const Json identity = result.value("executionIdentity", Json::object());
  check(identity.is_object() && identity.value("languageVersion", Json()) == "2",
        "Study execution identity is not version 2");
  check(!measurements.empty(), "The study worker reported no measurement");
  const Json& metrics = measurements.front();
  // A pid other than this process's own shows that the script ran in another process. A missing
  // pid is not an integer and fails as well.
  const Json pid = metrics.value("pid", Json());
  check(pid.is_number_integer() && pid.get<std::int64_t>() != static_cast<std::int64_t>(::getpid()),
        "The study did not run in a separate process");
  check(metrics.value("readerStopped", Json()) == true, "The study worker's pipe reader did not stop");
  Json record = Json::object();
  record["pass"] = true;
  record["literalSeries"] = plan[0]["series"];
  record["labelStyles"] = Json::array({"signature", "minimal"});
  record["executionIdentity"] = identity;
  record["worker"] = metrics;
  return record;
}

namespace {

constexpr std::string_view SYNTHETIC_OWNER = "synthetic-native-qa";

// Wraps a candle as one market update. The connection id and the sequence number tell updates
// apart: verify_live_price_alerts sends the same wrapped sample twice and expects it to be
// recognised as one.
Json observation(const std::string& connection, std::int64_t sequence, std::int64_t observed, std::string_view bar,
                 const Json& candle) {
  return Json{{"connectionId", connection},
              {"sequence", sequence},
              {"source", "public-websocket-candle-update"},
              {"observedAtMs", observed},
              {"market", Json{{"exchange", "hyperliquid"}, {"symbol", "ETH-USDC"}, {"bar", bar},
                              {"tradingType", "futures"}}},
              {"candle", candle}};
}

// Reads the flag as true only for a literal true; a receipt without the flag counts as not
// triggered.
std::vector<bool> triggered_flags(const std::vector<Json>& receipts) {
  std::vector<bool> out;
  for (const Json& receipt : receipts) out.push_back(receipt.value("triggered", Json()) == true);
  return out;
}

}  // namespace

Json verify_live_price_alerts() {
  TemporaryFolder folder(LIVE_PRICE_FOLDER_PREFIX);
  // The clock is shared by pointer, so advancing it here moves the time both stores see, without
  // waiting. It starts 1 ms after the opening time of the forming candle, 6000000.
  auto clock = std::make_shared<std::int64_t>(6000001);
  const fs::path alerts = folder.path() / "alerts";
  research::AlertStore store(alerts, [clock] { return *clock; });
  const std::string connection = random_uuid();
  const std::string alert = random_uuid();
  const Json owner = std::string(SYNTHETIC_OWNER);
  const std::string script = read_text(research::price_script_path());
  const Json definition{{"schemaVersion", 2},
                        {"name", "Synthetic native price check"},
                        {"exchange", "hyperliquid"},
                        {"symbol", "ETH-USDC"},
                        {"bar", "1m"},
                        {"strategy", Json{{"code", script}, {"inputs", Json{{"level", 100}}}}},
                        {"condition", "crossing_above"},
                        {"timing", "live"},
                        {"frequency", "each_crossing"}};
  store.create(owner, alert, random_uuid(), definition, true);
  // The claim returns an epoch that each commit below must pass along with the alert.
  const Json epoch = store.claim_evaluator(owner, alert).value("epoch", Json());
  // With the level at 100, the five prices cover both sides of a crossing: 99 is below, 101
  // crosses and triggers, the second 101 is still above and does not, 99 falls back, and 102
  // crosses again. That gives two triggers, at the second and the fifth price.
  const double prices[] = {99, 101, 101, 99, 102};
  std::vector<Json> receipts;
  bool duplicates = true;
  for (std::int64_t sequence = 1; sequence <= 5; ++sequence) {
    const double price = prices[sequence - 1];
    *clock += 1;
    const Json candle{{"time", 6000000},  {"open", 100.0}, {"high", std::max(102.0, price)}, {"low", 98.0},
                      {"close", price},   {"volume", static_cast<double>(sequence)}, {"final", false}};
    const Json sample = observation(connection, sequence, *clock, "1m", candle);
    receipts.push_back(store.commit_live_price(owner, alert, 1, epoch, sample));
    // The same sample is committed a second time and must give the identical receipt. If the
    // repeat were taken as a new price, receipts or the number of events would differ.
    duplicates = duplicates && store.commit_live_price(owner, alert, 1, epoch, sample) == receipts.back();
  }
  check(duplicates, "A repeated live price observation gave another receipt");
  check(triggered_flags(receipts) == std::vector<bool>{false, true, false, false, true},
        "Live price triggers differ");
  // A second store on the same folder reads the events back, so the checks below depend on what
  // was written to disk and not on what the first store holds in memory.
  research::AlertStore reader(alerts, [clock] { return *clock; });
  const Json listed = reader.events(owner, alert);
  const Json items = listed.value("items", Json::array());
  // Events come newest first: 102 from the fifth price, then 101 from the second.
  check(items.size() == 2 && items[0].value("triggerPrice", Json()) == 102.0 &&
            items[1].value("triggerPrice", Json()) == 101.0,
        "Live price events differ");
  // The chart of the newest event must show the candle as it was at the trigger: close 102 and not
  // yet final.
  const Json chart = reader.event_chart(owner, alert, items[0].value("eventId", Json()));
  const Json first = chart.value("candles", Json::array()).empty() ? Json() : chart["candles"][0];
  check(first.is_object() && first.value("close", Json()) == 102.0 && first.value("final", Json()) == false,
        "Live price evidence is not the forming candle");
  check(reader.history_rows(owner, alert, 1).empty(), "Live price alerts kept history rows");
  // These values are constants, not measurements. They can stand here because the function throws
  // before this point when a check fails.
  Json record = Json::object();
  record["passed"] = true;
  record["syntheticOnly"] = true;
  record["logicalTriggers"] = 2;
  record["duplicateReceipts"] = true;
  record["immutableFormingEvidence"] = true;
  record["nativeDelivery"] = false;
  return record;
}

Json verify_live_oxle_alerts() {
  // Four hours in milliseconds, the length of the "4H" bar in the definition: 4 * 3600 * 1000 =
  // 14400000.
  constexpr std::int64_t STEP = 14400000;
  TemporaryFolder folder(LIVE_OXLE_FOLDER_PREFIX);
  // One second into bar 256, the bar after the 256 confirmed ones numbered 0 to 255, so the
  // forming candle lies in the present.
  auto clock = std::make_shared<std::int64_t>(256 * STEP + 1000);
  research::AlertStore store(folder.path() / "alerts", [clock] { return *clock; });
  // With a flat price of 100, both averages stand at 100 before the forming bar. What the forming
  // close adds can then be worked out by hand, and its side of 100 alone decides whether fast is
  // above slow.
  Json prefix = Json::array();
  for (std::int64_t i = 0; i < 256; ++i) {
    prefix.push_back(Json{{"time", i * STEP}, {"open", 100.0}, {"high", 101.0}, {"low", 99.0}, {"close", 100.0},
                          {"volume", 1.0}, {"final", true}});
  }
  const std::string code =
      "script(name='Self Test EMA Alert', version=2, overlay=true)\n"
      "bar:\n"
      "fast = ema(close, 50)\n"
      "slow = ema(close, 200)\n"
      "alert bullish = fast > slow\n";
  const std::string connection = random_uuid();
  const std::string alert = random_uuid();
  const Json owner = std::string(SYNTHETIC_OWNER);
  const Json definition{{"schemaVersion", 2},
                        {"name", "Synthetic native EMA check"},
                        {"exchange", "hyperliquid"},
                        {"symbol", "ETH-USDC"},
                        {"bar", "4H"},
                        {"strategy", Json{{"code", code}}},
                        {"condition", "bullish"},
                        {"timing", "live"},
                        {"frequency", "each_crossing"}};
  store.create(owner, alert, random_uuid(), definition, true);
  const Json epoch = store.claim_evaluator(owner, alert).value("epoch", Json());
  // The worker is given the compiled form the store keeps, read back after creation, and not the
  // definition written above.
  const Json spec = store.read(owner, alert).value("definition", Json::object()).value("spec", Json());
  store.retain_history(owner, alert, 1, epoch, prefix);
  const double prices[] = {99.0, 101.0, 99.0, 102.0};
  std::vector<Json> receipts;
  for (std::int64_t sequence = 1; sequence <= 4; ++sequence) {
    const double price = prices[sequence - 1];
    *clock += 1;
    const Json forming{{"time", 256 * STEP}, {"open", 100.0}, {"high", 102.0}, {"low", 99.0},
                       {"close", price},     {"volume", static_cast<double>(sequence)}, {"final", false}};
    const Json result = research::run_forming_worker(
        Json{{"spec", spec}, {"rows", prefix}, {"forming", forming}, {"timeframeMs", STEP}},
        std::make_shared<worker::Cancellation>());
    const Json fast = result.value("indicatorValues", Json::object()).value("fast", Json());
    // One EMA step of length 50 weighs the new close with 2 / (50 + 1). For 101 the fast average
    // is 100 + 2/51, about 100.0392, while the slow one gains just 2/201, about 0.00995, so fast
    // is above slow. Starting from 100 at each price also shows that an earlier forming price
    // leaves no trace in the next evaluation.
    check(fast.is_number() && std::abs(fast.get<double>() - (100 + (price - 100) * 2 / 51)) <= 1e-10,
          "Live Oxle fast EMA differs");
    receipts.push_back(
        store.commit_live_oxle(owner, alert, 1, epoch, observation(connection, sequence, *clock, "4H", forming), result));
  }
  // The prices 99, 101, 99 and 102 put fast below, above, below and above slow, so the second and
  // the fourth evaluation trigger.
  check(triggered_flags(receipts) == std::vector<bool>{false, true, false, true}, "Live Oxle triggers differ");
  check(store.events(owner, alert).value("items", Json::array()).size() == 2, "Live Oxle events differ");
  // Stored rows come back with their keys sorted: equal by value.
  check(same_json_value(store.history_rows(owner, alert, 1), prefix), "Live Oxle confirmed prefix changed");
  Json record = Json::object();
  record["passed"] = true;
  record["syntheticOnly"] = true;
  record["logicalTriggers"] = 2;
  record["isolatedWorkers"] = true;
  record["confirmedPrefixUnchanged"] = true;
  record["nativeDelivery"] = false;
  return record;
}

Json verify_renderer_recovery() {
  std::vector<std::string> recorded;
  SaveGateOperations gate_ops;
  gate_ops.send = [](const std::string&) {};
  // The gate's timers are dropped, so nothing in this probe can happen by a timeout. Its reload
  // and close leave a mark in the record, which makes an action by the gate visible where only the
  // recovery may act.
  gate_ops.schedule = [](double, std::function<void()>) {};
  gate_ops.reload = [&recorded] { recorded.emplace_back("unexpected-save-reload"); };
  gate_ops.close = [&recorded] { recorded.emplace_back("unexpected-save-close"); };
  gate_ops.notify = [](const std::string&) {};
  gate_ops.shutdown = [] {};
  SaveTransitionController gate(std::move(gate_ops));
  std::vector<std::function<void()>> queued;
  RecoveryOperations recovery_ops;
  // The operation is kept instead of run, which lets the checks below look at the state between
  // the renderer's end and the user's choice.
  recovery_ops.schedule = [&queued](std::function<void()> operation) { queued.push_back(std::move(operation)); };
  recovery_ops.choose = [](const std::string&) { return std::string("reload"); };
  recovery_ops.reload = [&recorded] { recorded.emplace_back("reopen-saved"); };
  recovery_ops.close = [&recorded] { recorded.emplace_back("close"); };
  RendererRecoveryController recovery(gate, std::move(recovery_ops));
  const std::optional<std::string> token = gate.request("close");
  check(token.has_value(), "The save gate took no close request");
  recovery.terminated();
  // The end is reported twice on purpose: the second report must not queue a second question.
  recovery.terminated();
  check(queued.size() == 1, "Renderer recovery was not queued exactly once");
  // The token was issued before the renderer ended, so an acknowledgement arriving now belongs to
  // a page that is gone. Accepting it would let the close go ahead as if the page had been saved.
  check(!gate.acknowledge(*token, true), "A stale save acknowledgement was accepted");
  check(recorded.empty() && !gate.allowed(), "The save gate acted after the renderer ended");
  // The operation is moved out and the queue emptied before it runs, so it could queue another one
  // without disturbing the function being executed.
  std::function<void()> choice = std::move(queued.front());
  queued.clear();
  choice();
  check(recorded == std::vector<std::string>{"reopen-saved"}, "Renderer recovery did not reopen the saved page");
  recovery.restored();
  check(!recovery.failed(), "Renderer recovery stayed failed");
  check(!recovery.request("close"), "Renderer recovery took a request after restoring");
  Json record = Json::object();
  record["passed"] = true;
  record["requiresExplicitChoice"] = true;
  record["staleSaveAcknowledgementRejected"] = true;
  record["nativeWindowOpened"] = false;
  return record;
}

Json verify_native_credentials() {
  // symlink_status looks at the entry itself, so a link whose target is missing counts as present
  // too. The result decides whether credential_steps asks the helper directly.
  const bool packaged = fs::exists(fs::symlink_status(oxle::application_root() / oxle::BUILD_INFO_PATH));
  const std::vector<std::string> before = default_search_list();
  bool deleted = false;
  {
    TemporaryFolder folder(PRIVATE_KEYCHAIN_FOLDER_PREFIX, true);
    const std::string password = make_update_token();
    check(password.size() == KEYRING_PASSWORD_CHARACTERS, "The private keyring password is malformed");
    // A failure is kept here while the daemons are stopped and the folder is removed, and thrown
    // again afterwards. The inner handler catches failures of the steps, the outer one those of
    // the service's start.
    std::exception_ptr failure;
    try {
      PrivateSecretService service(folder.path(), password);
      try {
        service.create_collection(ISOLATED_COLLECTION, password);
        credential_steps(folder.path(), service, packaged);
      } catch (...) {
        failure = std::current_exception();
      }
      deleted = service.end();
    } catch (...) {
      // The first failure is the one that is kept; a later one must not replace it.
      if (!failure) failure = std::current_exception();
    }
    // The removal stands on the left so that it runs even when a daemon was not reaped. It comes
    // after the service's scope has ended, because a running daemon could still create files in
    // the folder.
    deleted = folder.remove() && deleted;
    // Thrown before the check on deletion, so the real cause is reported. When the service never
    // started, deleted is false, and the check would otherwise hide that cause.
    if (failure) std::rethrow_exception(failure);
  }
  check(deleted, "The private keychain could not be deleted");
  check(default_search_list() == before, "The default keychain search list changed");
  Json record = Json::object();
  record["passed"] = true;
  record["privateTemporaryKeychain"] = true;
  record["defaultSearchListUnchanged"] = true;
  record["personalCredentialsRead"] = false;
  record["nativeWindowOpened"] = false;
  return record;
}

// ------------------------------------------------------------------ the report

std::string report_text(const Json& report) {
  return write_json(report, {.sort_keys = true, .ensure_ascii = true, .indent = 2});
}

// Picks the short facts out of the finished report. It uses at() for the parts it relies on, so a
// report lacking one of them throws instead of giving an incomplete line; a missing trade count
// becomes null.
std::string summary_line(std::string_view output, const Json& report) {
  Json line = Json::object();
  line["output"] = std::string(output);
  line["fixtureSha256"] = report.at("fixtureSha256");
  line["trades"] = Json{{"ema", report.at("singles").at("ema").value("tradesCount", Json())},
                        {"oxle", report.at("singles").at("oxle").value("tradesCount", Json())}};
  Json checks = Json::object();
  for (std::string_view name : CHECK_NAMES) checks[std::string(name)] = report.at("checks").at(std::string(name));
  line["checks"] = std::move(checks);
  return write_json(line, {.ensure_ascii = true, .spaced = true});
}

void write_report(const fs::path& output, const Json& report) {
  const std::string text = report_text(report);
  // A bare file name has no parent, and creating a folder with an empty path would fail.
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  // Text may still sit in the stream's buffer, so a full disk can show up as late as this flush.
  // Testing the stream before it would miss that.
  out.flush();
  if (!out) throw RuntimeFailure("Cannot write " + output.string());
}

void verify(const std::string& output, const VerifyOptions& options) {
  const fs::path root = resource_root(options);
  // A caller can supply its own sweep function. The four sweeps below go through this one
  // variable, so a replacement covers the cancelled and resumed sweeps too.
  const auto sweep = options.run_sweep
                         ? options.run_sweep
                         : std::function<Json(const runner::SweepRequest&)>(
                               [](const runner::SweepRequest& request) { return runner::run_sweep(runner::runner(), request); });

  // 1. Parquet round trip.
  const Json candles = fixture();
  // This must come first, since the runs and sweeps after it find their candles in the store by
  // name.
  parquet_roundtrip(candles);

  // 2. Single runs.
  const std::string script = read_text(root / EMA_EXAMPLE_PATH);
  const SingleRun ema = single_run("ema", Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 20}});
  // The shipped example names its lengths fast_len and slow_len; an input it
  // does not declare is refused.
  const SingleRun oxle_run = single_run(
      "oxle", Json{{"type", "oxle_v1"}, {"code", script}, {"inputs", Json{{"fast_len", 5}, {"slow_len", 20}}}});

  // 3. One and two workers.
  Json sweeps = Json::object();
  for (std::int64_t workers : {1, 2}) {
    const Json result = sweep(sweep_request(workers));
    check_full_sweep(result, workers);
    sweeps[std::to_string(workers)] = sorted_results(result);
  }
  // Equality here means that spreading the work over two workers changes no result, apart from the
  // keys clean removes and the order of rows.
  check(sweeps["1"] == sweeps["2"], "single/multi-worker sweep differs");

  // 4. Cancellation after the first completed run.
  runner::SweepRequest cancelled = sweep_request(1);
  cancelled.job_id = std::string(CANCEL_JOB_ID);
  cancelled.cancel_event = std::make_shared<worker::Cancellation>();
  // The callback holds its own share of the cancellation flag, so it does not depend on the
  // request, which may be copied. The flag is set as soon as one run is reported complete.
  cancelled.on_progress = [flag = cancelled.cancel_event](std::int64_t, std::int64_t, std::int64_t completed,
                                                          std::int64_t) {
    if (completed >= 1) flag->set();
  };
  const Json stopped = sweep(cancelled);
  check(stopped.contains("summary") && stopped["summary"].value("cancelled", Json()) == true,
        "The cancelled sweep did not report cancellation");
  // One worker makes this count exact: with a single run at a time, the flag is set before a
  // second one completes. Two workers could finish another run meanwhile.
  check(summary_count(stopped, "completed") == 1, "The cancelled sweep did not stop after one run");

  // 5. Resumption.
  runner::SweepRequest resumed = sweep_request(2);
  // The same job id ties this sweep to the cancelled one, so it continues that job. It uses two
  // workers although the first part used one, which must not matter to the result.
  resumed.job_id = std::string(CANCEL_JOB_ID);
  const Json finished = sweep(resumed);
  check(summary_count(finished, "completed") == 6 && summary_count(finished, "errors") == 0,
        "The resumed sweep did not complete 6 runs");
  // The comparison with the uninterrupted one-worker sweep shows that the run finished before the
  // cancellation was neither lost, repeated nor altered.
  check(sorted_results(finished) == sweeps["1"], "The resumed sweep differs");

  // 6. The probes.
  Json report = Json::object();
  report["studyWorker"] = verify_study_worker();
  report["livePriceAlerts"] = verify_live_price_alerts();
  report["liveOxleAlerts"] = verify_live_oxle_alerts();
  report["rendererRecovery"] = verify_renderer_recovery();
  report["nativeCredentials"] = verify_native_credentials();

  // 7. The report and its summary line.
  report["candleCount"] = static_cast<std::int64_t>(candles.size());
  Json checks = Json::object();
  // Each name is set to true without a test, because an earlier failure would have thrown before
  // this line.
  for (std::string_view name : CHECK_NAMES) checks[std::string(name)] = true;
  report["checks"] = std::move(checks);
  report["config"] = self_test_config();
  report["engineIdentity"] = oxle::engine_identity();
  report["fixtureSha256"] = digest(candles);
  report["singles"] = Json{{"ema", ema.cleaned}, {"oxle", oxle_run.cleaned}};
  // The sweeps are moved, not copied, so they must not be read after this line; their last use is
  // the comparison of the resumed sweep.
  report["sweeps"] = std::move(sweeps);
  write_report(output, report);
  const std::string line = summary_line(output, report);
  if (options.print) {
    options.print(line);
  } else {
    std::cout << line << "\n" << std::flush;
  }
}

}  // namespace vexlo::desktop
