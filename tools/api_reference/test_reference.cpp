// The reference writer over small route tables and models of the tests' own:
// what makes the text incomplete, what the check reports, and the field
// tables the two kinds of request model give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/request_model.h"
#include "reference.h"
#include "research/records.h"

namespace vexlo::api_reference {
namespace {

http::RouteInfo route(std::vector<std::string> methods, std::string pattern, std::string name) {
  http::RouteInfo info;
  info.methods = std::move(methods);
  info.pattern = std::move(pattern);
  info.name = std::move(name);
  return info;
}

const std::vector<http::RouteInfo> ROUTES = {route({"GET"}, "/api/system/health", "health"),
                                             route({"POST"}, "/api/data/upload", "upload")};

std::map<std::string, RouteText> texts_for(const std::vector<std::string>& names) {
  std::map<std::string, RouteText> texts;
  for (const std::string& name : names) texts[name] = RouteText{"Does " + name + ".", "", "", "{}", ""};
  return texts;
}

bool has(const std::vector<std::string>& problems, const std::string& part) {
  for (const std::string& problem : problems) {
    if (problem.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ApiReference, EveryRouteNeedsItsTextAndEveryTextItsRoute) {
  const Reference complete = write_reference(ROUTES, {}, texts_for({"health", "upload"}));
  EXPECT_TRUE(complete.problems.empty());
  EXPECT_NE(complete.text.find("### `POST /api/data/upload`\n\nDoes upload."), std::string::npos) << complete.text;

  const Reference lacking = write_reference(ROUTES, {}, texts_for({"health"}));
  EXPECT_TRUE(has(lacking.problems, "no description for POST /api/data/upload (upload)"));

  const Reference stale = write_reference(ROUTES, {}, texts_for({"health", "upload", "gone"}));
  EXPECT_TRUE(has(stale.problems, "description of no registered route: gone"));

  const foundation::ModelSpec model{"Orphan", {}, foundation::ExtraKeys::Refuse, {}, {}};
  const Reference orphan =
      write_reference(ROUTES, {{"gone", http::RouteModel{"gone", &model, nullptr}}}, texts_for({"health", "upload"}));
  EXPECT_TRUE(has(orphan.problems, "request model of no registered route: gone"));
}

TEST(ApiReference, TheCheckNamesAMissingRouteAndTheFirstDifferingLine) {
  const Reference reference = write_reference(ROUTES, {}, texts_for({"health", "upload"}));
  EXPECT_TRUE(check_reference(reference.text, reference, ROUTES).empty());

  std::string without = reference.text;
  const std::size_t from = without.find("### `POST /api/data/upload`");
  ASSERT_NE(from, std::string::npos);
  without.erase(from, without.find("\n\n", from) + 2 - from);
  const std::vector<std::string> missing = check_reference(without, reference, ROUTES);
  EXPECT_TRUE(has(missing, "route missing from the text: POST /api/data/upload"));
  EXPECT_TRUE(has(missing, "differs"));

  std::string edited = reference.text;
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
  const auto texts = texts_for({"upload", "result"});
  const Example upload{"upload", "POST", "/api/data/upload", R"({"candles": []})", 200, R"({"ok": true})", "",
                       Credential::Ticket, {{"file", "/result/file"}}};
  const Example read{"result", "GET", "/api/results/{file}?x=1", "", 200, "{}", "", Credential::Ticket};
  // The ticket comes from a sign-in step these routes lack.
  const Reference unsigned_in = write_reference(routes, {}, texts, {upload, read});
  EXPECT_TRUE(has(unsigned_in.problems, "example 1 (POST /api/data/upload): {ticket} is not taken before"));

  Example signed_upload = upload;
  signed_upload.credential = Credential::None;
  Example signed_read = read;
  signed_read.credential = Credential::None;
  const Reference fine = write_reference(routes, {}, texts, {signed_upload, signed_read});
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
  EXPECT_TRUE(has(wrong.problems, "example 5 (GET /api/results/a/b): not a request of GET /api/results/{filename}"));
  EXPECT_TRUE(has(wrong.problems, "example 6 (POST /api/data/upload): not JSON"));
  // A body's placeholder sits inside its object's braces.
  EXPECT_TRUE(has(wrong.problems, "example 7 (POST /api/data/upload): {rows} is not taken before"));
}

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
  http::RouteInfo socket = route({}, "/api/live/socket", "h");
  socket.websocket = true;
  EXPECT_EQ(route_access(socket), Access::TokenInMessage);
  EXPECT_EQ(route_key(socket), "WS /api/live/socket");
  EXPECT_EQ(route_key(route({"GET", "POST"}, "/api/auth/native-session", "c")), "GET POST /api/auth/native-session");
}

TEST(ApiReference, ValidatorModelsGiveKindsDefaultsAndBounds) {
  using namespace foundation;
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
  EXPECT_NE(text.find("| `days` | integer | default `30` | numeric text accepted; >= 1; <= 365 |"), std::string::npos)
      << text;
  EXPECT_NE(text.find("| `fee` | number or null | default `null` | a JSON number only; > 0; < 1 |"), std::string::npos)
      << text;
  EXPECT_NE(text.find("| `candles` | list of object | required | at most 600000 entries |"), std::string::npos) << text;
  EXPECT_NE(text.find("| `clock` | object `Inner` | optional (its own defaults) |"), std::string::npos) << text;
  EXPECT_NE(text.find("Model `Inner` (undeclared keys refused)"), std::string::npos) << text;
  EXPECT_NE(text.find("| `unit` | text | default `\"ms\"` | one of `\"ms\"`, `\"s\"` |"), std::string::npos) << text;
}

TEST(ApiReference, StrictRecordsGiveLengthsPatternsAndNestedRecords) {
  using namespace research;
  static const Strict part{"Part", {text("name").length(1, 160).require()}};
  static const Strict whole{
      "Whole",
      {integer("expectedRevision").require().range(1, NO_UPPER_BOUND),
       text("digest").pattern("^[a-f0-9]{64}$|^$").or_null().with_default(nullptr),
       list("attachments").of(Kind::Text).at_most(4), record("part", part).require()}};
  const std::string text = model_tables(http::RouteModel{"r", nullptr, &whole});
  EXPECT_NE(text.find("| `expectedRevision` | integer | required | >= 1; <= 9223372036854775807 |"),
            std::string::npos)
      << text;
  // A pipe inside a pattern does not end the table cell.
  EXPECT_NE(text.find("| `digest` | text or null | default `null` | matches `^[a-f0-9]{64}$\\|^$` |"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("| `attachments` | list of text | default `[]` | at most 4 items |"), std::string::npos) << text;
  EXPECT_NE(text.find("| `part` | object `Part` | required |"), std::string::npos) << text;
  EXPECT_NE(text.find("Model `Part`:\n\n| Field"), std::string::npos) << text;
  EXPECT_NE(text.find("| `name` | text | required | 1 to 160 characters |"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexlo::api_reference
