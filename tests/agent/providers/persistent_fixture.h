/*
 * Extends the launch-gate doubles to chats that persist. ConversationSession lays its own state
 * and phase over FakeSession's, so it can be connected for metadata only, running a turn or fully
 * started. PersistentGateTest builds the gate over the service, opens a receipt and offers helpers
 * for the usual road: trust, prepare, take, start, then send. Each helper that supplies the chart
 * context uses pg_context, so the context hash sent with a message matches the one prepared.
 */
#pragma once
// The persistent chat gate over a real action service, its conversation
// store on the SQLite file, and provider-session doubles that also prepare
// metadata-only connections, carry a model catalogue and choice, follow the
// conversation they were configured for and take follow-ups.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/providers/persistent_gate.h"
#include "agent/store/canonical.h"
#include "common/sha256.h"
#include "gate_fixture.h"

namespace vexlo::agent::testing {

inline Json catalog_row(const std::string& model, bool is_default = false) {
  return Json{{"model", model},
              {"isDefault", is_default},
              {"defaultEffort", "medium"},
              {"efforts", Json::array({"low", "medium", "high"})}};
}

inline Json two_models() { return Json::array({catalog_row("model-a", true), catalog_row("model-b")}); }

class ConversationSession : public FakeSession {
 public:
  // The clock object is kept beside the read-only function because start_metadata has to move
  // time, not just read it.
  ConversationSession(const ProviderSessionArgs& args, MonotonicClock clock, std::shared_ptr<FakeClock> fake)
      : FakeSession(args, std::move(clock)), fake_(std::move(fake)) {}

  std::string state() const override {
    std::lock_guard guard(m_);
    // An unset own_state_ falls through to the base session, so resetting it is how start, close
    // and set_running hand control back.
    return own_state_ ? *own_state_ : FakeSession::state();
  }
  std::string phase() const override {
    std::lock_guard guard(m_);
    return own_phase_ ? *own_phase_ : FakeSession::phase();
  }
  Json start(SessionConsent* consent) override {
    Json out = FakeSession::start(consent);
    std::lock_guard guard(m_);
    // The overrides go only after the base start succeeded; a refused consent leaves a metadata
    // connection as it was.
    own_state_.reset();
    own_phase_.reset();
    // Only gaps are filled, so a catalogue or a choice made before the start survives it.
    if (catalog_.empty()) catalog_ = two_models();
    if (choice_.is_null()) choice_ = Json{{"model", "model-a"}, {"effort", "medium"}};
    return out;
  }
  Json start_metadata(SessionConsent* consent) override {
    if (!consent) throw ActionError("Explicit named-session approval required");
    // The base start is not called, so no admission is set and prompt still refuses until a full
    // start.
    consent->consume(plan_digest(), fake_->now);
    std::unique_lock lock(m_);
    own_state_ = "starting";
    if (slow_start) {
      // Outlasts the gate's wait on its clock, then waits to be closed.
      fake_->now += 56;
      // Waiting releases m_, so state() can be read and close() can get in meanwhile. The
      // predicate also covers a close that came before the wait.
      closed_cv_.wait(lock, [this] { return closed_; });
      throw ActionError("Provider session closed");
    }
    own_state_ = "ready";
    own_phase_ = "metadata-only";
    catalog_ = two_models();
    return Json{{"state", "ready"}};
  }
  void close(const std::string& reason) override {
    FakeSession::close(reason);
    std::lock_guard guard(m_);
    // Clearing the override lets the base's "closed" show. own_phase_ is left, so the phase still
    // reads as it did before the close.
    own_state_.reset();
    closed_ = true;
    closed_cv_.notify_all();
  }

  Json model_catalog() const override {
    std::lock_guard guard(m_);
    return catalog_;
  }
  Json model_choice() const override {
    std::lock_guard guard(m_);
    return choice_;
  }
  void set_model_choice(const Json& choice) override {
    std::lock_guard guard(m_);
    choice_ = choice;
  }
  void configure_conversation(const std::string& identity, const std::optional<std::string>& thread,
                              const std::optional<std::string>& scope) override {
    std::lock_guard guard(m_);
    identity_ = identity;
    thread_ = thread;
    scope_ = scope;
  }
  void configure_model(const std::optional<std::string>& model, const std::optional<std::string>& effort) override {
    std::lock_guard guard(m_);
    configured_model = model;
    // Without a model the previous choice stays, though configured_model is cleared. A model
    // without an effort stores a null effort.
    if (model) choice_ = Json{{"model", *model}, {"effort", effort ? Json(*effort) : Json()}};
  }
  std::optional<std::string> conversation_identity() const override { return identity_; }
  std::optional<std::string> resume_thread_id() const override { return thread_; }
  std::optional<bool> auth_ready() const override { return auth; }
  // state() and phase() each lock m_, which is not recursive, so this must not be called with the
  // mutex held. The same goes for has_process.
  bool metadata_ready() const override { return state() == "ready" && phase() == "metadata-only"; }
  bool has_process() const override { return state() != "new" && state() != "closed"; }
  void set_conversation_events(std::function<void(const Json&)> sink) override { events = std::move(sink); }
  int steering_attempts() const override { return steers; }
  Json steer(const std::string& text, const std::string& expected, const std::string& request_id,
             const Json&) override {
    // Refusing before the count means `steers` and `steered` record accepted follow-ups only.
    if (refuse_steer) throw ActionError("Follow-ups are unavailable on this connection");
    ++steers;
    steered.push_back({text, request_id});
    return Json{{"turnId", expected}, {"steered", true}};
  }
  void set_running(const std::optional<std::string>& turn) {
    std::lock_guard guard(m_);
    turn_id_ = turn;
    // A null turn removes the override, so the state returns to what the base session holds.
    own_state_ = turn ? std::optional<std::string>("running") : std::nullopt;
  }

