// The reference writer over small route tables and models of the tests' own:
// what makes the text incomplete, what the check reports, and the field
// tables the two kinds of request model give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "examples.h"
#include "foundation/request_model.h"
#include "reference.h"
#include "research/records.h"
#include "texts.h"

namespace vexlo::api_reference {
namespace {

// Sets only what a plain HTTP route needs. A test that wants a WebSocket passes no methods and
// sets `websocket` on the result itself.
http::RouteInfo route(std::vector<std::string> methods, std::string pattern, std::string name) {
  http::RouteInfo info;
  info.methods = std::move(methods);
  info.pattern = std::move(pattern);
  info.name = std::move(name);
  return info;
}

// One GET and one POST route, shared by the tests that need no path parameters. Tests that need
// another route copy this table or build their own, since it is const.
const std::vector<http::RouteInfo> ROUTES = {route({"GET"}, "/api/system/health", "health"),
                                             route({"POST"}, "/api/data/upload", "upload")};

// The smallest complete text for each name: for "health" the summary "Does health.", the answer
// "{}", the one member `ok`, and no refusals. Tests look for those summaries in the generated
// text, and overwrite single fields to cause one problem at a time.
std::map<std::string, RouteText> texts_for(const std::vector<std::string>& names) {
  std::map<std::string, RouteText> texts;
  for (const std::string& name : names) texts[name] = RouteText{"Does " + name + ".", "", "", "{}", "", {"ok"}};
  return texts;
}

// Matches a part of a problem, not all of it, so a test can pin the wording it cares about. It
// says nothing about other problems in the list; a test that wants none checks for an empty list.
bool has(const std::vector<std::string>& problems, const std::string& part) {
  for (const std::string& problem : problems) {
    if (problem.find(part) != std::string::npos) return true;
  }
  return false;
}

// Texts and routes are compared in both directions: a route without a text and a text without a
// route are separate problems, and so is a request model keyed by a name no route has.
TEST(ApiReference, EveryRouteNeedsItsTextAndEveryTextItsRoute) {
  const Reference complete = write_reference(ROUTES, {}, texts_for({"health", "upload"}));
  EXPECT_TRUE(complete.problems.empty());
  // Pins the layout as well as the content: the heading with its method and path in backquotes, a
  // blank line, then the summary.
  EXPECT_NE(complete.text.find("### `POST /api/data/upload`\n\nDoes upload."), std::string::npos) << complete.text;

  const Reference lacking = write_reference(ROUTES, {}, texts_for({"health"}));
  EXPECT_TRUE(has(lacking.problems, "no description for POST /api/data/upload (upload)"));

  const Reference stale = write_reference(ROUTES, {}, texts_for({"health", "upload", "gone"}));
  EXPECT_TRUE(has(stale.problems, "description of no registered route: gone"));

  // The route model holds the address of this spec, so the spec has to live until write_reference
  // returns. The last, null pointer is the slot of the other kind of model.
  const foundation::ModelSpec model{"Orphan", {}, foundation::ExtraKeys::Refuse, {}, {}};
  const Reference orphan =
      write_reference(ROUTES, {{"gone", http::RouteModel{"gone", &model, nullptr}}}, texts_for({"health", "upload"}));
  EXPECT_TRUE(has(orphan.problems, "request model of no registered route: gone"));
}

// The generated text is first checked against itself, so the failures below come from the edits
// and not from the check.
TEST(ApiReference, TheCheckNamesAMissingRouteAndTheFirstDifferingLine) {
  const Reference reference = write_reference(ROUTES, {}, texts_for({"health", "upload"}));
  EXPECT_TRUE(check_reference(reference.text, reference, ROUTES).empty());

  std::string without = reference.text;
  const std::size_t from = without.find("### `POST /api/data/upload`");
  ASSERT_NE(from, std::string::npos);
  // Cuts the heading and the blank line after it: the length runs from the heading to just past
  // the next "\n\n". The summary stays, so the heading is the only thing lost, and both the
  // missing route and the difference are reported.
  without.erase(from, without.find("\n\n", from) + 2 - from);
  const std::vector<std::string> missing = check_reference(without, reference, ROUTES);
  EXPECT_TRUE(has(missing, "route missing from the text: POST /api/data/upload"));
  EXPECT_TRUE(has(missing, "differs"));

  std::string edited = reference.text;
  // "Does health." is 12 characters long, so exactly the sentence is replaced and its line break
  // stays. The headings are untouched, which is why one problem is expected below, quoting the
  // generated line.
  edited.replace(edited.find("Does health."), 12, "Does nothing.");
  const std::vector<std::string> differing = check_reference(edited, reference, ROUTES);
  ASSERT_EQ(differing.size(), 1u);
  EXPECT_TRUE(has(differing, "expected: Does health.")) << differing[0];

  // A route the tool finds but the text lacks fails even when the text is
  // otherwise what it would write for the routes it had.
  std::vector<http::RouteInfo> more = ROUTES;
  more.push_back(route({"DELETE"}, "/api/data", "delete"));
  EXPECT_TRUE(has(check_reference(reference.text, reference, more), "route missing from the text: DELETE /api/data"));
}

TEST(ApiReference, ExamplesMustBeRequestsOfTheirRoutesUsingValuesTakenBefore) {
  const std::vector<http::RouteInfo> routes = {route({"POST"}, "/api/data/upload", "upload"),
                                               route({"GET"}, "/api/results/{filename}", "result")};
  auto texts = texts_for({"upload", "result"});
  texts["upload"].body = "`candles`: the rows.";
  // The last field takes values from the answer for later steps: `file` is what the JSON pointer
  // /result/file finds. The next step uses it as `{file}` although its route's pattern says
  // `{filename}`; the two names need not agree.
  const Example upload{"upload", "POST", "/api/data/upload", R"({"candles": []})", 200, R"({"ok": true})", "",
                       Credential::Ticket, {{"file", "/result/file"}}};
  const Example read{"result", "GET", "/api/results/{file}?x=1", "", 200, "{}", "", Credential::Ticket};
  // The ticket comes from a sign-in step these routes lack.
  const Reference unsigned_in = write_reference(routes, {}, texts, {upload, read});
  EXPECT_TRUE(has(unsigned_in.problems, "example 1 (POST /api/data/upload): {ticket} is not taken before"));

  // With no credential the steps no longer depend on a sign-in, so the same two requests now give
  // a complete reference.
  Example signed_upload = upload;
  signed_upload.credential = Credential::None;
  Example signed_read = read;
  signed_read.credential = Credential::None;
  const Reference fine = write_reference(routes, {}, texts, {signed_upload, signed_read});
  // The streamed text is evaluated only when the expectation fails, and then the list has a front
  // element. Called on the empty list that is expected here, front() would be undefined.
  EXPECT_TRUE(fine.problems.empty()) << fine.problems.front();
  EXPECT_NE(fine.text.find("#### Step 2: `GET /api/results/{file}?x=1`"), std::string::npos) << fine.text;
  EXPECT_NE(fine.text.find("`{file}` is its `/result/file`"), std::string::npos) << fine.text;
  EXPECT_NE(fine.text.find("- Worked example: step 2."), std::string::npos) << fine.text;

  // Used before it is taken, of no route, another method, another path, not JSON,
  // used before it is taken in a body.
  const Reference wrong = write_reference(
      routes, {}, texts,
      {signed_read, signed_upload,
       Example{"gone", "GET", "/api/gone", "", 200, "{}", "", Credential::None},
       Example{"upload", "PUT", "/api/data/upload", "", 200, "{}", "", Credential::None},
       Example{"result", "GET", "/api/results/a/b", "", 200, "{}", "", Credential::None},
       Example{"upload", "POST", "/api/data/upload", "{candles", 200, "{}", "", Credential::None},
       Example{"upload", "POST", "/api/data/upload", R"({"candles": "{rows}"})", 200, "{}", "", Credential::None}});
  EXPECT_TRUE(has(wrong.problems, "example 1 (GET /api/results/{file}?x=1): {file} is not taken before"));
  EXPECT_TRUE(has(wrong.problems, "example 3 (GET /api/gone): no route gone"));
  EXPECT_TRUE(has(wrong.problems, "example 4 (PUT /api/data/upload): not a request of POST /api/data/upload"));
  // A plain parameter takes one segment, so "a/b" is too long for `{filename}`. The step before it
  // has the right path and fails on its method alone.
  EXPECT_TRUE(has(wrong.problems, "example 5 (GET /api/results/a/b): not a request of GET /api/results/{filename}"));
  EXPECT_TRUE(has(wrong.problems, "example 6 (POST /api/data/upload): not JSON"));
  // A body's placeholder sits inside its object's braces.
  EXPECT_TRUE(has(wrong.problems, "example 7 (POST /api/data/upload): {rows} is not taken before"));
}

// The cases cover the edges of a match: a query is ignored, a trailing slash is not, a parameter
// needs at least one character, the literal part after a parameter must still agree, and only a
// `:path` parameter crosses slashes.
TEST(ApiReference, TargetsMatchTheirPatterns) {
  struct Case {
    const char* pattern;
    const char* target;
    bool matches;
  } cases[] = {
      {"/api/data", "/api/data", true},
      {"/api/data", "/api/data?exchange=okx", true},
      {"/api/data", "/api/data/", false},
      {"/api/data", "/api/datum", false},
      {"/api/jobs/{job_id}", "/api/jobs/abc", true},
      {"/api/jobs/{job_id}", "/api/jobs/", false},
      {"/api/jobs/{job_id}/stream", "/api/jobs/abc/stream", true},
      {"/api/jobs/{job_id}/stream", "/api/jobs/abc/def", false},
      {"/static/{path:path}", "/static/a/b.css", true},
  };
  for (const Case& c : cases) EXPECT_EQ(target_matches(c.pattern, c.target), c.matches) << c.pattern << " " << c.target;
}

// Access is worked out from the route's path and its WebSocket flag; the names here are single
// letters to show that they play no part. Two paths under the same /api/agent/v1 prefix differ:
// sessions need the token, tools a capability.
TEST(ApiReference, AccessFollowsTheAuthenticationLayer) {
  struct Case {
    http::RouteInfo route;
    Access access;
  } cases[] = {
      {route({"GET"}, "/api/system/health", "a"), Access::Open},
      {route({"POST"}, "/api/auth/validate", "b"), Access::Open},
      {route({"GET", "POST"}, "/api/auth/native-session", "c"), Access::Open},
      {route({"POST"}, "/api/data/upload", "d"), Access::Token},
      {route({"POST"}, "/api/agent/v1/sessions", "e"), Access::Token},
      {route({"POST"}, "/api/agent/v1/tools/{sid}", "f"), Access::Capability},
      {route({"GET"}, "/{path:path}", "g"), Access::Open},
  };
  for (const Case& c : cases) EXPECT_EQ(route_access(c.route), c.access) << c.route.pattern;
  // A WebSocket has no methods in its table entry, so its key begins with "WS" instead. For an
  // HTTP route the methods are joined with spaces in the order they are declared, and a text's
  // heading depends on that order.
  http::RouteInfo socket = route({}, "/api/live/socket", "h");
  socket.websocket = true;
  EXPECT_EQ(route_access(socket), Access::TokenInMessage);
  EXPECT_EQ(route_key(socket), "WS /api/live/socket");
  EXPECT_EQ(route_key(route({"GET", "POST"}, "/api/auth/native-session", "c")), "GET POST /api/auth/native-session");
}

// The first of the two model kinds, passed in the second place of RouteModel with a null after it.
// Whole table rows are compared, so a changed column, bound or wording in the writer shows up
// here.
TEST(ApiReference, ValidatorModelsGiveKindsDefaultsAndBounds) {
  using namespace foundation;
  // The outer spec refers to this one and the route model points to the outer, so both are static
  // and stay valid for as long as they are read.
  static const ModelSpec inner{
      "Inner", {text_field("unit").choice({"ms", "s"}).with_default("ms")}, ExtraKeys::Refuse, {}, {}};
  static const ModelSpec outer{
      "Outer",
      {text_field("exchange").require(), integer_field("days").with_default(30).min(1).max(365),
       number_field("fee").strict().above(0).below(1).or_null().with_default(nullptr),
       list_field("candles").items(FieldType::Mapping).at_most(600000).require(), model_field("clock", inner)},
      ExtraKeys::Keep,
      {},
      {}};
  const std::string text = model_tables(http::RouteModel{"r", &outer, nullptr});
  EXPECT_NE(text.find("Model `Outer` (undeclared keys kept)"), std::string::npos) << text;
  EXPECT_NE(text.find("| `exchange` | text | required |  |"), std::string::npos) << text;
  // min and max include their bound and print as >= and <=, while above and below exclude it and
  // print as > and <. A field that is not strict says that numeric text is accepted; the strict
  // `fee` says that it is not.
  EXPECT_NE(text.find("| `days` | integer | default `30` | numeric text accepted; >= 1; <= 365 |"), std::string::npos)
      << text;
  EXPECT_NE(text.find("| `fee` | number or null | default `null` | a JSON number only; > 0; < 1 |"), std::string::npos)
      << text;
  EXPECT_NE(text.find("| `candles` | list of object | required | at most 600000 entries |"), std::string::npos) << text;
  // A nested model that is neither required nor given a default is optional, and its cell names
  // the model whose own table follows. `Inner` gets that table with its own rule for undeclared
  // keys, which differs from the rule of `Outer`.
  EXPECT_NE(text.find("| `clock` | object `Inner` | optional (its own defaults) |"), std::string::npos) << text;
  EXPECT_NE(text.find("Model `Inner` (undeclared keys refused)"), std::string::npos) << text;
  // Defaults and choices are written as JSON, so text keeps its quotes, while the 30 of `days`
  // above stands bare.
  EXPECT_NE(text.find("| `unit` | text | default `\"ms\"` | one of `\"ms\"`, `\"s\"` |"), std::string::npos) << text;
}

// The second model kind, passed in the last place of RouteModel. Its headings carry no note on
// undeclared keys, and its lists count "items" where the other kind counts "entries".
TEST(ApiReference, StrictRecordsGiveLengthsPatternsAndNestedRecords) {
  using namespace research;
  static const Strict part{"Part", {text("name").length(1, 160).require()}};
  static const Strict whole{
      "Whole",
      {integer("expectedRevision").require().range(1, NO_UPPER_BOUND),
       text("digest").pattern("^[a-f0-9]{64}$|^$").or_null().with_default(nullptr),
       list("attachments").of(Kind::Text).at_most(4), record("part", part).require()}};
  const std::string text = model_tables(http::RouteModel{"r", nullptr, &whole});
  // An open upper end is not left out of the cell: NO_UPPER_BOUND prints as the largest signed
  // 64-bit integer.
  EXPECT_NE(text.find("| `expectedRevision` | integer | required | >= 1; <= 9223372036854775807 |"),
            std::string::npos)
      << text;
  // A pipe inside a pattern does not end the table cell.
  EXPECT_NE(text.find("| `digest` | text or null | default `null` | matches `^[a-f0-9]{64}$\\|^$` |"),
            std::string::npos)
      << text;
  // The list declares neither a default nor that it is required, and the table gives it the empty
  // list as its default.
  EXPECT_NE(text.find("| `attachments` | list of text | default `[]` | at most 4 items |"), std::string::npos) << text;
  EXPECT_NE(text.find("| `part` | object `Part` | required |"), std::string::npos) << text;
  EXPECT_NE(text.find("Model `Part`:\n\n| Field"), std::string::npos) << text;
  EXPECT_NE(text.find("| `name` | text | required | 1 to 160 characters |"), std::string::npos) << text;
}

// Two orders must agree: the order of the examples, which is the order they run in, and the order
// in which the sections show them. A step belongs to its route's section unless `shown_in` names
// another.
TEST(ApiReference, StepsAreNumberedAndRunInTheOrderOfTheFile) {
  // Sign-in comes before the system section, and the session is opened in
  // one section and used in a later one.
  const std::vector<http::RouteInfo> routes = {route({"POST"}, "/api/auth/validate", "sign_in"),
                                               route({"GET"}, "/api/system/health", "health"),
                                               route({"POST"}, "/api/agent/v1/sessions", "open"),
                                               route({"DELETE"}, "/api/agent/v1/sessions/{sid}", "close"),
                                               route({"GET"}, "/api/agent/v1/sessions/{sid}/conversation", "chat")};
  const auto texts = texts_for({"sign_in", "health", "open", "close", "chat"});
  const Example sign_in{"sign_in", "POST", "/api/auth/validate", "", 200, "{}", "", Credential::None};
  const Example health{"health", "GET", "/api/system/health", "", 200, "{}", "", Credential::None};
  const Example open{"open", "POST", "/api/agent/v1/sessions", "", 200, "{}", "", Credential::None, {{"s", "/id"}}};
  const Example close{"close", "DELETE", "/api/agent/v1/sessions/{s}", "", 200, "{}", "", Credential::None};
  const Example chat{"chat", "GET", "/api/agent/v1/sessions/{s}/conversation", "", 200, "{}", "", Credential::None};

  const Reference fine = write_reference(routes, {}, texts, {sign_in, health});
  EXPECT_TRUE(fine.problems.empty()) << fine.problems.front();
  // Written in another section than the table's place: the file would show
  // the steps in another order than the test runs them.
  const Reference swapped = write_reference(routes, {}, texts, {health, sign_in});
  EXPECT_TRUE(has(swapped.problems, "example 2 (POST /api/auth/validate): shown in Sign-in, above the steps of System"));
  // The close of a session the chat still uses stands in the agent section,
  // above the chat's steps that follow it in the table.
  const Reference closed_early = write_reference(routes, {}, texts, {open, chat, close});
  EXPECT_TRUE(has(closed_early.problems, "example 3 (DELETE /api/agent/v1/sessions/{s}): shown in Agent actions"));
  Example close_after = close;
  // Moves the close out of its own section and in after the chat, so the reader meets open, chat
  // and close as steps 1, 2 and 3, which is also the order they run in.
  close_after.shown_in = "Owner chat";
  const Reference closed_last = write_reference(routes, {}, texts, {open, chat, close_after});
  EXPECT_TRUE(closed_last.problems.empty()) << closed_last.problems.front();
  const std::size_t chat_step = closed_last.text.find("#### Step 2: `GET /api/agent/v1/sessions/{s}/conversation`");
  const std::size_t close_step = closed_last.text.find("#### Step 3: `DELETE /api/agent/v1/sessions/{s}`");
  ASSERT_NE(chat_step, std::string::npos) << closed_last.text;
  // Comparing positions proves the order in the written file, not just that both headings exist:
  // the section title first, then step 2, then step 3.
  EXPECT_LT(chat_step, close_step);
  EXPECT_LT(closed_last.text.find("## Owner chat"), chat_step);
  // An unknown section title is a problem of its own, so a renamed section cannot silently drop
  // the steps shown in it.
  close_after.shown_in = "Nowhere";
  EXPECT_TRUE(has(write_reference(routes, {}, texts, {open, chat, close_after}).problems, "shown in no section Nowhere"));
}

TEST(ApiReference, RefusalsNameTheirStatusesAndAnswersTheirMembers) {
  // The semicolons inside the parentheses and inside "A; B" must not split a clause. Status 400
  // opens two clauses and is listed once, at its first place. A "close 1008" clause gives no HTTP
  // status, yet does not count as unstated either.
  const RefusalStatuses statuses = refusal_statuses(
      "400 \"code is required\"; 400 a script error (at a line; with its column); 422 a field error; 409 "
      "\"A; B\"; close 1008 \"Authentication required\"");
  EXPECT_EQ(statuses.statuses, (std::vector<int>{400, 422, 409}));
  EXPECT_TRUE(statuses.unstated.empty()) << statuses.unstated.front();
  EXPECT_EQ(refusal_statuses("400 a; the rest without one").unstated, (std::vector<std::string>{"the rest without one"}));

  // A reference whose refusal clause has no status is incomplete.
  auto texts = texts_for({"health", "upload"});
  texts["upload"].refusals = "400 \"No candles\"; a body that is not an object";
  EXPECT_TRUE(has(write_reference(ROUTES, {}, texts).problems,
                  "a refusal of upload without its status: a body that is not an object"));

  RouteText parse{"Checks.", "", "", "The check.", "400 \"code is required\"; 422 a field error.", {"name", "warnings"}};
  // Members are compared as a set: the answer has them in another order than the text lists them.
  // The next three answers fail for having other names, for lacking `warnings`, and for the extra
  // `revision`.
  EXPECT_EQ(documented_answer_mismatch(parse, 200, parse_json(R"({"warnings": [], "name": "x"})")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json(R"({"ok": true, "errors": []})")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json(R"({"name": "x"})")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json(R"({"name": "x", "warnings": [], "revision": 1})")), "");
  // The 422 clause quotes no detail, so whatever the answer carries fits it, here even a list. A
  // 409 fails because no clause opens with that status.
  EXPECT_EQ(documented_answer_mismatch(parse, 422, parse_json(R"({"detail": []})")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 409, parse_json(R"({"detail": "x"})")), "");
  // A member marked "?" may be left out, but is no more than listed.
  parse.members = {"valid", "localSession?"};
  EXPECT_EQ(documented_answer_mismatch(parse, 200, parse_json(R"({"valid": true})")), "");
  EXPECT_EQ(documented_answer_mismatch(parse, 200, parse_json(R"({"valid": true, "localSession": {}})")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json(R"({"localSession": {}})")), "");
  // The list marker stands alone in `members` and means that the answer itself is a JSON list, so
  // an object holding a list does not agree.
  parse.members = {LIST_ANSWER};
  EXPECT_EQ(documented_answer_mismatch(parse, 200, parse_json("[]")), "");
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json(R"({"items": []})")), "");
  parse.members.clear();
  // With nothing listed there is nothing a JSON success could agree with, so even an empty object
  // is a mismatch.
  EXPECT_NE(documented_answer_mismatch(parse, 200, parse_json("{}")), "");
}

