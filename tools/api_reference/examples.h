#pragma once
// The API reference's worked examples: requests in the order a user makes
// them against one signed-in server, each with its status and its answer.
// The reference writes them into the sections of their routes, numbered in
// the order of the file, and the `ApiExamples` end-to-end test sends them, in
// this order, to the real server and compares each answer with the one shown:
// a changed status, a renamed member, a different value or a wrong example
// fails it. Both read this one table; the reference refuses a table whose
// order is not the file's.
#include <string>
#include <utility>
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
  // The answer: every member shown is in the answer with the same value; a
  // list's entries shown are its first entries, and any further entry has
  // the shape of its first (an empty list stands for any list); a text stands
  // for itself, where "…" stands for any run of characters. A member named in
  // `vary` only has the kind shown.
  std::string answer;
  std::string note;  // one or two sentences: what the step shows
  Credential credential = Credential::Ticket;
  std::vector<Taken> taken = {};
  // Members whose value differs from run to run or machine to machine:
  // "a.b", "list[].c" (every entry's `c`).
  std::vector<std::string> vary = {};
  // The section whose worked example shows the step, when not its route's: an
  // end of something a later section's steps still use.
  std::string shown_in = {};
  // The answer's media type where it is not JSON (a stream, a file): the
  // answer is held to that type, its route lists no members.
  std::string media_type = {};
  // Headers sent beside the credential's (a WebSocket upgrade's).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The value the reader brings: their member token.
inline constexpr const char* MEMBER_TOKEN_VALUE = "memberToken";

// In the order they run.
const std::vector<Example>& worked_examples();

// Further requests, sent after the worked examples to the same server and
// never shown: one a route answers as it succeeds, or one it refuses, for the
// routes the worked examples leave out. Each answer is held to its route's
// documented members or refusal statuses; `status` is the one it must give,
// `answer` is empty.
const std::vector<Example>& answer_probes();

// The values a step needs from earlier steps, each once in the order first
// used: the `{name}` placeholders of its target and body, then `ticket` or
// `capability` for its credential.
std::vector<std::string> needed_values(const Example& example);

}  // namespace vexlo::api_reference
