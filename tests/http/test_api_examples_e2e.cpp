// docs/api.md's worked examples, step by step in the order of the file,
// against one `vexlo --headless` with the Secret Service of a private session
// bus, signed in through the README's member stand-in as the first step
// shows: each answer has the status and the values the reference writes, and
// the members or refusal status its route's text documents.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/json.h"
#include "examples.h"
#include "headless_server.h"
#include "reference.h"
#include "served_routes.h"
#include "texts.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using api_reference::Credential;
using api_reference::Example;

constexpr const char* EXAMPLES_MEMBER_TOKEN = "member-token-of-the-api-examples-0123456789";
constexpr std::string_view EXAMPLES_ELLIPSIS = "\xE2\x80\xA6";

bool member_varies(const std::vector<std::string>& vary, const std::string& path) {
  return std::find(vary.begin(), vary.end(), path) != vary.end();
}

// Whether a text fits one shown, where "…" stands for any run of characters.
bool text_fits(const std::string& want, const std::string& got) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = want.find(EXAMPLES_ELLIPSIS, from);
    parts.push_back(want.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + EXAMPLES_ELLIPSIS.size();
  }
  if (parts.size() == 1) return got == want;
  bool fits = got.starts_with(parts.front());
  std::size_t cursor = parts.front().size();
  for (std::size_t i = 1; fits && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::size_t at = last ? (got.size() >= parts[i].size() ? got.size() - parts[i].size() : std::string::npos)
                                : got.find(parts[i], cursor);
    fits = at != std::string::npos && at >= cursor && got.compare(at, parts[i].size(), parts[i]) == 0;
    cursor = at + parts[i].size();
  }
  return fits;
}

// Where an answer differs from the one shown; empty when it agrees. Shown
// members and the list entries shown are compared by value, but for the
// members named in `vary` ("a.b", "list[].c"), which keep only their kind;
// list entries past those shown by the shape of the first.
std::string answer_mismatch(const Json& shown, const Json& actual, const std::vector<std::string>& vary,
                            const std::string& where, const std::string& path = "", bool by_value = true) {
  const std::string answered = actual.dump().substr(0, 400);
  if (shown.is_object()) {
    if (!actual.is_object()) return where + ": an object shown, " + answered + " answered";
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (!actual.contains(it.key())) return where + ": no member " + it.key() + " in " + answered;
      std::string inner = answer_mismatch(it.value(), actual.at(it.key()), vary, where + "." + it.key(),
                                          path.empty() ? it.key() : path + "." + it.key(), by_value);
      if (!inner.empty()) return inner;
    }
    return {};
  }
  if (shown.is_array()) {
    if (!actual.is_array()) return where + ": a list shown, " + answered + " answered";
    if (shown.empty()) return {};
    if (by_value && actual.size() < shown.size()) {
      return where + ": " + std::to_string(shown.size()) + " entries shown, " + answered + " answered";
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
      const bool shown_entry = by_value && i < shown.size();
      std::string inner = answer_mismatch(shown_entry ? shown[i] : shown[0], actual[i], vary,
                                          where + "[" + std::to_string(i) + "]", path + "[]", shown_entry);
      if (!inner.empty()) return inner;
    }
    return {};
  }
  if (shown.is_string()) {
    if (!actual.is_string()) return where + ": a text shown, " + answered + " answered";
    if (member_varies(vary, path) || text_fits(shown.get<std::string>(), actual.get<std::string>())) return {};
    return where + ": " + shown.dump() + " shown, " + actual.dump() + " answered";
  }
  if (shown.is_number()) {
    if (!actual.is_number()) return where + ": a number shown, " + answered + " answered";
    if (!by_value || member_varies(vary, path) || shown.get<double>() == actual.get<double>()) return {};
    return where + ": " + shown.dump() + " shown, " + actual.dump() + " answered";
  }
  if (member_varies(vary, path) && shown.type() == actual.type()) return {};
  return shown == actual ? std::string() : where + ": " + shown.dump() + " shown, " + answered + " answered";
}