// Probes go through the last parameter and are numbered apart from the steps. Here they are
// checked before anything is sent, from the status each one expects.
TEST(ApiReference, ProbesAreRequestsOfTheirRoutesHeldToWhatTheirTextsSay) {
  auto texts = texts_for({"health", "upload"});
  // With no members listed the expected 200 of probe 2 has nothing to be held to, and with 400 as
  // the only refusal probe 3's 422 is unnamed while probe 4's 400 passes.
  texts["upload"].members.clear();
  texts["upload"].refusals = "400 \"No candles provided\"";
  const std::vector<Example> probes = {
      {"health", "GET", "/api/system/health", "", 200, "", "", Credential::None},
      {"upload", "POST", "/api/data/upload", "{}", 200, "", "", Credential::None},
      {"upload", "POST", "/api/data/upload", "{}", 422, "", "", Credential::None},
      {"upload", "POST", "/api/data/upload", "{}", 400, "", "", Credential::None},
      {"upload", "GET", "/api/data/upload", "", 400, "", "", Credential::None}};
  const Reference reference = write_reference(ROUTES, {}, texts, {}, {}, probes);
  // The space after the number keeps "probe 1" from also matching a problem of a probe numbered 10
  // or higher.
  EXPECT_FALSE(has(reference.problems, "probe 1 "));
  EXPECT_TRUE(has(reference.problems, "probe 2 (POST /api/data/upload): its route lists no answer members"));
  EXPECT_TRUE(has(reference.problems, "probe 3 (POST /api/data/upload): its route's refusals name no 422"));
  EXPECT_FALSE(has(reference.problems, "probe 4 "));
  EXPECT_TRUE(has(reference.problems, "probe 5 (GET /api/data/upload): not a request of POST /api/data/upload"));
  EXPECT_EQ(reference.text.find("probe"), std::string::npos);

  // A stream or a file is held to its media type, never to JSON members; a
  // WebSocket's upgrade is a GET of its path.
  http::RouteInfo socket = route({}, "/api/live/socket", "socket");
  socket.websocket = true;
  const std::vector<http::RouteInfo> routes = {ROUTES[0], ROUTES[1], socket};
  texts["socket"] = RouteText{"Streams.", "", "", "Messages.", "403 another origin"};
  // The last field is the media type of the expected answer. The upload route lists no members, so
  // an event stream agrees with it, while the health route lists `ok`, which a text/html answer
  // cannot hold.
  const std::vector<Example> more = {
      {"upload", "POST", "/api/data/upload", "{}", 200, "", "", Credential::None, {}, {}, {}, "text/event-stream"},
      {"health", "GET", "/api/system/health", "", 200, "", "", Credential::None, {}, {}, {}, "text/html"},
      {"socket", "GET", "/api/live/socket", "", 403, "", "", Credential::None},
      {"socket", "POST", "/api/live/socket", "", 403, "", "", Credential::None}};
  const Reference streams = write_reference(routes, {}, texts, {}, {}, more);
  EXPECT_FALSE(has(streams.problems, "probe 1 "));
  EXPECT_TRUE(has(streams.problems, "probe 2 (GET /api/system/health): a text/html answer of a route that lists JSON members"));
  EXPECT_FALSE(has(streams.problems, "probe 3 "));
  EXPECT_TRUE(has(streams.problems, "probe 4 (POST /api/live/socket): not a request of WS /api/live/socket"));
}

