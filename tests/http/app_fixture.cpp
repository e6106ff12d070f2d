#include "app_fixture.h"
#include "common/json_truth.h"

#include <chrono>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "common/errors.h"
#include "foundation/machine_profile.h"
#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "http/auth_layer.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/routes/run_routes.h"

namespace vexlo::http::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

foundation::RuntimeSettings server_settings(const fs::path& root) {
  foundation::RuntimeSettings s;
  s.schema_version = "1";
  s.app_version = "1.4.3";
  s.data_dir = root / "data";
  s.results_dir = root / "results";
  s.state_dir = root / "state";
  s.max_job_threads = 2;
  s.max_pending_jobs = 4;
  s.job_retention_records = 200;
  s.bind_host = "127.0.0.1";
  return s;
}

void use_start_settings(ApplicationParts& parts) {
  foundation::RuntimeSettings settings =
      foundation::settings_from([](const std::string&) { return std::nullopt; }, foundation::detect_machine_profile());
  settings.data_dir = parts.settings->data_dir;
  settings.results_dir = parts.settings->results_dir;
  settings.state_dir = parts.settings->state_dir;
  settings.schema_version = parts.settings->schema_version;
  settings.app_version = parts.settings->app_version;
  settings.bind_host = parts.settings->bind_host;
  settings.max_job_threads = 2;
  settings.max_pending_jobs = 4;
  parts.settings = settings;
  parts.routes[RouteGroup::SweepsAndJobs] = {add_sweep_and_job_routes};
}

void CallLog::add(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

bool CallLog::contains(const std::string& call) const {
  const auto all = calls();
  return std::find(all.begin(), all.end(), call) != all.end();
}

bool FakeNodeLink::is_authorized_token(std::string_view token) {
  const auto first = token.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  if (!json_truthy(state_db_->get_meta(std::string(LINK_META_KEY)))) return false;
  const Json digest = state_db_->get_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY));
  if (!digest.is_string()) return false;
  return auth::token_digest_matches(token, digest.get<std::string>());
}

asio::awaitable<bool> FakeNodeLink::activate_token(std::string token) {
  ++activations;
  if (activation_failure) std::rethrow_exception(activation_failure);
  bool accepted = false;
  {
    std::lock_guard guard(lock_);
    accepted = accepted_.count(token) != 0;
  }
  if (accepted) {
    save_link();
    authorize(token);
  }
  co_return accepted;
}

void FakeNodeLink::load_link() {
  if (load_failure) std::rethrow_exception(load_failure);
}

void FakeNodeLink::store_authorized_token(std::string_view token) {
  ++stores;
  if (store_failure) std::rethrow_exception(store_failure);
  authorize(token);
}

std::optional<std::string> FakeNodeLink::remembered_member_token() {
  ++remembered_reads;
  if (remembered_failure) std::rethrow_exception(remembered_failure);
  std::lock_guard guard(lock_);
  return vault_ ? remembered_ : std::nullopt;
}

Json FakeNodeLink::public_status() { return Json{{"state", "idle"}, {"nodeLinked", state_db_ != nullptr}}; }

void FakeNodeLink::set_bootstrap_token(std::string_view token) {
  calls_->add("UPLINK.set_bootstrap_token " + std::string(token));
}

asio::awaitable<void> FakeNodeLink::start() {
  calls_->add("UPLINK.start");
  co_return;
}

asio::awaitable<void> FakeNodeLink::stop() {
  calls_->add("UPLINK.stop");
  co_return;
}

void FakeNodeLink::save_link() {
  if (!json_truthy(state_db_->get_meta(std::string(LINK_META_KEY)))) {
    state_db_->set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}});
  }
}

void FakeNodeLink::authorize(std::string_view token) {
  state_db_->set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(token));
  std::lock_guard guard(lock_);
  remembered_ = std::string(token);
}

void FakeNodeLink::accept_on_activation(const std::string& token) {
  std::lock_guard guard(lock_);
  accepted_.insert(token);
}

void FakeNodeLink::forget_remembered() {
  std::lock_guard guard(lock_);
  remembered_.reset();
}

namespace {

class TestActionError : public InvalidInputError {
 public:
  TestActionError(std::string message, std::optional<std::string> code)
      : InvalidInputError(std::move(message)), code(std::move(code)) {}
  std::optional<std::string> code;
};

class FakeResearch final : public ResearchApi {
 public:
  FakeResearch(std::shared_ptr<CallLog> calls, std::exception_ptr start_failure, std::exception_ptr close_failure)
      : calls_(std::move(calls)), start_failure_(start_failure), close_failure_(close_failure) {}
  void include_routes(Router&) override {}
  void recover() override { calls_->add("RESEARCH_API.recover"); }
  asio::awaitable<void> start() override {
    calls_->add("RESEARCH_API.start");
    if (start_failure_) std::rethrow_exception(start_failure_);
    co_return;
  }
  asio::awaitable<void> close() override {
    calls_->add("RESEARCH_API.close");
    if (close_failure_) std::rethrow_exception(close_failure_);
    co_return;
  }