TEST(ApiExamplesShape, TheRuleOfTheShownAnswers) {
  struct Case {
    const char* shown;
    const char* actual;
    std::vector<std::string> vary;
    bool fits;
  } cases[] = {
      {R"({"a": 1})", R"({"a": 1.0, "b": "more members may come"})", {}, true},
      {R"({"a": 1})", R"({"a": 2.5})", {}, false},
      {R"({"a": 1})", R"({"a": 2.5})", {"a"}, true},
      {R"({"a": {"b": 0.36}})", R"({"a": {"b": 0.0065}})", {}, false},
      {R"({"a": {"b": 0.36}})", R"({"a": {"b": 0.0065}})", {"b"}, false},
      {R"({"a": {"b": 0.36}})", R"({"a": {"b": 0.0065}})", {"a.b"}, true},
      {R"({"a": 1})", R"({"b": 1})", {}, false},
      {R"({"a": 1})", R"({"a": "1"})", {"a"}, false},
      {R"({"t": "vexlo-local-…"})", R"({"t": "vexlo-local-abc"})", {}, true},
      {R"({"t": "single_….json"})", R"({"t": "single_1a.json"})", {}, true},
      {R"({"t": "single_….json"})", R"({"t": "single_1a.parquet"})", {}, false},
      {R"({"t": "…"})", R"({"t": ""})", {}, true},
      {R"({"status": "denied"})", R"({"status": "declined"})", {}, false},
      // The entries shown are the first ones, by value; the rest have the first's shape.
      {R"([{"x": 1}])", R"([{"x": 1}, {"x": 7}])", {}, true},
      {R"([{"x": 1}])", R"([{"x": 2}, {"x": 1}])", {}, false},
      {R"([{"x": 1}])", R"([{"x": 1}, {"y": 2}])", {}, false},
      {R"([{"x": 1}, {"x": 2}])", R"([{"x": 1}])", {}, false},
      {R"({"l": [{"x": 1}]})", R"({"l": [{"x": 5}]})", {"l[].x"}, true},
      {R"([])", R"([{"y": 2}])", {}, true},
      {R"({"more": false})", R"({"more": true})", {}, false},
      {R"({"v": null})", R"({"v": 0})", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_mismatch(parse_json(c.shown), parse_json(c.actual), c.vary, "answer").empty(), c.fits)
        << c.shown << " against " << c.actual;
  }
}

// The values earlier steps took, put into a path.
std::string filled_target(std::string target, const std::map<std::string, Json>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    for (std::size_t at = target.find(mark); at != std::string::npos; at = target.find(mark, at + text.size())) {
      target.replace(at, mark.size(), text);
    }
  }
  return target;
}

// ... and into a body: a text that is exactly "{name}" becomes the value.
Json filled_body(const Json& body, const std::map<std::string, Json>& values) {
  if (body.is_string()) {
    const std::string text = body.get<std::string>();
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
      const auto found = values.find(text.substr(1, text.size() - 2));
      if (found != values.end()) return found->second;
    }
    return body;
  }
  Json out = body;
  if (body.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) it.value() = filled_body(it.value(), values);
  } else if (body.is_array()) {
    for (Json& item : out) item = filled_body(item, values);
  }
  return out;
}

