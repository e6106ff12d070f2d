#pragma once
// The native shell's decisions that need no window: the one origin it trusts,
// where a navigation may go, which file extensions a dialog filter allows, and
// three small state machines (the save gate before a close or reload, the
// recovery after the web content process died, the first presentation).
// Every outside effect is an operation handed in at construction, so the shell
// runs them with the web view and the tests with plain functions and a fake
// clock. No locks: the shell calls them, and runs what they schedule, on its
// main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace vexlo::desktop {

// The web view profile's failures, among them an origin the shell cannot trust.
class WebKitProfileError : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

inline constexpr std::string_view LOOPBACK_ORIGIN_MESSAGE = "An exact loopback origin is required for the native shell.";
inline constexpr std::string_view UNSUPPORTED_FILTER_MESSAGE = "Unsupported native file filter";
inline constexpr std::string_view UNKNOWN_TRANSITION_MESSAGE = "Unknown transition";

inline constexpr double SAVE_TIMEOUT_SECONDS = 15;
inline constexpr std::string_view SAVE_TIMEOUT_NOTICE =
    "Saving did not finish in time. The window remains open; no close or reload was performed.";
inline constexpr std::string_view SAVE_UNCONFIRMED_NOTICE =
    "Saving could not be confirmed. Your window and unsaved work were retained. Retry after resolving the save error.";
inline constexpr std::string_view SAVE_NOT_ACKNOWLEDGED_NOTICE =
    "Workspace save was not acknowledged. Resolve the save error and try again; your work remains open.";

// "http://127.0.0.1:<port>" of an http URL on exactly that host with a port
// other than 0 and no user information; path, query and fragment are ignored.
// WebKitProfileError otherwise.
std::string trusted_origin(std::string_view url);

// "allow" (the origin's own pages), "external" (a user-activated http or
// https link elsewhere, for the default browser) or "deny".
std::string navigation_policy(std::string_view url, std::string_view origin, bool user_activated = false);

// The sorted, distinct, lower-case extensions of "*.ext" patterns in the
// filters; InvalidInputError for a filter without one. No filters: no
// restriction, an empty list.
std::vector<std::string> file_extensions(const std::vector<std::string>& filters);

// A random version-4 UUID in its 36-character text form.
std::string random_uuid();

struct SaveGateOperations {
  std::function<void(const std::string& token)> send;  // ask the page to save and answer with the token
  std::function<void(double seconds, std::function<void()> operation)> schedule;
  std::function<void()> reload;
  std::function<void()> close;
  std::function<void(const std::string& text)> notify;
  std::function<void()> shutdown;
  std::function<std::string()> new_token{};  // default: random_uuid
};

// Lets the window close or reload only after the page confirmed that the
// workspace is saved; at most one save request is in flight. What it schedules
// refers to it: it must outlive the shell's main loop.
class SaveTransitionController {
 public:
  struct Pending {
    std::string token;
    std::string kind;  // "close" | "reload"
  };

  explicit SaveTransitionController(SaveGateOperations operations);

  // The new request's token; nothing while one is pending or the gate is
  // allowed or closed. "Unknown transition" for another kind.
  std::optional<std::string> request(std::string_view kind);
  // False for a stale token (or none pending, or closed); else clears the
  // transition, shows the message and answers true.
  bool fail(std::string_view token, std::string_view message);
  // Only a saved flag that is exactly the boolean true counts as saved.
  bool acknowledge(std::string_view token, const Json& saved);
  void did_close();
  void renderer_lost();

  const std::optional<Pending>& pending() const { return pending_; }
  bool allowed() const { return allowed_; }
  bool closed() const { return closed_; }
  void allow() { allowed_ = true; }

 private:
  bool stale(std::string_view token) const;

  SaveGateOperations ops_;
  std::optional<Pending> pending_;
  bool allowed_ = false;
  bool closed_ = false;
};

struct RecoveryOperations {
  std::function<void(std::function<void()> operation)> schedule;  // run soon, on the main thread
  // Asks the user: "reload", "close" or "cancel"; anything else counts as cancel.
  std::function<std::string(const std::string& kind)> choose;
  std::function<void()> reload;
  std::function<void()> close;
};

// After the web content process died: hands the choice to the user, once at a
// time, and never reloads by itself. Like the save gate, it must outlive what
// it schedules.
class RendererRecoveryController {
 public:
  RendererRecoveryController(SaveTransitionController& transitions, RecoveryOperations operations);

  void terminated();
  void restored();
  // Whether recovery took the request; false means the save gate goes next.
  bool request(std::string_view kind);

  bool failed() const { return failed_; }
  bool pending() const { return pending_; }
  std::uint64_t generation() const { return generation_; }

 private:
  void run_choice(std::uint64_t generation, const std::string& kind);
  bool choice_stale(std::uint64_t generation) const;

  SaveTransitionController& transitions_;
  RecoveryOperations ops_;
  bool failed_ = false;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
};

// Presents the window and loads the first page on the first call only.
class InitialPresentation {
 public:
  InitialPresentation(std::function<void()> present, std::function<void()> load)
      : present_(std::move(present)), load_(std::move(load)) {}
  void operator()();
  bool started() const { return started_; }

 private:
  std::function<void()> present_;
  std::function<void()> load_;
  bool started_ = false;
};

}  // namespace vexlo::desktop
