#pragma once
// Owner questions of a provider connection: the validator that admits only
// small, non-secret question sets, and the per-connection register that shows
// them to the owner, takes the answers and delivers each as the reply to the
// provider's request. An answer never grants the provider anything.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/providers/clock.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t QUESTION_REQUEST_LIMIT = 16;
inline constexpr double QUESTION_SECONDS = 180;

// What the register needs of its provider session.
class QuestionHost {
 public:
  virtual ~QuestionHost() = default;
  virtual std::optional<std::string> turn_id() const = 0;
  virtual std::string state() const = 0;
  virtual void emit(const std::string& kind, Json fields) = 0;
  // Writes one protocol message; throws when it cannot be delivered.
  virtual void send(const Json& message) = 0;
};

// The admitted questions of a provider's list, or ActionError.
Json questions(const Json& value);

class QuestionRequests {
 public:
  QuestionRequests(QuestionHost& adapter, MonotonicClock clock);

  Json snapshot() const;  // public forms, in arrival order
  bool waiting() const;   // any request pending
  // Admits the provider's request `identity` (text or integer) with the
  // question list under `params`["questions"]; ActionError stores nothing.
  void receive(const Json& identity, const Json& params);
  // Ends open requests (of one provider id when given) without replying.
  void clear(const std::string& status = "cancelled", const std::optional<Json>& rpc_id = std::nullopt);
  // Delivers the owner's answers or a skip; {id, status}. Answers are
  // delivered one at a time per connection.
  Json answer(const std::string& key, const Json& answers, bool skip = false);
  // Skips every pending request whose deadline has passed, in arrival order.
  void expire();

 private:
  struct Request {
    std::string id;
    Json rpc_id;
    Json turn_id;
    Json questions;
    std::string status;
    double expires = 0;
    std::optional<Json> response;
  };
  Request* find(const std::string& key);
  Json public_form(const Request& request) const;

  QuestionHost& adapter_;
  MonotonicClock clock_;
  mutable std::mutex mutex_;  // the register
  std::mutex answer_lock_;    // one answer at a time
  std::vector<Request> items_;
};

}  // namespace vexlo::agent