// Every route is sent to the real server by a worked step or a probe, and
// every route that lists its answer's members is answered with them at
// least once there, so no documented member list goes unchecked. The texts'
// names are the route table's (the reference is incomplete otherwise).
TEST(ApiReference, EveryRouteIsSentToTheServerAndEveryListedAnswerIsGiven) {
  std::set<std::string> sent;
  std::set<std::string> answered;
  // The loop goes over the addresses of the two tables, so neither list is copied to be read.
  for (const std::vector<Example>* table : {&worked_examples(), &answer_probes()}) {
    for (const Example& example : *table) {
      sent.insert(example.route);
      // A refusal, or an answer with a media type of its own, proves that the route was sent but
      // shows no JSON members, so it does not count as answered.
      if (example.status < 300 && example.media_type.empty()) answered.insert(example.route);
    }
  }
  for (const auto& [name, text] : route_texts()) {
    EXPECT_TRUE(sent.count(name) == 1) << name << " is sent by no worked step and no probe";
    // A route that lists no members passes here without a success; for the others one JSON success
    // in either table is enough.
    EXPECT_TRUE(text.members.empty() || answered.count(name) == 1)
        << name << " lists its answer's members, but no step or probe is answered with them";
  }
}

// The names come from what the text quotes: `candles` in backquotes, and `time` and `close` as
// keys of the shape beside it. A body the server carries out may use only those, at any depth
// shown here.
TEST(ApiReference, ABodyTheServerCarriesOutHoldsOnlyMembersItsRouteNames) {
  auto texts = texts_for({"health", "upload"});
  texts["upload"].body = "`candles` are rows `{\"time\", \"close\"}`.";
  const Example named{"upload", "POST", "/api/data/upload", R"({"candles": [{"time": 1, "close": 2}]})", 200, "", "",
                      Credential::None};
  EXPECT_TRUE(write_reference(ROUTES, {}, texts, {named}).problems.empty());
  // A nested member named nowhere, in a step or in a probe; a refused body is not held.
  const Example unnamed{"upload", "POST", "/api/data/upload", R"({"candles": [{"time": 1, "volume": 2}]})", 200, "", "",
                        Credential::None};
  EXPECT_TRUE(has(write_reference(ROUTES, {}, texts, {unnamed}).problems,
                  "example 1 (POST /api/data/upload): its body's `volume` is named nowhere in its route's text"));
  EXPECT_TRUE(has(write_reference(ROUTES, {}, texts, {}, {}, {unnamed}).problems, "probe 1 (POST /api/data/upload)"));
  // The 422 has to be named in the refusals as well. Otherwise the probe would be reported for its
  // status, and the empty list below would not show that its body was let through.
  Example refused = unnamed;
  refused.status = 422;
  texts["upload"].refusals = "422 a field error";
  EXPECT_TRUE(write_reference(ROUTES, {}, texts, {}, {}, {refused}).problems.empty());
}

