/*
 * Checks the installed bundle off the main thread, then loads the updater library on the main
 * thread and passes its requests on to the host. start() hands the checks to options.background,
 * and their outcome returns through options.dispatch as either a load or a refusal reason. Queued
 * work refers to the shared State weakly, so it does nothing once the updater is gone. Until
 * load() has succeeded, status() and check() report the disabled defaults with the current reason.
 */
#include "desktop/native_updater.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/text.h"
#include "desktop/launcher.h"
#include "desktop/script_bridge.h"

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

using HostCallback = void (*)(int kind);
using StartFunction = int (*)(HostCallback callback, const char* channel, char* error, std::size_t error_size);
using CheckFunction = int (*)();
using ContinueFunction = void (*)();
using CopyStatusFunction = int (*)(char* buffer, std::size_t size);

// The kinds that callback() passes on; it drops other values.
constexpr int INSTALL_REQUESTED = 1;
constexpr int INSTALL_ABORTED = 2;

// Only a JSON true counts: a missing key, null, 1 or "true" gives false, and the type test keeps
// get<bool>() from throwing on them.
bool exactly_true(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Held by a shared_ptr so that weak_from_this() works in load() and queued operations can notice
// that the updater is gone.
struct NativeUpdater::State : std::enable_shared_from_this<State> {
  NativeUpdaterOptions options;
  void* library = nullptr;
  CheckFunction check = nullptr;
  ContinueFunction continue_install = nullptr;
  // Set at the end of a successful load(), after the handle and both function pointers, so true
  // implies that those are not null.
  bool enabled = false;
  bool starting = false;
  // Replaced when verification or loading fails, and empty once enabled.
  std::string reason = std::string(UPDATES_DISABLED_REASON);

  // The library's C callback carries no context: the one updater that started
  // it is found here. The library starts at most once per process.
  static std::mutex& target_lock() {
    static std::mutex lock;
    return lock;
  }
  static std::weak_ptr<State>& target() {
    // Weak, so this process-wide slot does not keep a State alive.
    static std::weak_ptr<State> current;
    return current;
  }

  static void callback(int kind) {
    std::shared_ptr<State> self;
    {
      // The lock covers only the lookup and is released before dispatch, so no host code runs
      // under it.
      std::lock_guard guard(target_lock());
      self = target().lock();
    }
    if (!self || (kind != INSTALL_REQUESTED && kind != INSTALL_ABORTED)) return;
    self->options.dispatch([weak = std::weak_ptr<State>(self), kind] {
      auto state = weak.lock();
      if (!state) return;
      const auto& handler = kind == INSTALL_REQUESTED ? state->options.request_install
                                                      : state->options.installation_aborted;
      // Both handlers are optional, and calling an empty std::function would throw.
      if (handler) handler();
    });
  }

  // Each early return gives the defaults with the real enabled and reason, so a rejected report is
  // never shown in part.
  Json status() const {
    Json out{{"enabled", enabled},
             {"reason", reason},
             {"updateAvailable", false},
             {"latestVersion", ""},
             {"canCheck", false}};
    if (!enabled || library == nullptr) return out;
    // Looked up here and not required by load(): a library without this function still runs, and
    // its status stays at the defaults.
    const auto copy = reinterpret_cast<CopyStatusFunction>(::dlsym(library, "vexlo_updater_copy_status"));
    if (copy == nullptr) return out;
    std::string buffer(UPDATER_STATUS_BUFFER_BYTES, '\0');
    if (copy(buffer.data(), buffer.size()) != 1) return out;
    // Cuts the text at the first NUL; the bound keeps a report that fills the whole buffer without
    // one from being read past its end.
    buffer.resize(::strnlen(buffer.data(), buffer.size()));
    Json report;
    try {
      report = parse_json(buffer);
    } catch (const std::exception&) {
      return out;
    }
    if (!report.is_object()) return out;
    std::string latest;
    // A missing version is accepted as empty, while one that is not a string rejects the whole
    // report.
    if (const auto it = report.find("latestVersion"); it != report.end()) {
      if (!it->is_string()) return out;
      latest = it->get<std::string>();
    }
    if (!text::is_valid_utf8(latest) || text::length(latest) > LATEST_VERSION_MAX_CHARS) return out;
    out["updateAvailable"] = exactly_true(report, "updateAvailable");
    out["latestVersion"] = latest;
    out["canCheck"] = exactly_true(report, "canCheck");
    return out;
  }

  void load(const fs::path& path, const UpdaterConfiguration& configuration) {
    // A library that was opened is never closed again: once it has run, it may
    // hold toolkit objects and timers of the main loop.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      reason = std::string(UPDATES_START_FAILED_REASON);
      return;
    }
    const auto start = reinterpret_cast<StartFunction>(::dlsym(handle, "vexlo_updater_start"));
    const auto check_function = reinterpret_cast<CheckFunction>(::dlsym(handle, "vexlo_updater_check"));
    const auto continue_function = reinterpret_cast<ContinueFunction>(::dlsym(handle, "vexlo_updater_continue_install"));
    if (start == nullptr || check_function == nullptr || continue_function == nullptr) {
      reason = std::string(UPDATES_START_FAILED_REASON);
      return;
    }
    {
      // Registered before the library starts, so a callback arriving during start() already finds
      // its State.
      std::lock_guard guard(target_lock());
      target() = weak_from_this();
    }
    // The library's own error text is not shown.
    char error[UPDATER_ERROR_BUFFER_BYTES] = {};
    if (start(&State::callback, configuration.channel.c_str(), error, sizeof error) != 1) {
      reason = std::string(UPDATES_START_FAILED_REASON);
      return;
    }
    library = handle;
    check = check_function;
    continue_install = continue_function;
    enabled = true;
    reason.clear();
  }
};