// The README's member stand-in, which enrols any token, in the background
// until the end of the test; its two settings for the server.
class MemberStandIn {
 public:
  explicit MemberStandIn(const fs::path& folder) : folder_(folder) {
    const fs::path script = fs::path(VEXLO_WEB_DIR).parent_path() / "tests" / "readme" / "member_stand_in.py";
    const std::string command = "python3 '" + script.string() + "' --dir '" + folder.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    char buffer[512];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    ::pclose(out);
    for (const char* name : {"VEXLO_API_BASE_URL", "SSL_CERT_FILE"}) {
      const std::string mark = std::string("export ") + name + "=";
      const std::size_t at = text.find(mark);
      if (at == std::string::npos) continue;
      const std::size_t from = at + mark.size();
      settings_[name] = text.substr(from, text.find('\n', from) - from);
    }
  }
  ~MemberStandIn() {
    const std::string pid = read_text(folder_ / "pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  }
  MemberStandIn(const MemberStandIn&) = delete;
  MemberStandIn& operator=(const MemberStandIn&) = delete;
  const std::map<std::string, std::string>& settings() const { return settings_; }

 private:
  fs::path folder_;
  std::map<std::string, std::string> settings_;
};

// `vexlo --headless` on the data root, inside a private session bus whose
// keyring the test's password unlocks, all in one process group: stopping the
// server signals the group, so the bus and the keyring daemon end with it. The
// keyring binds its control socket in `runtime`, which is short (sun_path).
HeadlessServer keyring_server(const fs::path& scratch, const fs::path& runtime, const fs::path& root,
                              std::map<std::string, std::string> settings) {
  for (const char* sub : {"home", "data", "config", "tmp"}) {
    fs::create_directories(scratch / sub);
    fs::permissions(scratch / sub, fs::perms::owner_all, fs::perm_options::replace);
  }
  settings.insert({{"HOME", (scratch / "home").string()},
                   {"XDG_DATA_HOME", (scratch / "data").string()},
                   {"XDG_CONFIG_HOME", (scratch / "config").string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"TMPDIR", (scratch / "tmp").string()}});
  const std::string command = std::string("printf %s api-examples-keyring | gnome-keyring-daemon --unlock "
                                          "--components=secrets >/dev/null && exec '") +
                              VEXLO_EXECUTABLE + "' --headless --data-root '" + root.string() + "'";
  return HeadlessServer({"/usr/bin/dbus-run-session", "--", "sh", "-c", command}, scratch / "server.out", settings,
                        ProcessGroup::Own);
}

#ifdef VEXLO_EXECUTABLE
// Every worked step in the order of the file, each answer against the one
// shown and against its route's documented members or refusals; then the
// probes, each against its route's documentation alone. Beside them, the
// wrong-state requests a client meets: after the first request of a route
// with path parameters, each parameter changed to a value no item has and to
// a malformed one; after a request that changed an item, the same again.
// Their answers too must be documented; and at the end every member an
// answer names and every refusal a text lists must have been shown.
TEST(ApiExamples, EveryWorkedExampleAnswersAsShown) {
  // Declared first, so that it goes once the server and its keyring have ended.
  const TempDir runtime = ::vexlo::testing::short_temp_folder("vexlo-keyring");
  TempDir scratch;
  const fs::path root = scratch.path() / "profile";
  const MemberStandIn members(scratch.path() / "members");
  ASSERT_EQ(members.settings().size(), 2u) << "the member stand-in printed no settings";
  HeadlessServer server = keyring_server(scratch.path(), runtime.path(), root, members.settings());
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output();
  TestClient client(static_cast<std::uint16_t>(*port));
  const std::map<std::string, api_reference::RouteText>& texts = api_reference::route_texts();
  std::map<std::string, std::string> patterns;
  for (const RouteInfo& route : api_reference::served_routes()) {
    if (!route.websocket) patterns[route.name] = route.pattern;
  }

  std::map<std::string, Json> values = {{api_reference::MEMBER_TOKEN_VALUE, EXAMPLES_MEMBER_TOKEN}};
  std::vector<api_reference::Observed> observed;
  std::set<std::string> varied;

  // An answer and its JSON, when it is JSON.
  struct Sent {
    ClientResponse answer;
    std::optional<Json> json;
  };
  // Sends one request; records and holds its answer to the route's text.
  const auto send = [&](const Example& example, const std::string& target, const std::optional<std::string>& body,
                        api_reference::WrongState kind, const std::string& step) -> std::optional<Sent> {
    HeaderList headers;
    if (example.credential == Credential::Ticket) headers = bearer(values.at("ticket").get<std::string>());
    if (example.credential == Credential::Capability) {
      headers.emplace_back("X-Vexlo-Agent-Capability", values.at("capability").get<std::string>());
    }
    for (const auto& [name, value] : example.headers) headers.emplace_back(name, filled_target(value, values));
    if (body) headers.emplace_back("Content-Type", "application/json");
    ClientResponse answer;
    try {
      answer = client.send(example.method, target, headers, body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << step << ": " << e.what();
      return std::nullopt;
    }
    std::optional<Json> json;
    try {
      json = parse_json(answer.body);
    } catch (const std::exception&) {
    }
    const Json got = json.value_or(Json());
    const std::string type = answer.header("content-type").value_or("");
    const bool media = answer.status < 300 && !type.starts_with("application/json");
    Json shown = answer.status < 300 ? got : Json();
    if (media && type.starts_with("text/event-stream")) {
      // A stream's members are its events'.
      shown = Json::array();
      std::istringstream lines(answer.body);
      for (std::string line; std::getline(lines, line);) {
        try {
          if (line.starts_with("data: ")) shown.push_back(parse_json(line.substr(6)));
        } catch (const std::exception&) {
        }
      }
    }
    observed.push_back({example.route, answer.status, answer.detail(), shown, kind});
    const auto text = texts.find(example.route);
    if (text == texts.end()) {
      ADD_FAILURE() << step << ": the reference has no text for " << example.route;
    } else if (!media && (json || answer.status >= 300)) {
      const std::string differs = api_reference::documented_answer_mismatch(text->second, answer.status, got);
      EXPECT_TRUE(differs.empty()) << step << " (" << example.route << "): " << differs << "; "
                                   << answer.body.substr(0, 600);
    } else if (!media) {
      ADD_FAILURE() << step << ": the answer is not JSON: " << answer.body.substr(0, 400);
    }
    return Sent{std::move(answer), std::move(json)};
  };

  const auto vary = [&](const Example& example, const std::string& target, const std::optional<std::string>& body,
                        const std::string& step) {
    for (const api_reference::WrongStateTarget& wrong :
         api_reference::wrong_state_targets(patterns.at(example.route), target)) {
      (void)send(example, wrong.target, body, wrong.kind, step + ", sent as " + wrong.target);
    }
  };
  struct Unvaried {
    Example example;
    std::string target;
    std::optional<std::string> body;
    std::string step;
    int status;
  };
  std::map<std::string, Unvaried> unvaried;

  const auto run = [&](const Example& example, const std::string& step) {
    // A step whose values an earlier failure left out cannot run.
    bool runnable = true;
    for (const std::string& name : api_reference::needed_values(example)) {
      if (values.count(name) == 0) {
        ADD_FAILURE() << step << ": no {" << name << "} from an earlier step";
        runnable = false;
      }
    }
    if (!runnable) return;
    std::optional<std::string> body;
    if (!example.body.empty()) body = filled_body(parse_json(example.body), values).dump();
    const std::string target = filled_target(example.target, values);
    const std::optional<Sent> sent = send(example, target, body, api_reference::WrongState::None, step);
    if (!sent) return;
    const ClientResponse* answer = &sent->answer;
    EXPECT_EQ(answer->status, example.status) << step << ": " << answer->body.substr(0, 2000);

    const auto pattern = patterns.find(example.route);
    const bool parameters = pattern != patterns.end() && pattern->second.find('{') != std::string::npos;
    // Varied beside an item the route carried out, so that only the changed
    // parameter is wrong; a route that carries out nothing here is varied at
    // the end, from its first request whose body its model took.
    if (parameters && answer->status < 300 && varied.insert(example.route).second) {
      vary(example, target, body, step);
    } else if (parameters) {
      const auto first = unvaried.find(example.route);
      if (first == unvaried.end() || (first->second.status == 422 && answer->status != 422)) {
        unvaried.insert_or_assign(example.route, Unvaried{example, target, body, step, answer->status});
      }
    }
    if (answer->status < 300 && example.method != "GET" && (parameters || example.method == "DELETE")) {
      (void)send(example, target, body, api_reference::WrongState::Repeated, step + ", sent again");
    }

    if (answer->status != example.status) {
      if (answer->status >= 500) {
        ADD_FAILURE() << "the server's output:\n" << server.output() << "\ndesktop.log:\n" << read_text(root / "desktop.log");
      }
      return;
    }
    if (!example.media_type.empty() && answer->status < 300) {
      // A stream or a file: held to its media type, and a stream to its events.
      const std::string type = answer->header("content-type").value_or("");
      EXPECT_TRUE(type.starts_with(example.media_type)) << step << ": answered as " << type;
      EXPECT_FALSE(answer->body.empty()) << step << ": an empty answer";
      if (example.media_type == "text/event-stream") {
        // Read to its end: the last event ends the job's stream.
        const std::size_t last = answer->body.rfind("data: ");
        std::string event;
        try {
          if (last != std::string::npos) event = parse_json(answer->body.substr(last + 6)).value("type", "");
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(event == "done" || event == "error") << step << ": the stream ends without a done or error event: "
                                                         << answer->body.substr(0, 400);
      }
      return;
    }
    if (!sent->json) return;  // named where it was sent
    const Json& got = *sent->json;
    if (!example.answer.empty()) {
      const std::string mismatch = answer_mismatch(parse_json(example.answer), got, example.vary, "answer");
      EXPECT_TRUE(mismatch.empty()) << step << ": " << mismatch;
    }
    for (const api_reference::Taken& taken : example.taken) {
      const Json::json_pointer pointer(taken.pointer);
      if (got.contains(pointer)) {
        values[taken.name] = got.at(pointer);
      } else {
        ADD_FAILURE() << step << ": no " << taken.pointer << " to take as {" << taken.name << "}";
      }
    }
  };

  const std::vector<Example>& examples = api_reference::worked_examples();
  ASSERT_FALSE(examples.empty());
  for (std::size_t i = 0; i < examples.size(); ++i) {
    run(examples[i], "step " + std::to_string(i + 1) + ", " + examples[i].method + " " + examples[i].target);
  }
  const std::vector<Example>& probes = api_reference::answer_probes();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    run(probes[i], "probe " + std::to_string(i + 1) + ", " + probes[i].method + " " + probes[i].target);
  }
  for (const auto& [route, first] : unvaried) {
    if (varied.count(route) == 0) vary(first.example, first.target, first.body, first.step);
  }
  for (const std::string& problem : api_reference::unshown_claims(texts, observed)) ADD_FAILURE() << problem;
}
#endif

}  // namespace
}  // namespace vexlo::http::testing