 private:
  std::shared_ptr<CallLog> calls_;
  std::exception_ptr start_failure_;
  std::exception_ptr close_failure_;
};

class FakeLocalOxle final : public LocalOxleApi {
 public:
  explicit FakeLocalOxle(std::shared_ptr<CallLog> calls) : calls_(std::move(calls)) {}
  void include_routes(Router&) override {}
  asio::awaitable<void> close_acquisition() override {
    calls_->add("LOCAL_OXLE_API.acquisition.close");
    co_return;
  }

 private:
  std::shared_ptr<CallLog> calls_;
};

class FakeAgent final : public AgentApi {
 public:
  explicit FakeAgent(std::shared_ptr<CallLog> calls) : calls_(std::move(calls)) {}
  void include_routes(Router& router) override {
    router.add(
        {"POST"}, "/api/agent/v1/tools/{session_id}",
        [](Request& request) -> asio::awaitable<Response> {
          const auto owner = request.scope().get(auth::OWNER_SCOPE_KEY);
          co_return json_response(
              Json{{"session", request.path_param("session_id")}, {"owner", owner ? Json(*owner) : Json()}});
        },
        "agent_tools");
    router.add(
        {"GET"}, "/api/agent/v1/sessions/{id}",
        [](Request& request) -> asio::awaitable<Response> {
          throw TestActionError("Agent session is unavailable.",
                                request.path_param("id") == "bare" ? std::nullopt
                                                                   : std::optional<std::string>("session_unavailable"));
          co_return Response{};
        },
        "agent_session");
  }
  void add_error_families(ErrorAnswers& errors) override {
    errors.add_family([](const std::exception& failure) -> std::optional<Response> {
      const auto* action = dynamic_cast<const TestActionError*>(&failure);
      if (action == nullptr) return std::nullopt;
      return json_response(Json{{"detail", failure.what()}, {"code", action->code ? Json(*action->code) : Json()}},
                           409);
    });
  }
  void set_research(ResearchApi* research) override { calls_->add(research ? "AGENT_API.research" : "AGENT_API.no-research"); }
  bool has_providers() const override { return true; }
  asio::awaitable<void> close_providers() override {
    calls_->add("AGENT_API.providers.close");
    co_return;
  }
  void close_service() override { calls_->add("AGENT_API.service.close"); }

