/*
 * Validates the provider's question lists and keeps a register of requests, each of which starts
 * as "pending". receive stores a request and announces it; answer claims it as "sending" under
 * mutex_, writes the reply with the mutex released, then records "answered", "skipped" or
 * "failed". expire turns overdue requests into skips through answer, and clear ends open ones
 * without a reply. The adapter is called only while mutex_ is free, because the adapter's own lock
 * comes first in the lock order.
 */
#include "agent/providers/questions.h"

#include <set>

#include "common/text.h"
#include "foundation/workspace/files.h"

namespace vexlo::agent {
namespace {

// Text that trims to nothing is refused, but the length is taken from the untrimmed text, so
// padding counts toward the maximum.
bool valid_text(const Json& value, std::size_t most) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text::trim(text).empty()) return false;
  return text::length(text) <= most;
}

// The pointer refers into the object and lives no longer than it. Null means the key is absent; a
// member holding JSON null still yields a pointer, so callers test for that separately.
const Json* questions_member(const Json& object, const char* key) {
  return object.contains(key) ? &object[key] : nullptr;
}

// The type is compared as well because JSON equality alone treats the numbers 1 and 1.0 as the
// same.
bool same_identity(const Json& a, const Json& b) { return a.type() == b.type() && a == b; }

}  // namespace

Json questions(const Json& value) {
  if (!value.is_array() || value.empty() || value.size() > 3) throw ActionError("Expected one to three questions");
  Json admitted = Json::array();
  std::set<std::string> ids;
  for (const Json& entry : value) {
    // isSecret may be absent or exactly false. True, null, 0 and the text "false" all refuse the
    // whole list.
    const Json* secret = entry.is_object() ? questions_member(entry, "isSecret") : nullptr;
    if (!entry.is_object() || (secret != nullptr && !(secret->is_boolean() && !secret->get<bool>())))
      throw ActionError("Secret questions are outside Vexlo scope");
    const Json* options = questions_member(entry, "options");
    // Absent and null options both leave this array empty, so an admitted question always carries
    // an "options" list.
    Json kept_options = Json::array();
    if (options != nullptr && !options->is_null()) {
      if (!options->is_array() || options->size() > 8) throw ActionError("Invalid question options");
      std::set<std::string> labels;
      for (const Json& option : *options) {
        if (!option.is_object()) throw ActionError("Invalid question option");
        const Json* label = questions_member(option, "label");
        const Json* description = questions_member(option, "description");
        // An absent, null or empty description counts as none and gets the default text below. One
        // made only of blanks counts as given and then fails valid_text.
        const bool described = description != nullptr && !description->is_null() &&
                               !(description->is_string() && description->get_ref<const std::string&>().empty());
        if (label == nullptr || !valid_text(*label, 160) || (described && !valid_text(*description, 1000)))
          throw ActionError("Invalid question text");
        if (!labels.insert(label->get<std::string>()).second) throw ActionError("Duplicate question option");
        kept_options.push_back(Json{{"label", *label}, {"description", described ? *description : Json("Select this option")}});
      }
    }
    const Json* id = questions_member(entry, "id");
    const Json* header = questions_member(entry, "header");
    const Json* question = questions_member(entry, "question");
    if (id == nullptr || !valid_text(*id, 128) || header == nullptr || !valid_text(*header, 120) ||
        question == nullptr || !valid_text(*question, 4000))
      throw ActionError("Invalid question text");
    ids.insert(id->get<std::string>());
    // The question is rebuilt from the checked members, so anything else the provider sent is
    // dropped here.
    admitted.push_back(Json{{"id", *id}, {"header", *header}, {"question", *question}, {"options", kept_options}});
  }
  // The set swallows repeats: two questions with the id "q1" give one id against two admitted
  // entries. Ids must be unique because answer keys the reply by them.
  if (ids.size() != admitted.size()) throw ActionError("Duplicate question identity");
  return admitted;
}

QuestionRequests::QuestionRequests(QuestionHost& adapter, MonotonicClock clock)
    : adapter_(adapter), clock_(std::move(clock)) {}

// The caller must hold mutex_ and drop the pointer with it, since a push_back in receive may move
// the elements.
QuestionRequests::Request* QuestionRequests::find(const std::string& key) {
  for (Request& r : items_)
    if (r.id == key) return &r;
  return nullptr;
}

// Leaves out rpc_id and the stored response, which stay inside the register.
Json QuestionRequests::public_form(const Request& r) const {
  return Json{{"id", r.id}, {"turnId", r.turn_id}, {"questions", r.questions}, {"status", r.status},
              {"expires", r.expires}};
}

Json QuestionRequests::snapshot() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const Request& r : items_) out.push_back(public_form(r));
  return out;
}

bool QuestionRequests::waiting() const {
  std::lock_guard lock(mutex_);
  for (const Request& r : items_)
    if (r.status == "pending") return true;
  return false;
}