NativeUpdater::NativeUpdater(NativeUpdaterOptions options) : state_(std::make_shared<State>()) {
  if (!options.background) {
    options.background = [](std::function<void()> operation) { std::thread(std::move(operation)).detach(); };
  }
  state_->options = std::move(options);
}

NativeUpdater::~NativeUpdater() = default;

void NativeUpdater::start() {
  State& s = *state_;
  // The enabled test also covers a library started by calling load() directly.
  if (s.starting || s.enabled) return;
  s.starting = true;  // never cleared: one verification per process
  s.options.background([weak = std::weak_ptr<State>(state_), dispatch = s.options.dispatch,
                        app_path = s.options.app_path, deployment = s.options.deployment] {
    try {
      const fs::path bundle = app_path ? *app_path : installed_bundle(self_executable());
      const auto configuration = validate_configuration(read_bundle_manifest(bundle), deployment);
      if (!configuration) return;  // a development build: the first reason stands
      verify_application(bundle, deployment);
      const fs::path library = bundle / UPDATER_LIBRARY_PATH;
      std::error_code error;
      // symlink_status does not follow links, so even a link to a regular file is refused; a
      // missing file gives another type and takes the same path.
      if (fs::symlink_status(library, error).type() != fs::file_type::regular) {
        throw RuntimeFailure(std::string(UPDATER_MISSING_MESSAGE));
      }
      dispatch([weak, library, configuration = *configuration] {
        if (auto self = weak.lock()) self->load(library, configuration);
      });
    } catch (const std::exception&) {
      // The single check's message is not shown.
      dispatch([weak] {
        if (auto self = weak.lock()) self->reason = std::string(UPDATES_UNVERIFIED_REASON);
      });
    }
  });
}

void NativeUpdater::load(const fs::path& library, const UpdaterConfiguration& configuration) {
  state_->load(library, configuration);
}

Json NativeUpdater::status() const { return state_->status(); }

Json NativeUpdater::check() {
  State& s = *state_;
  if (!s.enabled || s.check == nullptr) {
    Json out{{"queued", false}};
    const Json status = s.status();
    // status() has no "queued" key, so the false set above survives the merge.
    for (const auto& [key, value] : status.items()) out[key] = value;
    return out;
  }
  return Json{{"queued", s.check() != 0}, {"enabled", true}};
}

void NativeUpdater::install() {
  if (state_->enabled && state_->continue_install != nullptr) state_->continue_install();
}

bool NativeUpdater::enabled() const { return state_->enabled; }
bool NativeUpdater::starting() const { return state_->starting; }
const std::string& NativeUpdater::reason() const { return state_->reason; }

}  // namespace vexlo::desktop
