#pragma once
// The API reference (docs/api.md) as text: one section per route of the
// server's route table, in table order, with who may call it, the body's
// fields as its request model declares them, and the hand-written parts
// (what it answers, its main refusals) that no table holds.
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "examples.h"
#include "http/route_models.h"
#include "http/router.h"

namespace vexlo::api_reference {

// What a route's request model cannot say. Every route has one.
struct RouteText {
  std::string summary;   // one sentence: what the route does
  std::string query;     // its query parameters, if any
  std::string body;      // a body read without a model, or rules of the model beyond its field table
  std::string answer;    // the answer's shape
  // The refusals, "status text; ...": every clause opens with its status (a
  // WebSocket's with "close CODE"), and those are the statuses it refuses with.
  std::string refusals;
  // Every member of the answer to a request it carries out, where that answer
  // is one JSON object of fixed members ("name?": one it may leave out);
  // empty where it is not (a stream, a file) or not yet listed; LIST_ANSWER
  // alone where the answer is a JSON list.
  std::vector<std::string> members = {};
};
inline constexpr const char* LIST_ANSWER = "[]";

// The statuses a refusals text names, in its order; a clause that opens
// with none is named in `unstated`.
struct RefusalStatuses {
  std::vector<int> statuses;
  std::vector<std::string> unstated;
};
RefusalStatuses refusal_statuses(const std::string& refusals);

// One refusal clause of a route's text: its status, the details it quotes
// (outside parentheses; "...", "N" and "NAME" stand for any run), whether it
// stands for any detail of its status (it quotes none, or adds "other"
// refusals), and what it needs that the test's server lacks: the clause ends
// with the mark "(needs a venue)", "(needs a connected provider)", ....
struct ListedRefusal {
  int status = 0;
  std::string clause;
  std::vector<std::string> details;
  bool any_detail = false;
  std::string needs;
  // It names a wrong state a client meets by sending a request again: an
  // item already decided, cancelled or deleted.
  bool repeated = false;
};
std::vector<ListedRefusal> listed_refusals(const std::string& refusals);

// Whether a refusal's detail is one a clause quotes.
bool detail_fits(const std::string& quoted, const std::string& detail);

// The answer members a text names in backquotes: the names (`id`,
// `result.file`) and the keys of shapes (`{"id", "status": "done"}`), not
// quoted values (`"ready"`), paths or media types. A sentence with a
// "(needs ...)" mark is left out: the test's server cannot give its answer.
std::vector<std::string> named_members(const std::string& text);

// Where a route's answer differs from what its text documents: a success
// whose members are not exactly the listed ones (or with none listed), a
// refusal whose status the refusals do not name, or whose detail none of
// them quotes where every clause of that status quotes its own. Empty when
// it agrees.
std::string documented_answer_mismatch(const RouteText& text, int status, const Json& answer);

// A request sent to the server beside the steps and probes: a path
// parameter changed to a value no item has, or to a malformed one, or a
// request the route carried out sent again (the item now decided, cancelled
// or deleted).
enum class WrongState { None, Unknown, Malformed, Repeated };

// For a target of a route pattern, one target per path parameter with its
// value changed to one of the same shape that no item has (the last
// hexadecimal digit moved on) and one with a malformed value.
struct WrongStateTarget {
  WrongState kind;
  std::string target;
};
std::vector<WrongStateTarget> wrong_state_targets(const std::string& pattern, const std::string& target);

// What the test saw of one answer: the route, its status, the refusal's
// detail text (empty for none) and a success's JSON answer.
struct Observed {
  std::string route;
  int status = 0;
  std::string detail;
  Json answer;
  WrongState kind = WrongState::None;
};

// Where the texts claim what no answer the test got shows: a member an
// answer names (or lists) that no success of its route holds at any depth,
// a refusal listed and not marked that no answer gave with its status and
// quoted detail, a decided, cancelled or deleted item's refusal that no
// request sent again gave.
std::vector<std::string> unshown_claims(const std::map<std::string, RouteText>& texts,
                                        const std::vector<Observed>& observed);

// Who may call a route.
enum class Access { Open, Token, Capability, TokenInMessage };
Access route_access(const http::RouteInfo& route);

// The route's heading and the key of its text: "METHOD METHOD /path", "WS /path".
std::string route_key(const http::RouteInfo& route);

// A model's field tables in Markdown: the model itself, then each nested model once.
std::string model_tables(const http::RouteModel& model);

struct Reference {
  std::string text;
  // Routes without a text, texts of no route, routes named twice, examples
  // of no route or not of their route's method and path, or with a value not
  // taken before: the text is incomplete while there are any.
  std::vector<std::string> problems;
};

// `models`, `texts` and `body_models` are keyed by route name; `body_models`
// are the models a route reads parts of its body with (a sweep's ranges, the
// Finder's sweep), tabled after its own. `probes` are checked as requests of
// their routes, as the examples are, and never written.
Reference write_reference(const std::vector<http::RouteInfo>& routes,
                          const std::map<std::string, http::RouteModel>& models,
                          const std::map<std::string, RouteText>& texts, const std::vector<Example>& examples = {},
                          const std::map<std::string, std::vector<http::RouteModel>>& body_models = {},
                          const std::vector<Example>& probes = {});

// Whether a request target (a path, with or without its query) is one the
// route pattern takes: `{name}` any one segment, `{name:path}` the rest.
bool target_matches(const std::string& pattern, const std::string& target);

// What is wrong with the committed text: a route's heading missing, or any
// difference from the generated text (its first differing line named).
std::vector<std::string> check_reference(const std::string& committed, const Reference& generated,
                                         const std::vector<http::RouteInfo>& routes);

}  // namespace vexlo::api_reference
