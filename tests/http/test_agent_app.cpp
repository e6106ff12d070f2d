// The agent-enabled application. In process: create_agent_app over the served
// HTTP application (the pin evidence, the provider routes ahead of the
// front-end's catch-all). Over the real executable: `vexlo --serve` on a
// listening socket the test hands it, as the supervisor does, with the update
// token in its environment: the fence armed from 32 characters, the exact
// local origin at the front door, and no child of the server inheriting the
// token (read from /proc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/providers/discovery.h"
#include "app_fixture.h"
#include "headless_server.h"
#include "auth/auth.h"
#include "common/json.h"
#include "foundation/server/state_db.h"
#include "http/agent_app.h"
#include "http/auth_layer.h"
#include "http/routes/agent_routes.h"
#include "http/routes/provider_routes.h"

// Two suites share this file. The in-process fixture builds the agent application inside a harness
// and keeps either the result or the refusal text for the test to check. The second suite,
// compiled only when VEXLO_EXECUTABLE is defined, writes a profile, spawns the server on it and
// talks to it over loopback. There ready() has to succeed before a test sends its requests, and
// the destructor ends the process. Child environments are sampled by a thread that polls /proc
// while requests make the server start workers.
extern char** environ;

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- in process ----

class AgentAppInProcess : public ::testing::Test {
 protected:
  // A runtime_error from create_agent_app is kept as text in `refusal` instead of leaving the
  // callback, so the harness still has to serve and the test can compare the message. The ASSERT
  // here returns only from serve, not from the calling test.
  void serve(bool agent) {
    HarnessOptions options;
    options.adjust = [agent](ApplicationParts& parts) {
      parts.agent_enabled = agent;
      if (agent) {
        parts.agent_api = agent_api_factory([](Application&, AgentOptions& options) { options.discovery = nullptr; });
      }
    };
    options.built = [this](Application& app) {
      try {
        made = create_agent_app(app, "http://127.0.0.1:8765");
      } catch (const std::runtime_error& error) {
        refusal = error.what();
      }
    };
    harness = std::make_unique<AppHarness>(options);
    ASSERT_TRUE(harness->serving());
  }
  // `made` was created over the harness's application, so it is released after the server stops
  // and before the harness goes. Left to the destructors the order would be the opposite, because
  // `harness` is declared last and so destroyed first.
  void TearDown() override {
    if (harness) harness->stop();
    made = AgentApp();
    harness.reset();
  }

  AgentApp made;
  // Empty when create_agent_app returned without a runtime_error.
  std::optional<std::string> refusal;
  std::unique_ptr<AppHarness> harness;
};

TEST_F(AgentAppInProcess, ProviderRoutesComeFirstAndTheEvidenceIsCodexAlone) {
  serve(true);
  ASSERT_FALSE(refusal.has_value()) << *refusal;
  // The cast is to a reference, so an API of another type throws bad_cast instead of giving a null
  // pointer.
  auto& api = dynamic_cast<AgentAPI&>(*harness->app().agent_api());
  ASSERT_EQ(api.provider_evidence().size(), 1u);
  const Json& codex = api.provider_evidence().at("codex");
  std::set<std::string> keys;
  for (const auto& [key, value] : codex.items()) keys.insert(key);
  // Compared as a whole set: an extra key in the evidence fails the test just as a missing one
  // does.
  EXPECT_EQ(keys, (std::set<std::string>{"executable", "nativeExecutable", "sha256", "nativeSha256", "version",
                                         "schemaVerified"}));
  EXPECT_EQ(codex["version"], agent::CODEX_VERSION);
  EXPECT_EQ(codex["schemaVerified"], true);
  EXPECT_EQ(codex["sha256"], agent::build_pins().wrapper_sha256);
  EXPECT_EQ(codex["nativeSha256"], agent::build_pins().native_sha256);

  auto c = harness->client();
  const HeaderList owner = bearer(std::string(MEMBER_TOKEN));
  const ClientResponse opened = c->post_json("/api/agent/v1/sessions", Json{{"workspace", "research"}}, owner);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid = opened.json()["sessionId"];
  // The front-end's catch-all serves any GET; the provider route answers first.
  const ClientResponse provider = c->get("/api/agent/v1/sessions/" + sid + "/provider", owner);
  // The session was opened a moment ago and no provider was connected to it, hence a conflict with
  // this detail; a page from the catch-all would have neither.
  EXPECT_EQ(provider.status, 409) << provider.body;
  EXPECT_EQ(provider.detail(), "Connect an authorized provider first");
  // The saved conversations of the durable gate are there.
  const ClientResponse conversation = c->get("/api/agent/v1/sessions/" + sid + "/conversation", owner);
  EXPECT_EQ(conversation.status, 200) << conversation.body;
}

