#include "updater_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace vexlo::updater {
namespace {

struct State {
  std::unique_ptr<UpdateEngine> controller;
  std::shared_ptr<UpdaterDelegate> delegate;
  std::shared_ptr<ProgressDriver> user_driver;
  EngineFactory engine_factory;
  DriverFactory driver_factory;
};

State& state() {
  static State* s = new State();  // lives until the process ends
  return *s;
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    // a task never takes the main loop down
  }
  delete task;
  return G_SOURCE_REMOVE;
}

constexpr const char* START_FAILED = "Updater could not start";

void write_error(char* buffer, std::size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", text.c_str());
}

int copy_report(const std::string& text, char* buffer, std::size_t size) {
  if (text.size() >= size) return 0;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return 1;
}

}  // namespace

void post_to_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), nullptr);
}

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string cut_code_points(const std::string& text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) break;
    i += len;
    ++count;
  }
  return text.substr(0, i);
}

std::set<std::string> UpdaterDelegate::allowed_channels() const {
  if (channel && *channel == "beta") return {"beta"};
  return {};
}

void UpdaterDelegate::did_find_valid_update(const std::string& version, const std::string& display_version) {
  update_available = true;
  latest_version = cut_code_points(!display_version.empty() ? display_version : version, MAX_VERSION_CODE_POINTS);
}

void UpdaterDelegate::did_not_find_update() {
  update_available = false;
  latest_version.reset();
}

void UpdaterDelegate::user_did_make_choice(UserChoice choice) {
  if (choice == UserChoice::skip) did_not_find_update();
}

bool UpdaterDelegate::should_postpone_relaunch(std::function<void()> continuation) {
  install_handler = std::move(continuation);
  install_requested = true;
  auto self = shared_from_this();
  post_to_main([self] {
    if (self->request && self->install_requested) self->request(VEXLO_UPDATER_INSTALL_REQUESTED);
  });
  return true;
}

void UpdaterDelegate::did_abort() {
  if (!install_requested) return;
  install_requested = false;
  install_handler = nullptr;
  auto self = shared_from_this();
  post_to_main([self] {
    if (self->request) self->request(VEXLO_UPDATER_INSTALL_ABORTED);
  });
}

void set_factories(EngineFactory engine, DriverFactory driver) {
  state().engine_factory = std::move(engine);
  state().driver_factory = std::move(driver);
}

void reset_for_tests() {
  state().controller.reset();
  state().delegate.reset();
  state().user_driver.reset();
}

std::string status_json() {
  State& s = state();
  bool can_check = s.controller->can_check_for_updates() || static_cast<bool>(s.delegate->install_handler);
  nlohmann::ordered_json j;
  j["updateAvailable"] = s.delegate->update_available;
  j["latestVersion"] = s.delegate->latest_version.value_or("");
  j["canCheck"] = can_check;
  j["stage"] = s.user_driver ? s.user_driver->stage_or_idle() : "idle";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace vexlo::updater

using namespace vexlo::updater;

extern "C" {

__attribute__((visibility("default"))) int vexlo_updater_start(vexlo_updater_callback callback, const char* channel,
                                                               char* error, size_t error_size) {
  State& s = state();
  if (!on_main_thread() || s.controller || !callback) return 0;
  try {
    if (!s.engine_factory && install_default_factories) install_default_factories();
    auto delegate = std::make_shared<UpdaterDelegate>();
    s.delegate = delegate;
    delegate->request = callback;
    if (!channel) {
      delegate->channel = "stable";
    } else if (g_utf8_validate(channel, -1, nullptr)) {
      delegate->channel = std::string(channel);
    }
    s.user_driver = s.driver_factory ? s.driver_factory() : nullptr;
    if (!s.user_driver || !s.engine_factory) throw std::runtime_error(START_FAILED);
    auto engine = s.engine_factory(EngineContext{delegate, s.user_driver});
    std::string description;
    UpdateEngine* started = engine.get();
    s.controller = std::move(engine);
    if (!started->start(description)) {
      write_error(error, error_size, description.empty() ? START_FAILED : description);
      s.controller.reset();
      s.delegate.reset();
      return 0;
    }
    if (started->automatically_checks_for_updates()) started->check_for_update_information();
    return 1;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what()[0] ? e.what() : START_FAILED);
  } catch (...) {
    write_error(error, error_size, START_FAILED);
  }
  s.controller.reset();
  s.delegate.reset();
  return 0;
}

__attribute__((visibility("default"))) int vexlo_updater_check(void) {
  State& s = state();
  if (!on_main_thread() || !s.controller) return 0;
  try {
    if (s.delegate && s.delegate->install_handler) {
      if (s.delegate->request) s.delegate->request(VEXLO_UPDATER_INSTALL_REQUESTED);
      return 1;
    }
    if (!s.controller->can_check_for_updates()) return 0;
    s.controller->check_for_updates();
    return 1;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int vexlo_updater_pending_install(void) {
  State& s = state();
  return s.delegate && s.delegate->install_handler ? 1 : 0;
}

__attribute__((visibility("default"))) void vexlo_updater_continue_install(void) {
  State& s = state();
  if (!on_main_thread() || !s.delegate) return;
  auto handler = std::move(s.delegate->install_handler);
  s.delegate->install_handler = nullptr;
  try {
    if (handler) handler();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) int vexlo_updater_copy_progress(char* buffer, size_t size) {
  State& s = state();
  if (!on_main_thread() || !s.user_driver || !buffer || size == 0) return 0;
  try {
    return copy_report(s.user_driver->progress_snapshot(), buffer, size);
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int vexlo_updater_copy_status(char* buffer, size_t size) {
  State& s = state();
  if (!on_main_thread() || !s.controller || !s.delegate || !buffer || size == 0) return 0;
  try {
    return copy_report(status_json(), buffer, size);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