  std::optional<bool> auth;
  bool slow_start = false;
  bool refuse_steer = false;
  int steers = 0;
  std::vector<std::pair<std::string, std::string>> steered;
  std::optional<std::string> configured_model;
  std::function<void(const Json&)> events;

 private:
  std::shared_ptr<FakeClock> fake_;
  mutable std::mutex m_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  std::optional<std::string> own_state_, own_phase_;
  Json catalog_ = Json::array();
  Json choice_;
  std::optional<std::string> identity_, thread_, scope_;
};

constexpr const char* PG_TARGET = R"(["chart",0,"bybit","BTCUSDT","1m","futures"])";
constexpr std::int64_t PG_T0 = 1767225600000;  // 2026-01-01T00:00:00Z

inline Json pg_context() {
  Json candles = Json::array();
  for (int m = 0; m < 3; ++m)
    candles.push_back(
        Json{{"time", PG_T0 + m * 60000}, {"open", 1.5}, {"high", 2.5}, {"low", 0.5}, {"close", 1.75}, {"volume", 3.5}});
  return Json{{"target", PG_TARGET}, {"candles", candles}, {"timeframeMs", 60000}, {"draft", "plot(close)"},
              {"strategy", Json::object()}};
}

inline std::string pg_request_id(int n) {
  // Holds 32 hex digits and the terminator. The number is zero-padded, so 10 becomes thirty zeros
  // and "0a".
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

class PersistentGateTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    make_gate();
    receipt = open();
  }
  void TearDown() override {
    // The gate is built over the service, so it goes before the base fixture tears down.
    gate.reset();
    GateTest::TearDown();
  }
  ProviderSessionFactory conversation_fakes(std::optional<bool> auth = std::nullopt) {
    return [this, auth](const ProviderSessionArgs& args) -> std::shared_ptr<ProviderSession> {
      auto made = std::make_shared<ConversationSession>(args, monotonic(), clock);
      made->auth = auth;
      // The flag applies to one session: it is cleared as soon as the next one is built.
      if (slow_next) made->slow_start = true, slow_next = false;
      // These sessions go into `sessions`, not `built`, so use newest() rather than last() here.
      sessions.push_back(made);
      return made;
    };
  }
  // Calling this again in a test replaces the gate over the same service; the new one is built
  // before the old one is destroyed.
  void make_gate(std::map<std::string, ProviderSessionFactory> providers = {}) {
    GateOptions options = gate_options();
    options.adapter_factory = conversation_fakes();
    PersistentGateOptions persistent;
    persistent.chat.reference = [] { return std::string("REFERENCE\n"); };
    // Wall time is fixed an hour after PG_T0, so the three context candles lie in the past.
    persistent.chat.wall_ms = [] { return PG_T0 + 3600000; };
    persistent.provider_factories = std::move(providers);
    gate = std::make_unique<PersistentUserAgentGate>(*service, options, std::move(persistent));
  }
  void trust(const Json& r) { service->set_workspace_trust(sid(r), "owner", true); }
  Json models(const Json& r) { return gate->models(sid(r), "owner", cap(r)); }
  Json prepare(const Json& r, const std::string& prompt = "Test an EMA cross") {
    return gate->prepare_user(sid(r), "owner", cap(r), prompt, pg_context());
  }
  // The whole road to a connected chat on a trusted workspace.
  ConversationSession& connect(const Json& r, const std::string& prompt = "Test an EMA cross") {
    trust(r);
    prepare(r, prompt);
    // The returned reference outlives the local pointer because `sessions` shares ownership. The
    // cast throws if the gate took another kind of session.
    auto [session, consent] = gate->take(sid(r), "owner", {});
    session->start(consent.get());
    return dynamic_cast<ConversationSession&>(*session);
  }
  std::string context_sha() { return sha256_hex(encoded(pg_context())); }
  Json send(const Json& r, const std::string& text, const std::optional<std::string>& id) {
    return gate->submit_message(sid(r), "owner", text, context_sha(), id);
  }
  std::string conversation_id(const Json& r) { return gate->conversation_record(sid(r))["id"]; }
  // Needs at least one session built by conversation_fakes.
  ConversationSession& newest() { return *sessions.back(); }

  std::unique_ptr<PersistentUserAgentGate> gate;
  std::vector<std::shared_ptr<ConversationSession>> sessions;
  bool slow_next = false;
  Json receipt;
};

}  // namespace vexlo::agent::testing
