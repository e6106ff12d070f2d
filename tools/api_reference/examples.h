#pragma once
// The API reference's worked examples: requests in the order a user makes
// them against one signed-in server, each with its status and the shape of
// its answer. The reference writes them into the sections of their routes,
// and the `ApiExamples` end-to-end test sends them, in this order, to the real
// server and compares each answer with its shape: a changed status, a renamed
// member or a wrong example fails it. Both read this one table.
#include <string>
#include <vector>

namespace vexlo::api_reference {

// How a step authenticates.
enum class Credential {
  None,        // no token
  Ticket,      // `Authorization: Bearer {ticket}`, the ticket the sign-in step took
  Capability,  // `X-Vexlo-Agent-Capability: {capability}`, an action session's
};

// A value a step takes from its answer for later steps: `name` is used as
// `{name}`, `pointer` is a JSON pointer into the answer.
struct Taken {
  std::string name;
  std::string pointer;
};

struct Example {
  std::string route;   // the route's name in the route table
  std::string method;
  std::string target;  // path and query; `{name}` stands for a value taken before
  std::string body;    // JSON text, empty for none; a text member "{name}" stands for a value taken before
  int status = 200;
  // The answer's shape: every member shown is in the answer with the same
  // shape; a list's entries all have its first entry's shape (an empty list
  // stands for any list); any number stands for any number; a text stands
  // for itself, where "…" stands for any run of characters; true, false and
  // null for themselves.
  std::string answer;
  std::string note;  // one or two sentences: what the step shows
  Credential credential = Credential::Ticket;
  std::vector<Taken> taken = {};
};

// The value the reader brings: their member token.
inline constexpr const char* MEMBER_TOKEN_VALUE = "memberToken";

// In the order they run.
const std::vector<Example>& worked_examples();

// The values a step needs from earlier steps, each once in the order first
// used: the `{name}` placeholders of its target and body, then `ticket` or
// `capability` for its credential.
std::vector<std::string> needed_values(const Example& example);

}  // namespace vexlo::api_reference