void QuestionRequests::receive(const Json& identity, const Json& params) {
  Json event;
  const auto turn = adapter_.turn_id();
  {
    std::lock_guard lock(mutex_);
    // Finished requests are never removed, so the limit covers the whole connection, and the
    // duplicate test below also refuses the identity of a request already answered.
    if (items_.size() >= QUESTION_REQUEST_LIMIT) throw ActionError("Question budget exceeded");
    for (const Request& r : items_)
      if (same_identity(r.rpc_id, identity)) throw ActionError("Duplicate question request");
    static const Json none;
    // A missing list becomes null, which questions refuses because it is not an array.
    const Json& listed = params.is_object() && params.contains("questions") ? params["questions"] : none;
    Request request;
    request.questions = questions(listed);
    request.id = foundation::workspace::random_hex(32);
    request.rpc_id = identity;
    request.turn_id = turn ? Json(*turn) : Json();
    request.status = "pending";
    request.expires = clock_() + QUESTION_SECONDS;
    event = public_form(request);
    items_.push_back(std::move(request));
  }
  adapter_.emit("question", std::move(event));
}

void QuestionRequests::clear(const std::string& status, const std::optional<Json>& rpc_id) {
  std::vector<Json> events;
  {
    std::lock_guard lock(mutex_);
    for (Request& r : items_) {
      if (r.status != "pending" && r.status != "sending") continue;
      if (rpc_id && !same_identity(r.rpc_id, *rpc_id)) continue;
      r.status = status;
      events.push_back(Json{{"id", r.id}, {"status", status}});
    }
  }
  for (Json& e : events) adapter_.emit("question_resolved", std::move(e));
}

Json QuestionRequests::answer(const std::string& key, const Json& answers, bool skip) {
  // Held across the send, so a second answer to the same request waits and then sees the final
  // status, not "sending".
  std::lock_guard serial(answer_lock_);
  // A skip sends this reply as it stands, with no answers in it.
  Json reply{{"answers", Json::object()}};
  Json rpc_id;
  // The adapter's facts are read before the register is locked: the adapter
  // calls into the register under its own lock.
  const auto turn = adapter_.turn_id();
  const Json current = turn ? Json(*turn) : Json();
  const bool running = adapter_.state() == "running";
  {
    std::lock_guard lock(mutex_);
    Request* r = find(key);
    if (r == nullptr) throw ActionError("Question unavailable");
    bool shaped = answers.is_object();
    if (shaped && skip) shaped = answers.empty();
    if (shaped && !skip) {
      // The ids must match exactly: for questions q1 and q2, an answer to q1 alone fails, and so
      // does one that adds q3.
      std::set<std::string> expected;
      for (const Json& q : r->questions) expected.insert(q["id"].get<std::string>());
      std::set<std::string> given;
      for (const auto& [id, text] : answers.items()) given.insert(id);
      shaped = given == expected;
    }
    if (!shaped) throw ActionError("Answer each question or skip the request");
    if (!skip) {
      for (const auto& [id, text] : answers.items()) {
        (void)id;
        if (!valid_text(text, 4000)) throw ActionError("Answers must contain 1–4000 characters");
      }
      for (const Json& q : r->questions) {
        const std::string& id = q["id"].get_ref<const std::string&>();
        // Each answer is wrapped in a list of one, so "yes" to q1 becomes {"q1": {"answers":
        // ["yes"]}}.
        reply["answers"][id] = Json{{"answers", Json::array({answers[id]})}};
      }
    }
    // Repeating a delivered answer returns the same receipt without sending again, even after the
    // turn has ended. A different answer falls through and is refused as no longer active.
    if ((r->status == "answered" || r->status == "skipped") && r->response && *r->response == reply)
      return Json{{"id", r->id}, {"status", r->status}};
    if (r->status != "pending" || r->turn_id != current || !running)
      throw ActionError("Question is no longer active");
    // A skip is exempt from the deadline because expire delivers its skips after that moment.
    if (!skip && clock_() >= r->expires) throw ActionError("Question expired");
    // This claims the request: expire and waiting look only for "pending". The mutex is then
    // released, as the send may block.
    r->status = "sending";
    rpc_id = r->rpc_id;
  }
  try {
    adapter_.send(Json{{"id", rpc_id}, {"result", reply}});
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      find(key)->status = "failed";
    }
    adapter_.emit("question_resolved", Json{{"id", key}, {"status", "failed"}});
    throw;
  }
  const std::string status = skip ? "skipped" : "answered";
  {
    std::lock_guard lock(mutex_);
    Request* r = find(key);
    r->response = reply;
    r->status = status;
  }
  adapter_.emit("question_resolved",
                Json{{"id", key}, {"status", status}, {"answers", skip ? Json::object() : answers}});
  return Json{{"id", key}, {"status", status}};
}

void QuestionRequests::expire() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    for (const Request& r : items_)
      if (r.status == "pending" && now >= r.expires) due.push_back(r.id);
  }
  // Ids are kept instead of pointers because answer locks the register itself and checks the
  // status afresh. A request answered in between makes it throw, and the loop goes on to the next.
  for (const std::string& key : due) {
    try {
      answer(key, Json::object(), true);
    } catch (const std::exception&) {
      // A skip that can no longer be delivered stays as the answer step left it.
    }
  }
}

}  // namespace vexlo::agent
