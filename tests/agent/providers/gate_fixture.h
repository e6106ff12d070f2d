/*
 * Replaces provider sessions with in-memory doubles, so gate tests launch without a provider.
 * GateTest supplies options whose factory builds a FakeSession per request and keeps it in
 * `built`, which lets a test inspect and steer the object the gate holds. A session must be
 * started before it is prompted: start spends the consent and sets the admission that prompt
 * checks. Gate and sessions read one movable clock, so advancing it affects deadlines on both
 * sides.
 */
#pragma once
// A launch gate over a real action service (SQLite in a temp folder, a clock
// the test moves) with provider sessions that are small doubles: they keep
// the attributes a gate reads, spend the consent on start as a real session
// does, and count their turns. Only the road that needs a child uses the
// Codex stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../service_fixture.h"
#include "agent/providers/launch_gate.h"
#include "common/sha256.h"

namespace vexlo::agent::testing {

class FakeSession : public ProviderSession {
 public:
  FakeSession(const ProviderSessionArgs& args, MonotonicClock clock)
      : args_(args), clock_(std::move(clock)), approved_(args.prompt), limits_(args.phase_limits) {
    // The digest follows from sid and prompt, so equal requests get equal digests. A later
    // set_approved_prompt does not recompute it.
    digest_ = sha256_hex("plan:" + args.sid + ":" + args.prompt);
  }

  std::string plan_digest() const override { return digest_; }
  void set_plan_digest(std::string digest) override { digest_ = std::move(digest); }
  std::optional<PhaseLimits> phase_limits() const override { return limits_; }
  std::string state() const override { return state_; }
  std::optional<Json> admission() const override { return admission_; }
  bool prompt_attempted() const override { return attempted_; }
  std::optional<std::string> runtime_model() const override {
    return admission_ ? std::optional<std::string>("fake-model") : std::nullopt;
  }
  int turn_count() const override { return turns_; }
  int maximum_turns() const override { return maximum_turns_; }
  std::optional<std::string> turn_id() const override { return turn_id_; }
  bool turn_starting() const override { return false; }
  std::optional<double> launch_deadline() const override { return deadline_; }
  std::string phase() const override { return phase_; }
  std::string approved_prompt() const override { return approved_; }
  void set_approved_prompt(std::string prompt) override { approved_ = std::move(prompt); }
  Json startup_timings() const override { return admission_ ? Json{{"totalMs", 5}} : Json::object(); }
  Json request_trace() const override { return Json::array(); }
  void set_audit(AuditCallback audit) override { audit_ = std::move(audit); }
  void set_approval_waiting(std::function<bool()> waiting) override { waiting_ = std::move(waiting); }
  void set_chat_scope(bool chat_scope, int maximum_turns) override {
    chat_scope_ = chat_scope;
    maximum_turns_ = maximum_turns;
  }
  Json start(SessionConsent* consent) override {
    if (!consent) throw ActionError("Explicit named-session approval required");
    // Consuming comes first: if it throws, the session stays "new" with no admission, and prompt
    // keeps refusing.
    consent->consume(digest_, clock_());
    state_ = "ready";
    phase_ = "admitted";
    admission_ = Json{{"accountType", "chatgpt"}};
    // Without phase limits a start at clock 1000 gives a deadline of 1090.
    deadline_ = clock_() + (limits_ ? limits_->totalSeconds : 90);
    return Json{{"state", state_}};
  }
  Json prompt(const std::string& text, const Json& extra_inputs) override {
    // The hook runs before mu_ is taken, so it may block or call back without holding the lock. It
    // also runs for prompts that are then refused.
    if (on_prompt) on_prompt();
    std::lock_guard guard(mu_);
    // The failure is one-shot: the flag clears before the throw, and the attempt and turn counters
    // stay as they were.
    if (fail_next) {
      fail_next = false;
      throw ActionError("Provider turn failed");
    }
    if (!admission_ || text != approved_) throw ActionError("Only the exact owner-approved prompt is permitted");
    attempted_ = true;
    ++turns_;
    prompts.push_back(text);
    extras.push_back(extra_inputs);
    // Ids count accepted prompts, so the first is "turn_1". turn_id_ is not set here.
    return Json{{"turnId", "turn_" + std::to_string(turns_)}};
  }
  // Admission, prompts and counters survive a close, so a test can still read them.
  void close(const std::string& reason) override {
    state_ = "closed";
    closed_reason = reason;
  }

  // What the test reads.
  std::vector<std::string> prompts;
  std::vector<Json> extras;
  std::string closed_reason;
  bool fail_next = false;
  std::function<void()> on_prompt;  // runs first in every prompt, on the delivery's thread
  bool chat_scope_ = false;
  std::function<bool()> waiting_;
  AuditCallback audit_;
  ProviderSessionArgs args_;
  std::optional<std::string> turn_id_;

 private:
  std::mutex mu_;
  MonotonicClock clock_;
  std::string digest_, approved_;
  std::optional<PhaseLimits> limits_;
  std::string state_ = "new", phase_ = "not-started";
  std::optional<Json> admission_;
  std::optional<double> deadline_;
  bool attempted_ = false;
  int turns_ = 0, maximum_turns_ = 8;
};

class GateTest : public ServiceTest {
 protected:
  MonotonicClock monotonic() {
    // Copying the shared pointer rather than the time lets the lambda see later moves and keeps
    // the clock alive.
    return [c = clock] { return c->now; };
  }
  // A factory that builds doubles and remembers the last one.
  ProviderSessionFactory fakes() {
    // The factory captures the fixture, so it must not outlive the test.
    return [this](const ProviderSessionArgs& args) {
      auto made = std::make_shared<FakeSession>(args, monotonic());
      built.push_back(made);
      return made;
    };
  }
  GateOptions gate_options() {
    GateOptions o;
    o.root = "/nonexistent/agent-processes";
    o.bundle = "/nonexistent/bundle";
    o.url = "http://127.0.0.1:8765";
    o.adapter_factory = fakes();
    o.clock = monotonic();
    return o;
  }
  // Needs at least one session built through fakes().
  FakeSession& last() { return *built.back(); }

  std::vector<std::shared_ptr<FakeSession>> built;
};

// An empty result means that nothing was thrown or that the message itself was empty.
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Only ActionError is caught; another exception type passes through to the test. Nullopt means the
// call returned normally.
template <typename F>
std::optional<std::string> code_of(F&& call) {
  try {
    call();
  } catch (const ActionError& error) {
    return error.code();
  }
  return std::nullopt;
}

}  // namespace vexlo::agent::testing
