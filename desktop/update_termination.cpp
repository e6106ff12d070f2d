/*
 * Drives one restart handshake at a time as a chain of callbacks keyed by a lease identity:
 * request acquires the lease, acquired asks the page to save, acknowledge has the lease checked
 * again, and verified opens the approval window. Gate calls run in the background operation and
 * their results return through dispatch, so the state needs no lock. A step can arrive late, after
 * a timeout or a newer request, so it compares its identity with the pending one before acting.
 * BackendFence makes the HTTP call to the gate and turns a failed or malformed answer into an
 * exception.
 */
#include "desktop/update_termination.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "desktop/shell_policy.h"
#include "desktop/url_parts.h"
#include "foundation/server/update_fence.h"

namespace vexlo::desktop {

namespace {

// Only visible ASCII: the token goes into a header line as it stands.
bool header_safe(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A missing key, the number 1 or the string "true" all count as not ready, so an odd answer cannot
// grant a lease.
bool ready(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("ready");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string lease_identity() {
  std::string out;
  for (const char c : random_uuid()) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace

BackendFence::BackendFence(std::string_view origin, std::string token, Transport transport)
    : token_(std::move(token)), transport_(std::move(transport)) {
  const auto parts = split_url(origin);
  if (!parts || parts->scheme != "http" || !parts->has_authority || parts->host != "127.0.0.1" || !parts->port ||
      *parts->port == 0 || parts->authority != "127.0.0.1:" + std::to_string(*parts->port) || !parts->path.empty() ||
      parts->query || parts->fragment) {
    throw RuntimeFailure(std::string(LOCAL_BACKEND_MESSAGE));
  }
  // Both limits are inclusive: 32 and 128 characters pass, 31 and 129 do not.
  if (token_.size() < FENCE_TOKEN_MIN_CHARS || token_.size() > FENCE_TOKEN_MAX_CHARS || !header_safe(token_)) {
    throw RuntimeFailure(std::string(RESTART_CAPABILITY_MESSAGE));
  }
  port_ = *parts->port;
  // A caller may hand in an empty function; calling it would throw std::bad_function_call, so the
  // real client takes its place.
  if (!transport_) transport_ = loopback_request;
}

Json BackendFence::call(std::string_view action, std::string_view lease) const {
  LoopbackRequest request;
  request.method = "POST";
  request.path = std::string(foundation::UPDATE_GATE_PATH);
  // No Origin header: the gate refuses any request that carries one.
  request.headers = {{"Content-Type", "application/json"}, {"X-Vexlo-Native-Update", token_}};
  request.body = write_json(Json{{"action", std::string(action)}, {"lease", std::string(lease)}});
  request.timeout_seconds = FENCE_CALL_SECONDS;
  request.limit = FENCE_ANSWER_LIMIT;
  const auto answer = transport_(port_, request);
  if (!answer) throw RuntimeFailure("The local update gate could not be reached");
  // A redirect such as 302 is a failure too; only 200 to 299 goes on to be parsed.
  if (answer->status < 200 || answer->status >= 300) {
    throw RuntimeFailure("The local update gate answered HTTP status " + std::to_string(answer->status));
  }
  // The size is checked besides the flag, so a transport that ignores the limit is still held to
  // it: 4096 bytes pass, 4097 do not.
  if (answer->over_limit || answer->body.size() > FENCE_ANSWER_LIMIT) {
    throw RuntimeFailure(std::string(RESTART_RESPONSE_MESSAGE));
  }
  Json value;
  try {
    value = parse_json(answer->body);
  } catch (const std::exception&) {
    throw RuntimeFailure(std::string(RESTART_RESPONSE_MESSAGE));
  }
  if (!value.is_object()) throw RuntimeFailure(std::string(RESTART_RESPONSE_MESSAGE));
  return value;
}

// Owned through a shared_ptr so that callbacks can carry a weak_ptr: a timer or gate answer that
// arrives after the owner is gone fails to lock it and does nothing.
struct UpdateTermination::State : std::enable_shared_from_this<State> {
  struct Pending {
    std::string identity;
    Completion completion;
  };

  TerminationOperations ops;
  std::optional<Pending> pending;
  // A time on the scale of ops.clock. With a clock that counts up from zero, 0 is never ahead of
  // now and so means no approval.
  double approved_until = 0;
  // The lease of an approved handshake, kept after pending is cleared so that a new request or an
  // aborted installation can give it back.
  std::optional<std::string> held;
  bool closed = false;

  bool is_pending(const std::string& identity) const { return pending && pending->identity == identity; }

  void release(const std::string& identity) {
    // Captures a copy of the fence and not the state, so the task does not depend on the owner
    // still being alive.
    ops.background([fence = ops.fence, identity] {
      try {
        fence("release", identity);
      } catch (const std::exception&) {
        // A lease that is not released lapses in the server.
      }
    });
  }

  // By value: callers pass the pending identity itself, which this clears.
  void fail(const std::string identity, std::string_view message) {
    // The timer set in request is never cancelled; when its handshake has already ended, it stops
    // here.
    if (!is_pending(identity)) return;
    // The completion is moved out and pending cleared before any callback runs, so a completion
    // that calls request again finds no handshake in the way.
    Completion completion = std::move(pending->completion);
    pending.reset();
    approved_until = 0;
    release(identity);
    ops.unlock();
    try {
      if (completion) completion(false);
    } catch (const std::exception&) {
      // The refusal is told all the same.
    }
    ops.notify(std::string(message));
  }

  bool request(Completion completion) {
    if (closed || pending) return false;
    const std::string identity = ops.new_identity();
    pending = Pending{identity, std::move(completion)};
    // The earlier lease is released inside the background task below, ahead of the acquire, which
    // fixes the order of the two calls. A separate release() could run on another thread and reach
    // the gate after the acquire.
    const std::optional<std::string> previous = std::exchange(held, std::nullopt);
    approved_until = 0;
    ops.schedule(HANDSHAKE_SECONDS, [weak = weak_from_this(), identity] {
      if (auto self = weak.lock()) self->fail(identity, HANDSHAKE_TIMEOUT_MESSAGE);
    });
    ops.background([weak = weak_from_this(), fence = ops.fence, dispatch = ops.dispatch, identity, previous] {
      if (previous) {
        try {
          fence("release", *previous);
        } catch (const std::exception&) {
        }
      }
      // Stays false when the gate call throws, so an unreachable gate is handled like a refusal.
      bool lease_ready = false;
      try {
        lease_ready = ready(fence("acquire", identity));
      } catch (const std::exception&) {
      }
      dispatch([weak, identity, lease_ready] {
        if (auto self = weak.lock()) self->acquired(identity, lease_ready);
      });
    });
    return true;
  }

  void acquired(const std::string& identity, bool lease_ready) {
    if (!is_pending(identity)) {
      // A late answer of an earlier handshake: its lease must not stay held.
      if (lease_ready) release(identity);
      return;
    }
    if (!lease_ready) {
      fail(identity, WORK_ACTIVE_MESSAGE);
      return;
    }
    try {
      // The handshake now waits for acknowledge; if that never comes, the timer from request ends
      // it.
      ops.send_save(identity);
    } catch (const std::exception&) {
      fail(identity, SAVE_FAILED_MESSAGE);
    }
  }

  void acknowledge(const std::string& identity, bool saved) {
    if (!is_pending(identity)) return;
    if (!saved) {
      fail(identity, SAVE_NOT_ACKNOWLEDGED_MESSAGE);
      return;
    }
    // The lease may have lapsed while the page was saving, so the gate is asked again instead of
    // relying on the earlier acquire.
    ops.background([weak = weak_from_this(), fence = ops.fence, dispatch = ops.dispatch, identity] {
      bool valid = false;
      try {
        valid = ready(fence("status", identity));
      } catch (const std::exception&) {
      }
      dispatch([weak, identity, valid] {
        if (auto self = weak.lock()) self->verified(identity, valid);
      });
    });
  }

  void verified(const std::string& identity, bool valid) {
    if (!is_pending(identity)) return;
    if (!valid) {
      fail(identity, LEASE_EXPIRED_MESSAGE);
      return;
    }
    Completion completion = std::move(pending->completion);
    pending.reset();
    held = identity;
    // Set before the completion runs, so approved() already holds inside it. With the clock at 100
    // the window ends at 110: 109.9 is still approved, 110 is not.
    approved_until = ops.clock() + APPROVAL_SECONDS;
    try {
      if (completion) completion(true);
    } catch (const std::exception&) {
      approved_until = 0;
      release(identity);
      ops.unlock();
      ops.notify(std::string(CONTINUE_FAILED_MESSAGE));
    }
  }
};

UpdateTermination::UpdateTermination(TerminationOperations operations) : state_(std::make_shared<State>()) {
  if (!operations.background) {
    operations.background = [](std::function<void()> operation) { std::thread(std::move(operation)).detach(); };
  }
  if (!operations.clock) {
    operations.clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!operations.new_identity) operations.new_identity = lease_identity;
  state_->ops = std::move(operations);
}

UpdateTermination::~UpdateTermination() = default;

bool UpdateTermination::approved() const { return !state_->closed && state_->ops.clock() < state_->approved_until; }
bool UpdateTermination::pending() const { return state_->pending.has_value(); }
bool UpdateTermination::request(Completion completion) { return state_->request(std::move(completion)); }
void UpdateTermination::acknowledge(const std::string& identity, bool saved) { state_->acknowledge(identity, saved); }
void UpdateTermination::release(const std::string& identity) { state_->release(identity); }
void UpdateTermination::fail(const std::string& identity, std::string_view message) { state_->fail(identity, message); }

void UpdateTermination::renderer_lost() {
  if (state_->pending) state_->fail(state_->pending->identity, DISPLAY_STOPPED_MESSAGE);
}

void UpdateTermination::installation_aborted() {
  State& s = *state_;
  if (s.closed) return;
  // A pending handshake gets its whole cleanup from fail. Otherwise approval may already have been
  // given and its completion called, so only the held lease, the approval and the page lock are
  // left to undo.
  if (s.pending) {
    s.fail(s.pending->identity, INSTALL_INTERRUPTED_MESSAGE);
    return;
  }
  if (s.held) s.release(*s.held);
  s.held.reset();
  s.approved_until = 0;
  s.ops.unlock();
}

void UpdateTermination::close() {
  // Refuses new requests and ends approval, while clearing pending makes later timers and answers
  // fail the identity check. An acquire that still succeeds afterwards is given back by acquired.
  state_->closed = true;
  state_->pending.reset();
}

}  // namespace vexlo::desktop