 private:
  std::shared_ptr<CallLog> calls_;
};

const foundation::ModelSpec& command_model() {
  static const foundation::ModelSpec model{
      "Command", {foundation::text_field("name").require()}, foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

// Stand-ins for the route sets of the other route parts.
void add_plain_routes(Router& router, AppHarness& harness) {
  router.add({"GET"}, "/plain/bytes/{n}", [](Request& request) -> asio::awaitable<Response> {
    Response response;
    response.body = std::string(std::stoul(request.path_param("n")), 'a');
    response.headers.emplace_back("content-type", "text/plain");
    co_return response;
  });
  router.add({"GET"}, "/plain/identity/{n}", [](Request& request) -> asio::awaitable<Response> {
    Response response;
    response.body = std::string(std::stoul(request.path_param("n")), 'b');
    response.headers.emplace_back("content-type", "text/plain");
    response.headers.emplace_back("content-encoding", "identity");
    co_return response;
  });
  router.add({"GET"}, "/plain/events", [&harness](Request& request) -> asio::awaitable<Response> {
    auto sent = std::make_shared<int>(0);
    auto executor = co_await asio::this_coro::executor;
    (void)request;
    co_return _sse_response([sent, executor, &harness]() -> asio::awaitable<std::optional<std::string>> {
      if (*sent == 0) {
        ++*sent;
        co_return sse_event(Json{{"type", "progress"}, {"padding", std::string(600, 'p')}});
      }
      if (*sent == 1) {
        ++*sent;
        asio::steady_timer timer(executor);
        while (!harness.release_stream.load()) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return sse_event(Json{{"type", "done"}, {"result", Json::object()}});
      }
      co_return std::nullopt;
    });
  });
  router.add({"GET"}, "/plain/wait-for-disconnect", [&harness](Request& request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !request.disconnected(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    harness.saw_disconnect = request.disconnected();
    co_return json_response(Json{{"disconnected", harness.saw_disconnect.load()}});
  });
  router.add_thread(
      {"POST"}, "/plain/thread-echo",
      [](Request& request) { return json_response(Json{{"bytes", request.buffered_body()->size()}}); }, "thread_echo",
      16);
  router.add({"GET"}, "/plain/explode/{kind}", [](Request& request) -> asio::awaitable<Response> {
    if (request.path_param("kind") == "plain") throw std::runtime_error("boom with Authorization: Bearer secret-777");
    if (request.path_param("kind") == "runtime") throw RuntimeFailure("internal path /home/user/secret");
    throw NotFoundError("No such item.");
    co_return Response{};
  });
  router.add({"POST"}, "/plain/command", [](Request& request) -> asio::awaitable<Response> {
    const std::size_t limit = request.query_value("limit") ? std::stoul(*request.query_value("limit"))
                                                            : LOCAL_COMMAND_MAX_BYTES;
    const foundation::ValidatedModel command = co_await body(request, command_model(), limit);
    co_return json_response(Json{{"name", command["name"]}});
  });
  router.add({"GET"}, "/plain/canonical/{id}", [](Request& request) -> asio::awaitable<Response> {
    co_return json_response(Json{{"id", canonical_id(request.path_param("id"))}});
  });
}

void add_owner_routes(Router& router, AppHarness& harness) {
  router.add({"GET", "POST"}, "/api/jobs", [&harness](Request& request) -> asio::awaitable<Response> {
    ++harness.owner_hits;
    co_return json_response(Json{{"owner", auth::authenticated_owner(&request.scope())}});
  });
  router.add_thread({"GET"}, "/api/whoami", [&harness](Request& request) {
    ++harness.owner_hits;
    return json_response(Json{{"owner", auth::authenticated_owner(&request.scope())}});
  });
}

}  // namespace

AppHarness::AppHarness(HarnessOptions options) {
  ApplicationParts parts;
  parts.settings = server_settings(dir_.path());
  parts.web_dir = options.web_dir.value_or(fs::path(VEXLO_WEB_DIR));
  parts.log_sink = [this](const std::string& line) {
    std::lock_guard guard(log_lock_);
    log_lines_.push_back(line);
  };
  parts.node_link = [this, vault = options.vault](asio::any_io_executor, const foundation::RuntimeSettings&,
                                                  foundation::StateDB& state_db) {
    auto link = std::make_unique<FakeNodeLink>(vault, calls_);
    link->bind(state_db);
    link_ = link.get();
    return link;
  };
  parts.resume_workers = [calls = calls_] { calls->add("resume_workers"); };
  parts.stop_workers = [calls = calls_] { calls->add("stop_workers"); };
  parts.stop_inline_evaluations = [calls = calls_]() -> asio::awaitable<void> {
    calls->add("_stop_inline_evaluations");
    co_return;
  };
  parts.agent_enabled = options.agent;
  if (options.agent) {
    parts.agent_api = [calls = calls_](Application&) { return std::make_unique<FakeAgent>(calls); };
  }
  if (options.slot_fakes) {
    parts.research_api = [calls = calls_, start = options.research_start_failure,
                          close = options.research_close_failure](Application&) {
      return std::make_unique<FakeResearch>(calls, start, close);
    };
    parts.local_oxle_api = [calls = calls_](Application&) { return std::make_unique<FakeLocalOxle>(calls); };
  }
  parts.routes[RouteGroup::System].push_back([this](Router& router, Application&) { add_plain_routes(router, *this); });
  parts.routes[RouteGroup::SweepsAndJobs].push_back(
      [this](Router& router, Application&) { add_owner_routes(router, *this); });
  if (options.adjust) options.adjust(parts);

  app_ = std::make_unique<Application>(io_.get_executor(), std::move(parts));
  if (options.built) options.built(*app_);
  if (options.linked) link_->save_link();
  if (options.authorize_member) link_->authorize(MEMBER_TOKEN);

  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto served = std::make_shared<std::promise<bool>>();
  served_ = served->get_future();
  auto port = listening->get_future();
  ServeOptions serve;
  serve.grace = std::chrono::milliseconds(500);
  serve.on_listening = [listening](std::uint16_t bound) { listening->set_value(bound); };
  asio::co_spawn(io_, app_->serve(serve), [listening, served](std::exception_ptr failure, bool complete) {
    if (failure) {
      try {
        listening->set_exception(failure);
      } catch (const std::future_error&) {
      }
      served->set_exception(failure);
    } else {
      served->set_value(complete);
    }
  });
  thread_ = std::thread([this] { io_.run(); });
  try {
    port_ = port.get();
  } catch (...) {
    start_failure_ = std::current_exception();
  }
}

AppHarness::~AppHarness() {
  if (!stopped_ && !start_failure_) stop();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

bool AppHarness::stop() {
  if (stopped_) return *stopped_;
  app_->request_stop();
  try {
    stopped_ = served_.get();
  } catch (...) {
    stopped_ = false;
  }
  return *stopped_;
}

std::vector<std::string> AppHarness::log_lines() const {
  std::lock_guard guard(log_lock_);
  return log_lines_;
}

std::string AppHarness::sign_in(const std::string& token) {
  auto c = client();
  const ClientResponse response = c->post_json("/api/auth/validate", Json{{"token", token}});
  EXPECT_EQ(response.status, 200) << response.body;
  const Json answer = response.json();
  EXPECT_TRUE(answer.contains("localSession")) << response.body;
  if (!answer.contains("localSession")) return {};
  return answer["localSession"]["token"].get<std::string>();
}

void AppHarness::set_signed_out(bool value) {
  app_->state_db().set_meta(std::string(DESKTOP_SIGNED_OUT_META_KEY), value);
}

}  // namespace vexlo::http::testing