TEST_F(AgentAppInProcess, WithoutTheAgentFeatureItRefuses) {
  serve(false);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "Agent feature not enabled");
}

// ---- over the real executable ----

#ifdef VEXLO_EXECUTABLE

constexpr const char* OWNER_TOKEN = "owner-token-for-the-agent-app-0123456789";
// The first number after standard input, output and error. The spawn puts the socket there and
// --socket-fd names the same number, so both must use this constant.
constexpr int INHERITED_FD = 3;
constexpr const char* TOKEN_VARIABLE = "VEXLO_NATIVE_UPDATE_TOKEN";

// A loopback socket that listens, for the server to adopt.
int listening_socket(int& port) {
  // Close-on-exec keeps this descriptor number out of the spawned program; the copy that dup2
  // makes on another number does not carry the flag.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname below reads
  // back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no listening socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// `vexlo --serve` on a linked profile whose owner token is authorized, the
// listening socket on descriptor 3 and `token` in its environment.
class ServedChild {
 public:
  // The order matters: the profile is written first, then the socket is opened, which fills port_
  // for the arguments, and the process is spawned last.
  ServedChild(const fs::path& scratch, const std::string& token) : output_(scratch / "server.out") {
    const fs::path root = scratch / "profile";
    {
      // The inner block closes the database before the server is started on the same profile.
      fs::create_directories(root / "state");
      fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
      foundation::RuntimeSettings settings = server_settings(root);
      foundation::StateDB db(settings);
      db.set_meta(std::string(LINK_META_KEY), Json{{"nodeId", "node-1"}});
      // The profile holds only the digest; requests present OWNER_TOKEN itself.
      db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(std::string(OWNER_TOKEN)));
    }
    const int listener = listening_socket(port_);
    // Standard output and error both go to this file, which output() reads back for failure
    // messages.
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<std::string> args = {VEXLO_EXECUTABLE, "--serve",       "--port", std::to_string(port_),
                                           "--data-root",    root.string(), "--socket-fd",
                                           std::to_string(INHERITED_FD)};
    std::vector<std::string> env = child_environment({{"VEXLO_AGENT_ENABLED", "1"}, {TOKEN_VARIABLE, token}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listener, INHERITED_FD);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    // argv and envp only point into the strings of `args` and `env`, so those vectors must stay
    // unchanged until posix_spawn returns. Both arrays end with a null pointer, as the call
    // requires.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, 0 on success. The parent's two descriptors are
    // closed before the result is checked, so they are released on failure too.
    const int failed = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(listener);
    ::close(out);
    if (failed != 0) throw std::runtime_error("cannot start the executable");
  }
  ~ServedChild() {
    // After ready() has reaped the process pid_ is -1, and kill with -1 would signal every process
    // this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 500 waits of 20 ms give the server about 10 s to end by itself; after that it is killed and
    // reaped with a blocking wait, so no zombie remains.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Two copies would both signal and reap the same process.
  ServedChild(const ServedChild&) = delete;
  ServedChild& operator=(const ServedChild&) = delete;

  // Whether the health route answered before the server ended or 90 s passed.
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Notices a server that ended early without waiting out the deadline. This call reaps it, so
      // the number may be reused and pid_ is cleared.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      // An exception counts as not ready yet, and the next round tries with a new client.
      try {
        TestClient c(static_cast<std::uint16_t>(port_));
        if (c.get("/api/system/health").status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_text(output_); }

 private:
  fs::path output_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::string read_proc(pid_t pid, const char* name) { return read_text("/proc/" + std::to_string(pid) + "/" + name); }

// Linux lists children per thread, so every task of the process is visited; a child started by a
// worker thread appears only under that thread. Grandchildren are not included. With `ec`, a
// process that is already gone gives an empty set instead of an exception.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_text(task.path() / "children"));
    pid_t child = 0;
    while (in >> child) out.insert(child);
  }
  return out;
}

// The variable names of the environments of the server's children that ran
// while `work` did; a child is read once it has executed its own program (its
// command line no longer the server's).
std::vector<std::set<std::string>> children_environments(pid_t server, const std::function<void()>& work) {
  // `done` is the only variable both threads use at the same time. `seen` and `out` belong to the
  // watcher until join, so they need no lock.
  std::atomic<bool> done{false};
  std::set<pid_t> seen;
  std::vector<std::set<std::string>> out;
  std::thread watcher([&] {
    while (!done) {
      for (const pid_t child : children_of(server)) {
        if (seen.count(child) != 0) continue;
        const std::string cmdline = read_proc(child, "cmdline");
        // Between fork and exec a child still shows the server's command line and environment,
        // token included, and reading it then would report a false leak. It is not put in `seen`,
        // so the next round looks again. The command line is read before the environment so that
        // the latter belongs to the new program.
        if (cmdline.empty() || cmdline.find("--serve") != std::string::npos) continue;
        const std::string environment = read_proc(child, "environ");
        if (environment.empty()) continue;
        std::set<std::string> names;
        std::istringstream in(environment);
        // Entries in environ are separated by NUL bytes; "PATH=/bin" is kept as "PATH".
        for (std::string entry; std::getline(in, entry, '\0');) names.insert(entry.substr(0, entry.find('=')));
        seen.insert(child);
        out.push_back(std::move(names));
      }
      // Short, because a worker may live only briefly; one that starts and ends between two rounds
      // is missed.
      std::this_thread::sleep_for(200us);
    }
  });
  work();
  done = true;
  watcher.join();
  return out;
}

// Parse runs, each in a compile worker child of the server, until one child was read.
std::vector<std::set<std::string>> worker_environments(ServedChild& server) {
  TestClient c(static_cast<std::uint16_t>(server.port()));
  const HeaderList owner = bearer(OWNER_TOKEN);
  std::vector<std::set<std::string>> read;
  // Repeats because a worker can slip between two samples; after 20 attempts the result may still
  // be empty, which the caller must check.
  for (int attempt = 0; attempt < 20 && read.empty(); ++attempt) {
    read = children_environments(server.pid(), [&] {
      const ClientResponse r = c.post_json("/api/oxle/parse", Json{{"code", "x = 1"}}, owner);
      // Either verdict on the code will do here; another status, such as 401 for a refused owner,
      // fails.
      EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body.substr(0, 300);
    });
  }
  return read;
}

// Repeats the alphabet: 31 characters end in "e" and 32 in "f".
std::string token_of(std::size_t length) {
  std::string token;
  for (std::size_t i = 0; i < length; ++i) token += static_cast<char>('a' + i % 26);
  return token;
}

TEST(AgentAppServed, UpdateTokenArmsTheFenceFrom32CharactersAndNoChildInheritsIt) {
  // The two lengths on either side of the limit, each with its own profile and server. The request
  // presents the exact token both times, so only its length can change the answer.
  for (const std::size_t length : {31u, 32u}) {
    SCOPED_TRACE("token of " + std::to_string(length));
    TempDir scratch;
    ServedChild server(scratch.path(), token_of(length));
    ASSERT_TRUE(server.ready()) << server.output();
    TestClient c(static_cast<std::uint16_t>(server.port()));
    const ClientResponse gate =
        c.post_json("/api/system/update-gate", Json{{"lease", std::string(32, 'a')}, {"action", "status"}},
                    HeaderList{{"X-Vexlo-Native-Update", token_of(length)}});
    if (length == 32) {
      EXPECT_EQ(gate.status, 200) << gate.body;
      EXPECT_EQ(gate.header("cache-control"), "no-store");
    } else {
      // No restart-lease endpoint: the request is just another API request without an owner.
      EXPECT_EQ(gate.status, 401) << gate.body;
    }
    const std::vector<std::set<std::string>> environments = worker_environments(server);
    ASSERT_FALSE(environments.empty()) << "no child of the server was seen";
    for (const auto& names : environments) EXPECT_EQ(names.count(TOKEN_VARIABLE), 0u);
  }
}

TEST(AgentAppServed, OnlyTheExactLocalOriginPasses) {
  TempDir scratch;
  ServedChild server(scratch.path(), token_of(43));
  ASSERT_TRUE(server.ready()) << server.output();
  const std::string port = std::to_string(server.port());
  // An absent host or origin means that the header is not sent at all, which differs from an empty
  // one.
  struct Case {
    std::string name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"exact host, no origin", "127.0.0.1:" + port, std::nullopt, true},
      {"exact host and origin", "127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
      {"localhost", "localhost:" + port, std::nullopt, false},
      {"another port", "127.0.0.1:" + std::to_string(server.port() + 1), std::nullopt, false},
      {"host without port", "127.0.0.1", std::nullopt, false},
      {"origin with a trailing slash", "127.0.0.1:" + port, "http://127.0.0.1:" + port + "/", false},
      {"localhost origin", "127.0.0.1:" + port, "http://localhost:" + port, false},
      {"no host", std::nullopt, std::nullopt, false},
  };
  TestClient c(static_cast<std::uint16_t>(server.port()));
  for (const std::string target : {"/api/system/health", "/"}) {
    for (const Case& item : cases) {
      SCOPED_TRACE(item.name + " " + target);
      // Written by hand, so that the Host header can be wrong or missing.
      std::string request = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n";
      if (item.host) request += "Host: " + *item.host + "\r\n";
      if (item.origin) request += "Origin: " + *item.origin + "\r\n";
      // The end marker follows the expected outcome: a pass needs only the headers, up to the
      // blank line, while a refusal is also checked for its body, whose last characters are this
      // marker.
      const std::string answer = c.raw_exchange(request + "\r\n", item.passes ? "\r\n\r\n" : "required\"}");
      // Lowercased because header names are case-insensitive; the body check below uses the
      // untouched answer.
      const std::string head = lower(answer.substr(0, answer.find("\r\n\r\n")));
      if (item.passes) {
        // For the front page the status is left open; it must only not be 403 and must carry the
        // desktop header.
        if (target != "/") {
          EXPECT_NE(head.find(" 200 "), std::string::npos) << answer.substr(0, 300);
        }
        EXPECT_EQ(head.find(" 403 "), std::string::npos) << head;
        EXPECT_NE(head.find("x-vexlo-desktop: 1"), std::string::npos) << head;
        continue;
      }
      EXPECT_NE(head.find(" 403 "), std::string::npos) << answer;
      EXPECT_NE(answer.find(R"({"detail": "Local desktop origin required"})"), std::string::npos) << answer;
      // The refusal goes out bare.
      EXPECT_EQ(head.find("x-vexlo-desktop"), std::string::npos) << head;
    }
  }
}

#endif

}  // namespace
}  // namespace vexlo::http::testing