TEST(ApiReference, RefusalClausesGiveTheirDetailsTheirMarksAndTheStatesTheyName) {
  // One text with six clauses, each showing another way to quote a detail or to leave it open. The
  // size is asserted as fatal because the lines below index up to 5.
  const std::vector<ListedRefusal> listed = listed_refusals(
      "400 \"Days must be <= N\" for more days (needs a `maxDownloadDays` setting below 365); 409 \"A\" or \"B\"; "
      "409 an unknown or decided request; 400 a config error (\"Invalid fields: ...\"); 409 \"Connect\" and other "
      "chat refusals; 409 `{\"detail\": \"Denied\"}` for another owner");
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].details, (std::vector<std::string>{"Days must be <= N"}));
  // What a clause needs is the text inside the mark without the word "needs" and the parentheses;
  // backquotes within it are kept.
  EXPECT_EQ(listed[0].needs, "a `maxDownloadDays` setting below 365");
  EXPECT_EQ(listed[1].details, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(listed[1].any_detail);
  EXPECT_TRUE(listed[1].needs.empty());
  // The word "decided" marks the clause as one met by sending a request again. It quotes nothing,
  // so it also stands for any detail of its status.
  EXPECT_TRUE(listed[2].repeated);
  EXPECT_TRUE(listed[2].any_detail);
  EXPECT_TRUE(listed[3].details.empty()) << "a detail in parentheses is an example, not the clause's own";
  // This clause does quote "Connect", but "and other" opens it to any detail, so a 409 with
  // another text agrees too.
  EXPECT_TRUE(listed[4].any_detail);
  EXPECT_TRUE(listed[5].details.empty()) << "a shape in backquotes quotes no detail";

  // "N" and "NAME" need at least one character, so a detail that ends after "<= " does not fit,
  // while "..." also fits an empty rest. "N" counts only as a word of its own, not as the first
  // letter of "Not", and it may stand for text such as "unknown". The rest must agree to the last
  // character.
  struct Case {
    const char* quoted;
    const char* detail;
    bool fits;
  } cases[] = {
      {"Days must be <= N", "Days must be <= 365", true},
      {"Days must be <= N", "Days must be <= ", false},
      {"Public feed unavailable: ...", "Public feed unavailable: ", true},
      {"Unknown field: NAME", "Unknown field: colour", true},
      {"Invalid download ID", "Invalid download ID.", false},
      {"Not Found", "Not Found", true},
      {"Session (code N).", "Session (code unknown).", true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail_fits(c.quoted, c.detail), c.fits) << c.quoted << " / " << c.detail;
}

// One clause that quotes no detail opens its whole status. Both 404 clauses quote theirs, so a
// third 404 text is unlisted, while the 409 accepts any. The same "Invalid ID" under 400 fails
// earlier, on the status.
TEST(ApiReference, ARefusalWithADetailNoClauseOfItsStatusQuotesIsUnlisted) {
  RouteText text{"Controls.", "", "", "The record.", "404 \"Unknown action\"; 404 \"Not found\"; 409 a conflict"};
  EXPECT_EQ(documented_answer_mismatch(text, 404, parse_json(R"({"detail": "Not found"})")), "");
  EXPECT_NE(documented_answer_mismatch(text, 404, parse_json(R"({"detail": "Invalid ID"})")), "");
  EXPECT_EQ(documented_answer_mismatch(text, 409, parse_json(R"({"detail": "anything"})")), "");
  EXPECT_NE(documented_answer_mismatch(text, 400, parse_json(R"({"detail": "Invalid ID"})")), "");
}

TEST(ApiReference, NamedMembersAreNamesAndShapeKeysNotValuesOrMarkedSentences) {
  // Repeated names are kept, so `id` and `status` come twice. The quoted value, `true` and the
  // route path are skipped, `receipt` goes with its marked sentence, and `a[]b` is no member path
  // although `data[].file` is.
  EXPECT_EQ(named_members("The job's view (`id`, `status`); `id` names it in `GET /api/x/{id}`. `status` is `\"done\"` "
                          "or `true`; `{\"valid\": true, \"localSession\": {\"token\"}}`, `result.file`. With a provider, "
                          "`receipt` (needs a connected provider). `data[].file`, `a[]b`."),
            (std::vector<std::string>{"id", "status", "id", "status", "valid", "localSession", "localSession.token",
                                      "result.file", "data[].file"}));
  // A shape's keys are paths from its top, through lists.
  EXPECT_EQ(named_members("`{\"data\": [{\"file\", \"count\"}], \"more\": false, \"last\": {\"at\": 1}}`"),
            (std::vector<std::string>{"data", "data.file", "data.count", "more", "last", "last.at"}));
}

// A plain table of wrong-state targets: one per parameter changed to a value
// of the same shape and one malformed, the query kept; a rest-of-path
// parameter is only changed.
TEST(ApiReference, WrongStateTargetsChangeOneParameterEach) {
  using Targets = std::vector<std::pair<WrongState, std::string>>;
  // Turns the results into pairs, which compare with == and so allow a whole list, order included,
  // to be checked at once.
  const auto targets = [](const std::string& pattern, const std::string& target) {
    Targets out;
    for (const WrongStateTarget& wrong : wrong_state_targets(pattern, target)) out.emplace_back(wrong.kind, wrong.target);
    return out;
  };
  // The last hexadecimal digit moves on within its own kind: f wraps to a, so 00ff becomes 00fa,
  // and in the next case 9 wraps to 0, so a9 becomes a0.
  EXPECT_EQ(targets("/api/jobs/{id}", "/api/jobs/00ff?x=1"),
            (Targets{{WrongState::Unknown, "/api/jobs/00fa?x=1"}, {WrongState::Malformed, "/api/jobs/not-an-id?x=1"}}));
  // With two parameters the targets come parameter by parameter, and the other one keeps its
  // value. The letters a to f count as digits in plain words too, so "pause" becomes "pausf".
  EXPECT_EQ(targets("/api/d/{key}/{action}", "/api/d/a9/pause"),
            (Targets{{WrongState::Unknown, "/api/d/a0/pause"},
                     {WrongState::Malformed, "/api/d/not-an-id/pause"},
                     {WrongState::Unknown, "/api/d/a9/pausf"},
                     {WrongState::Malformed, "/api/d/a9/not-an-id"}}));
  // The last such digit need not be the last character: ".json" holds none, so the 1 before it
  // becomes 2. In "app.js" below, the only one is the leading a.
  EXPECT_EQ(targets("/api/results/{file}", "/api/results/single_1.json"),
            (Targets{{WrongState::Unknown, "/api/results/single_2.json"}, {WrongState::Malformed, "/api/results/not-an-id"}}));
  EXPECT_EQ(targets("/static/{path:path}", "/static/app.js"), (Targets{{WrongState::Unknown, "/static/bpp.js"}}));
  EXPECT_TRUE(targets("/api/jobs", "/api/jobs").empty());
}

// What the test saw, against what the texts claim.
TEST(ApiReference, ClaimsNoAnswerShowedAreNamed) {
  std::map<std::string, RouteText> texts;
  texts["decide"] = RouteText{"Decides.", "", "", "The record (`id`, `status`); approved, with `result` (needs an outside program).",
                              "409 \"Permission unavailable\"; 409 an unknown or decided request; 400 \"Days must be <= N\" "
                              "(needs a setting below 365); 422 a field error",
                              {"id", "status", "result?"}};
  const std::vector<Observed> all = {
      {"decide", 200, "", parse_json(R"({"id": "p1", "status": "denied"})")},
      {"decide", 409, "Permission unavailable", Json()},
      {"decide", 409, "Permission unavailable", Json(), WrongState::Repeated},
      {"decide", 422, "", Json()},
  };
  EXPECT_TRUE(unshown_claims(texts, all).empty()) << unshown_claims(texts, all).front();

  // A decided request answers 200 again: the clause naming it is not shown.
  std::vector<Observed> repeated_200 = all;
  // The quoted "Permission unavailable" is still shown by the second observation, so only the
  // clause about a decided request loses its proof. An ordinary 409 does not stand in for one that
  // came from a repeated request.
  repeated_200[2] = {"decide", 200, "", parse_json(R"({"id": "p1", "status": "denied"})"), WrongState::Repeated};
  EXPECT_TRUE(has(unshown_claims(texts, repeated_200), "decide: no request sent again is refused 409"));
  // A member named and never answered; a quoted detail never given; a status never given.
  texts["decide"].answer = "The record (`identity`, `status`).";
  texts["decide"].members = {"id", "status"};
  EXPECT_TRUE(has(unshown_claims(texts, all), "decide: its answer names `identity`"));
  // A name is held at its place: a plain one at the top, a path along it.
  texts["decide"].answer = "The record (`id`, `status`, `payload`, `result.file`).";
  std::vector<Observed> deep = all;
  // `payload` exists here only inside `result`, which does not satisfy a plain name, while the
  // path `result.file` is followed into the object and found.
  deep[0].answer = parse_json(R"({"id": "p1", "status": "denied", "result": {"file": "f", "payload": {}}})");
  EXPECT_TRUE(has(unshown_claims(texts, deep), "decide: its answer names `payload`"));
  EXPECT_FALSE(has(unshown_claims(texts, deep), "`result.file`"));
  texts["decide"].answer = "The record (`identity`, `status`).";
  // A listed member is a member of the answer itself, not of one nested in it.
  texts["decide"].members = {"id", "status", "payload?"};
  std::vector<Observed> nested = all;
  nested[0].answer = parse_json(R"({"id": "p1", "status": "denied", "result": {"payload": {}}})");
  EXPECT_TRUE(has(unshown_claims(texts, nested), "decide: it lists the member `payload`"));
  texts["decide"].members = {"id", "status"};
  std::vector<Observed> other_detail = all;
  // Both 409 answers must change, because one with the quoted detail would be enough to show the
  // clause. The status alone does not show a clause that quotes its detail.
  other_detail[1].detail = other_detail[2].detail = "Permission expired";
  EXPECT_TRUE(has(unshown_claims(texts, other_detail), "refused 409 \"Permission unavailable\""));
  // Leaves out the last observation, the only 422. That clause quotes nothing, so the claim names
  // it by its whole text.
  std::vector<Observed> no_422(all.begin(), all.end() - 1);
  EXPECT_TRUE(has(unshown_claims(texts, no_422), "refused 422 as its refusals list (422 a field error)"));
}

}  // namespace
}  // namespace vexlo::api_reference
