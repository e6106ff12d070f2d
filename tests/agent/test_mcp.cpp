// The tool facade as an agent program meets it: a real `vexlo --agent-mcp`
// child over pipes, forwarding to a loopback HTTP stand-in of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/mcp.h"
#include "agent/mcp/mcp_http.h"
#include "agent/tools/catalogue.h"
#include "agent/tools/receipts.h"
#include "common/json.h"

// These tests drive the real executable as a child process and check, byte for byte where it
// matters, what it writes back and what it forwards over HTTP. A test writes JSON lines into the
// child's standard input and reads reply lines from its output, while a server thread in the test
// process records forwarded requests and answers with a reply chosen beforehand. The order
// matters: set the reply, start the child, do the handshake, then call tools. The server's
// recorded requests and current reply are shared between threads under a mutex. The last test
// skips the child and calls the dispatch function directly with a replaced forwarding function.
extern char** environ;

namespace vexlo::agent::mcp {
namespace {

using namespace std::chrono_literals;

// Thirty-two lower-case hex digits, the form the facade accepts. The refusal test alters this
// value by case, by length and by one character, so it must stay valid itself.
const std::string SESSION = "0123456789abcdef0123456789abcdef";
const std::string CAPABILITY = "cap-Zq3_test";
const std::string TOOL = "vexlo_v1_script_read";

// ---------------------------------------------------------------------------
// A loopback HTTP/1.1 server answering every request with the reply set last.

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare without regard to case and the first match wins. An absent header gives
  // nullopt, which lets a test tell it from a header with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// One thread accepts and serves connections one after another, so a second client waits in the
// listen backlog until the first is finished.
class StandInServer {
 public:
  StandInServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address is zeroed, so the port is 0 and the kernel picks a free one. Parallel test runs
    // therefore do not collide over a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("stand-in cannot listen");
    }
    // Reads the chosen port back, since the port in the structure was still 0 when bind was
    // called.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: run() uses listener_ without a lock, so the socket must be listening before
    // the thread exists.
    thread_ = std::thread([this] { run(); });
  }
  ~StandInServer() {
    // The flag is set before the shutdown wakes the blocked accept4, otherwise run() could loop
    // once more and block again. The descriptor is closed only after the join, so the thread
    // cannot accept on a closed or reused number.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The raw bytes of every later reply.
  void reply_raw(std::string bytes) {
    // The server thread copies reply_ under the same lock, so a change applies to the next request
    // whose reply has not yet been picked. An empty string is special: serve() then stays silent.
    std::lock_guard lock(mutex_);
    reply_ = std::move(bytes);
  }
  // `extra` goes in front of the blank line that ends the head, so each header in it must bring
  // its own CRLF. With body "{}" the length header reads "Content-Length: 2".
  void reply(int status, const std::string& body, const std::string& extra = "") {
    reply_raw("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
  }
  void reply_json(const Json& body) { reply(200, write_json(body)); }

  // Returns a copy made under the lock, so the caller can inspect it while the server thread goes
  // on recording.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const { return requests().size(); }

 private:
  void run() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept leads back to the loop condition, which is how the shutdown in the
      // destructor ends the thread.
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  // Handles one request per connection. A request that breaks off before its head or body is
  // complete is dropped without being recorded, so count() counts complete requests.
  void serve(int connection) {
    // Limits each recv to five seconds, so a client that stalls in mid-request cannot block this
    // thread, and with it the join in the destructor, for good.
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string data;
    char chunk[65536];
    std::size_t head_end = std::string::npos;
    // The head may arrive in several pieces. The search covers the whole buffer again after each
    // one, so a blank line split between two reads is still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      data.append(chunk, static_cast<std::size_t>(got));
    }
    Recorded request;
    std::size_t line_start = 0;
    std::size_t content_length = 0;
    // The loop needs no bounds check: the blank line found above guarantees that each search for
    // CRLF succeeds and that an empty line ends the loop.
    for (std::size_t n = 0;; ++n) {
      const std::size_t line_end = data.find("\r\n", line_start);
      const std::string line = data.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      if (line.empty()) break;
      if (n == 0) {
        request.method = line.substr(0, line.find(' '));
        // The target lies between the first and the last space. For "POST /x HTTP/1.1" these are
        // at 4 and 7, so two characters from position 5 are taken, giving "/x".
        request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        continue;
      }
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "content-length") == 0) content_length = std::stoul(value);
    }
    // The last recv of the head may already have brought part of the body. Skipping the four bytes
    // of the blank line keeps that part, and the loop below fetches only what is missing.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      request.body.append(chunk, static_cast<std::size_t>(got));
    }
    std::string reply;
    {
      // The request is recorded before any reply byte goes out, so a test that has seen the reply
      // will also find the request. The reply is copied here so that the lock is not held during
      // slow socket work.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      reply = reply_;
    }
    // No reply at all: hold the connection until the client gives up.
    if (reply.empty()) {
      // The thirty seconds apply to each recv and must outlast the client's own time-out. If this
      // side closed first, the silent-server test would no longer measure the facade's limit.
      timeval patience{30, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
      }
      return;
    }
    // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a client that
    // hung up early, for instance over an oversized body, into an error return instead of a
    // SIGPIPE. The shutdown afterwards marks the end of bodies sent without a length.
    std::string_view rest = reply;
    while (!rest.empty()) {
      const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(connection, SHUT_WR);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while run() reads it on the
  // server's.
  std::atomic<bool> stopping_{false};
  // Guards reply_ and requests_. It is mutable so that the const accessor requests() can lock it.
  mutable std::mutex mutex_;
  // Until a test sets a reply, requests are answered with an empty 500, so a forgotten setup does
  // not look like success.
  std::string reply_ = "HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n";
  std::vector<Recorded> requests_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The facade child: `vexlo --agent-mcp` with pipes on its standard streams.

class Facade {
 public:
  // The test's environment without any agent or proxy variable, then `env`.
  explicit Facade(const std::map<std::string, std::string>& env = {}) {
    // Without this, writing to a child that has ended would kill the test process; with it, write
    // fails and send() returns false. The setting is process-wide and the child inherits the
    // ignored signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> variables;
    // Drops inherited variables that could change the child's behaviour from one machine to the
    // next. Names that `env` also sets are dropped too, so no name appears twice. Proxy names are
    // matched in all-lower or all-upper case, such as "no_proxy" and "HTTP_PROXY".
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name.rfind("VEXLO_AGENT_", 0) == 0 || name.find("proxy") != std::string::npos ||
          name.find("PROXY") != std::string::npos || env.count(name) != 0) {
        continue;
      }
      variables.push_back(text);
    }
    // Added after the filter, so a test can deliberately hand the child a proxy or agent variable
    // that the loop above would have removed.
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    // The pointers refer into `variables`, so they are collected only after its last push_back; a
    // later reallocation could leave them dangling.
    std::vector<char*> envp;
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);

    int input[2];
    int output[2];
    int errors[2];
    // Close-on-exec keeps these descriptors out of the child. If it inherited the write end of its
    // own input, it would never see end of file there.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the new descriptors, so exactly the copies at 0, 1 and 2
    // survive into the child.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    // Local strings, because posix_spawn takes pointers to non-const characters in argv and
    // literals cannot supply them.
    std::string program = VEXLO_EXECUTABLE;
    std::string flag = "--agent-mcp";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start the facade");
    }
    // The child's ends are closed here in the parent as well. While the parent still held
    // output[1], reading out_ would not report end of file after the child's exit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    in_ = input[1];
    out_ = output[0];
    err_ = errors[0];
  }
  ~Facade() {
    // The child is killed and reaped unless wait_exit() already did the reaping, so a failed test
    // leaves neither a running process nor a zombie. exited_ also prevents signalling a pid that
    // may have been given to another process.
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // False when the child stopped reading.
  bool send(std::string_view bytes) {
    // A pipe takes as much as fits, so the rest is written in further rounds. The call blocks
    // while the child does not read, which is why very long lines are sent from a separate thread.
    while (!bytes.empty()) {
      const ssize_t written = ::write(in_, bytes.data(), bytes.size());
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool send_line(const std::string& text) { return send(text + "\n"); }
  // Gives the child end of file on its input. Setting in_ to -1 makes a second call harmless, as
  // when the destructor follows a test that closed the input itself.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next output line without its newline; none at end of output or time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 30s) {
    // One deadline covers the whole call. Each round polls only for the time left, so output that
    // trickles in without a newline cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read can bring several lines. With "a\nb" pending, this returns "a" and keeps "b" for
      // the next call, and no read happens while a complete line is waiting.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      // End of output. A last piece without a newline is not returned as a line, but it remains
      // visible in raw_.
      if (got <= 0) return std::nullopt;
      raw_.append(chunk, static_cast<std::size_t>(got));
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Throws when no line comes, which fails the test with a clear message instead of passing an
  // empty value on.
  Json reply() {
    const auto text = line();
    if (!text) throw std::runtime_error("no reply from the facade");
    return parse_json(*text);
  }
  // Takes the next line as the answer without comparing ids, so earlier replies must have been
  // read first. Tests use this to prove silence: an unexpected reply to an earlier notification
  // would turn up here in place of the right one.
  Json request(const Json& message) {
    if (!send_line(write_json(message))) throw std::runtime_error("facade stopped reading");
    return reply();
  }
  void handshake() {
    // The notification that follows has no reply, so nothing is read after it. Both steps are
    // needed: after initialize alone, tools/list is still refused.
    ASSERT_EQ(request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", Json::object()}})["id"], 0);
    send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The exit status once the child ends (-1 if it did not within `timeout`).
  int wait_exit(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls with WNOHANG, because waitpid has no time-out of its own. Call it once per child:
    // after a successful wait the process is reaped and a further call would run to the time-out
    // and return -1.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by signal is reported as 128 plus the signal number, for example 137 for SIGKILL,
        // so it cannot pass for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Everything the child wrote to standard output so far, and after it ends.
  std::string all_output() {
    // Reads until end of output or until two seconds pass without a complete line, then returns
    // raw_, which also contains the lines that earlier calls handed out.
    while (line(2s)) {
    }
    return raw_;
  }
  std::string error_output() {
    std::string text;
    char chunk[4096];
    // The zero time-out collects just what is already in the pipe. Call it after wait_exit(), when
    // the child can write nothing more; the closed pipe then makes read return 0 and ends the
    // loop.
    pollfd entry{err_, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0) {
      const ssize_t got = ::read(err_, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  // Bytes read but not yet returned by line().
  std::string pending_;
  // Bytes read since the start, never shortened, for checks over the complete output.
  std::string raw_;
};

Json error_of(const Json& id, int code, const char* message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}
Json ping(const Json& id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }
Json pong(const Json& id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}}; }
Json call(const Json& id, const Json& params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

// The cast matters where char is signed: the byte 0xc3 would be negative there and would wrongly
// count as below 0x80.
bool all_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::map<std::string, std::string> forwarding_env(const std::string& url) {
  return {{URL_VARIABLE, url}, {SESSION_VARIABLE, SESSION}, {CAPABILITY_VARIABLE, CAPABILITY}};
}

// The text content of a tools/call reply, and whether it was an error.
std::pair<std::string, bool> content_of(const Json& reply) {
  // at() throws when the key is missing, so a JSON-RPC error object in place of a result fails the
  // test here.
  const Json& result = reply.at("result");
  EXPECT_EQ(result.at("content").size(), 1U);
  EXPECT_EQ(result.at("content")[0].at("type"), "text");
  return {result.at("content")[0].at("text").get<std::string>(), result.at("isError").get<bool>()};
}

// A failed forward is reported as a tool result marked as an error, not as a JSON-RPC error, and
// its text must equal the fixed one, so nothing of the server's reply shows through. Comparing
// inside EXPECT_TRUE and cutting the text to 200 bytes keeps huge bodies out of the failure
// message.
void expect_rejected(const Json& reply, const std::string& why) {
  const auto [text, is_error] = content_of(reply);
  EXPECT_TRUE(text == REJECTED_TEXT) << why << ": " << text.substr(0, 200);
  EXPECT_TRUE(is_error) << why;
  EXPECT_FALSE(reply.contains("error")) << why;
}

// Chunk sizes in HTTP are written in hexadecimal, so 255 becomes "ff".
std::string fmt_hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// A JSON reply of exactly `size` bytes.
std::string padded_reply(std::size_t size) {
  // The fixed parts take 25 and 2 bytes, so a size of 30 gets three letters of padding. `size`
  // must be at least 27, since the subtraction is unsigned.
  const std::string head = R"({"kind":"padding","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// ---------------------------------------------------------------------------

TEST(McpFacade, ConnectionStatesAndErrorObjects) {
  Facade facade;
  // Before initialize: ping answers, requests are held off, notifications are silent.
  EXPECT_EQ(facade.request(ping(1)), pong(1));
  EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}),
            error_of(2, -32002, "Initialize the MCP connection first"));
  facade.send_line(R"({"jsonrpc":"2.0","method":"tools/list"})");
  facade.send_line(R"({"jsonrpc":"1.0","method":"tools/list"})");
  // An early notifications/initialized does not make the connection ready.
  facade.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The answer with id 3 also shows that the three notifications before it produced no output,
  // since their replies would have been read first.
  EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}}),
            error_of(3, -32002, "Initialize the MCP connection first"));
  // Before initialization the state is checked ahead of the method: a missing method gives -32002
  // here, while the same kind of message gives -32601 once the connection is ready.
  EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", "no-method"}}),
            error_of("no-method", -32002, "Initialize the MCP connection first"));

  // The fixed initialize reply, whatever the client offers.
  facade.send_line(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  // Compared as raw text, so the order of the keys and the spacing are fixed too. The client
  // offers 2099-01-01 and still gets the one version the facade speaks.
  EXPECT_EQ(facade.line().value(),
            R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"vexlo-research-actions","version":"1.0.0"}}})");
  // Initialised but not ready.
  EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/list"}}),
            error_of(4, -32002, "Initialize the MCP connection first"));
  EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "initialize"}}),
            error_of(5, -32600, "Already initialized"));
  // notifications/initialized never answers, even with an id.
  facade.send_line(R"({"jsonrpc":"2.0","id":6,"method":"notifications/initialized"})");

  // Had the notification with id 6 been answered, that reply would be read here and the id check
  // below would fail.
  const Json listing = facade.request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}});
  EXPECT_EQ(listing.at("id"), 7);
  EXPECT_EQ(listing.at("result"), Json({{"tools", tools_list()}}));
  EXPECT_EQ(listing.at("result").at("tools").size(), TOOL_COUNT);

  struct Case {
    std::string line;
    Json reply;
  };
  // These run on one ready connection and each line gets exactly one reply. Text that does not
  // parse, values that are not objects and wrong versions are answered with a null id, even where
  // the message carries id 8; later failures return the id received.
  const std::vector<Case> cases = {
      {"", error_of(nullptr, -32700, "Parse error")},
      {"{not json", error_of(nullptr, -32700, "Parse error")},
      {"\xff\xfe", error_of(nullptr, -32700, "Parse error")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":NaN})", error_of(nullptr, -32700, "Parse error")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_of(nullptr, -32600, "Invalid request")},
      {"17", error_of(nullptr, -32600, "Invalid request")},
      {R"({"jsonrpc":"1.0","id":8,"method":"ping"})", error_of(nullptr, -32600, "Invalid request")},
      {R"({"jsonrpc":2.0,"id":8,"method":"ping"})", error_of(nullptr, -32600, "Invalid request")},
      // Once ready, a message without id but with a wrong version is answered.
      {R"({"jsonrpc":"1.0","method":"whatever"})", error_of(nullptr, -32600, "Invalid request")},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", error_of(9, -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":10,"method":7})", error_of(10, -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":11})", error_of(11, -32601, "Method not found")},
      // Ids travel back exactly as received.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", pong(nullptr)},
      {R"({"jsonrpc":"2.0","id":{"a":[1,2.5]},"method":"ping"})", pong(Json{{"a", {1, 2.5}}})},
      {R"({"jsonrpc":"2.0","id":-0.5,"method":"ping"})", pong(-0.5)},
      // Tool calls the facade refuses itself.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":[]})", error_of(12, -32602, "Invalid parameters")},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call"})", error_of(13, -32602, "Invalid parameters")},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":5}})",
       error_of(14, -32602, "Invalid parameters")},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"vexlo_v1_nothing"}})",
       error_of(15, -32602, "Invalid parameters")},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"script_read"}})",
       error_of(16, -32602, "Invalid parameters")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(facade.send_line(c.line));
    EXPECT_EQ(facade.reply(), c.reply) << c.line;
  }
  // Notifications of any method get no reply: the next reply is the ping's.
  for (const char* silent : {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vexlo_v1_script_read"}})",
                             R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
                             R"({"jsonrpc":"2.0","method":"initialize_me"})"}) {
    facade.send_line(silent);
  }
  // Would receive a stray reply to one of the notifications above, if there were one, and then
  // fail on the id.
  EXPECT_EQ(facade.request(ping("after")), pong("after"));
  // A whole number past 64 bits comes back as its digits.
  facade.send_line(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})");
  // Checked as text, because parsing the reply in the test could round the number and hide a lost
  // digit.
  EXPECT_EQ(facade.line().value(), R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})");
  // Non-ASCII ids are escaped on the way out.
  facade.send_line("{\"jsonrpc\":\"2.0\",\"id\":\"caf\xc3\xa9 \xe2\x9c\x93\",\"method\":\"ping\"}");
  EXPECT_EQ(facade.line().value(), R"({"jsonrpc":"2.0","id":"caf\u00e9 \u2713","result":{}})");

  facade.close_input();
  EXPECT_EQ(facade.wait_exit(), 0);
  EXPECT_TRUE(all_ascii(facade.all_output()));
  EXPECT_EQ(facade.error_output(), "");
}

// An initialize counts as used even when it was a notification without a reply or was refused for
// its version, so the connection cannot be initialized again.
TEST(McpFacade, SecondInitializeAfterAnUnansweredOrRefusedFirst) {
  for (const char* first : {R"({"jsonrpc":"2.0","method":"initialize"})",
                            R"({"jsonrpc":"1.0","id":1,"method":"initialize"})"}) {
    Facade facade;
    facade.send_line(first);
    // Only the message with the wrong version has a reply to read. Waiting for one after the
    // notification would run into the time-out.
    if (std::string_view(first).find("1.0") != std::string_view::npos) {
      EXPECT_EQ(facade.reply(), error_of(nullptr, -32600, "Invalid request"));
    }
    EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}}),
              error_of(2, -32600, "Already initialized"))
        << first;
    // And the connection is initialised: notifications/initialized makes it ready.
    facade.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(facade.request({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}).at("id"), 3);
  }
}

TEST(McpFacade, LineLimit) {
  const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Exactly MAX_LINE bytes with the newline: answered.
  {
    Facade facade;
    // Trailing spaces are valid JSON whitespace, so the line reaches the limit without changing
    // the message. One byte is left for the newline, which counts towards MAX_LINE.
    std::string longest = message + std::string(MAX_LINE - message.size() - 1, ' ') + "\n";
    ASSERT_EQ(longest.size(), MAX_LINE);
    // The line may be larger than the pipe's buffer, so it is written on a second thread while
    // this one waits for the reply. A jthread joins on destruction, which covers an early return
    // from ASSERT_TRUE.
    std::jthread writer([&] { facade.send(longest); });
    const auto reply = facade.line();
    ASSERT_TRUE(reply) << "no reply to a line of exactly the limit";
    EXPECT_EQ(parse_json(*reply), pong(1));
    writer.join();
    // Shows that the reader is still in step after a line of maximal length.
    EXPECT_EQ(facade.request(ping(2)), pong(2));
    facade.close_input();
    EXPECT_EQ(facade.wait_exit(), 0);
  }
  // One byte more ends the process at once with status 0 and no reply, even
  // with more lines waiting; so does an unterminated line past the limit.
  for (const bool terminated : {true, false}) {
    Facade facade;
    // The message with its padding fills MAX_LINE bytes and the last character makes one more. In
    // the second round that character is a space, so the limit is passed before any newline is
    // seen.
    std::string longer = message + std::string(MAX_LINE - message.size(), ' ') + (terminated ? "\n" : " ");
    ASSERT_EQ(longer.size(), MAX_LINE + 1);
    // When the child exits, the blocked write fails and the thread ends, so the exit is awaited
    // before the join. The ping behind the long line must stay unanswered.
    std::jthread writer([&] { facade.send(longer + write_json(ping(2)) + "\n"); });
    EXPECT_EQ(facade.wait_exit(), 0);
    writer.join();
    EXPECT_EQ(facade.all_output(), "");
  }
  // The last line may lack its newline.
  {
    Facade facade;
    facade.send(write_json(ping(3)));
    // End of file is what completes the unterminated line, so the input has to be closed before
    // the reply is awaited.
    facade.close_input();
    EXPECT_EQ(facade.reply(), pong(3));
    EXPECT_EQ(facade.wait_exit(), 0);
  }
}

TEST(McpFacade, ForwardsOneToolCallAsTheServerExpects) {
  StandInServer server;
  const Json trades = Json::array({{{"id", 1}}, {{"id", 2}}});
  const Json receipt = {{"kind", "backtest"},
                        {"note", "caf\xc3\xa9 \xe2\x9c\x93"},
                        {"result", {{"result", {{"metrics", {{"net", 1.5}}}, {"trades", trades}}}}}};
  server.reply_json(receipt);
  // A base with and without the final slash must lead to the same target, with no doubled slash in
  // it.
  for (const std::string& base : {server.url(), server.url() + "/"}) {
    Facade facade(forwarding_env(base));
    facade.handshake();
    const Json arguments = {{"scriptId", "s-1"}, {"z", {3, 2, 1}}, {"a", nullptr}};
    // The server is shared by both rounds, so the count is compared with its value before the call
    // rather than with a fixed number.
    const std::size_t before = server.count();
    const Json reply = facade.request(call("c1", {{"name", TOOL}, {"arguments", arguments}}));
    EXPECT_EQ(reply.at("id"), "c1");
    const auto [text, is_error] = content_of(reply);
    EXPECT_FALSE(is_error);
    // Expects the reduced form that model_receipt() makes, not the server's reply as sent. The
    // next check does not lean on that function: two entries in `trades` must give a tradesCount
    // of 2.
    EXPECT_EQ(parse_json(text), model_receipt(receipt));
    EXPECT_EQ(parse_json(text).at("result").at("result").at("seriesSummary").at("tradesCount"), 2);

    ASSERT_EQ(server.count(), before + 1);
    const Recorded request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/agent/v1/tools/" + SESSION);
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Vexlo-Agent-Capability"), CAPABILITY);
    EXPECT_EQ(request.header("X-Vexlo-Tool-Receipt"), "compact-1");
    EXPECT_FALSE(request.header("Origin"));
    // Name first, then the arguments exactly as the agent sent them.
    EXPECT_EQ(request.body, R"({"name":"vexlo_v1_script_read","arguments":{"scriptId":"s-1","z":[3,2,1],"a":null}})");

    // Without arguments, an empty object goes.
    facade.request(call("c2", {{"name", TOOL}}));
    EXPECT_EQ(server.requests().back().body, R"({"name":"vexlo_v1_script_read","arguments":{}})");
    // Arguments are the server's to judge: a list goes as it is.
    facade.request(call("c3", {{"name", TOOL}, {"arguments", {1, 2}}}));
    EXPECT_EQ(server.requests().back().body, R"({"name":"vexlo_v1_script_read","arguments":[1,2]})");
    // A name outside the catalogue never reaches the server.
    const std::size_t sent = server.count();
    // The refusal is a JSON-RPC error this time, because the name is checked before anything is
    // forwarded; the unchanged count confirms it.
    EXPECT_EQ(facade.request(call("c4", {{"name", "vexlo_v1_unknown_tool"}})),
              error_of("c4", -32602, "Invalid parameters"));
    EXPECT_EQ(server.count(), sent);

    facade.close_input();
    EXPECT_EQ(facade.wait_exit(), 0);
    EXPECT_TRUE(all_ascii(facade.all_output()));
    EXPECT_EQ(facade.error_output(), "");
  }
}

TEST(McpFacade, EnvironmentThatIsRefusedSendsNothing) {
  StandInServer server;
  // The server would answer with success, so a request that got through would show up both as an
  // accepted reply and in the final count.
  server.reply_json({{"kind", "ok"}});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string why;
    std::map<std::string, std::string> env;
  };
  // Starts from a complete, valid environment and changes one variable, so each refusal can be
  // traced to that variable alone. The helper below does the same by removing one.
  auto with = [&](const char* name, const std::string& value) {
    auto env = forwarding_env(server.url());
    env[name] = value;
    return env;
  };
  auto without = [&](const char* name) {
    auto env = forwarding_env(server.url());
    env.erase(name);
    return env;
  };
  const std::vector<Case> cases = {
      {"upper-case session", with(SESSION_VARIABLE, "0123456789ABCDEF0123456789abcdef")},
      {"short session", with(SESSION_VARIABLE, SESSION.substr(1))},
      {"long session", with(SESSION_VARIABLE, SESSION + "0")},
      {"session with a slash", with(SESSION_VARIABLE, "0123456789abcdef0123456789abcd/e")},
      {"no session", without(SESSION_VARIABLE)},
      {"no capability", without(CAPABILITY_VARIABLE)},
      {"empty capability", with(CAPABILITY_VARIABLE, "")},
      {"capability splitting the head", with(CAPABILITY_VARIABLE, "a\r\nOrigin: http://evil")},
      {"localhost", with(URL_VARIABLE, "http://localhost:" + port)},
      {"base with a path", with(URL_VARIABLE, server.url() + "/api")},
      {"base with two slashes", with(URL_VARIABLE, server.url() + "//")},
      {"https", with(URL_VARIABLE, "https://127.0.0.1:" + port)},
      {"user information", with(URL_VARIABLE, "http://user:pw@127.0.0.1:" + port)},
      {"query", with(URL_VARIABLE, server.url() + "/?x=1")},
      {"fragment", with(URL_VARIABLE, server.url() + "#x")},
      {"another loopback address", with(URL_VARIABLE, "http://127.0.0.2:" + port)},
      {"port out of range", with(URL_VARIABLE, "http://127.0.0.1:70000")},
      {"no scheme", with(URL_VARIABLE, "127.0.0.1:" + port)},
      {"empty base", with(URL_VARIABLE, "")},
  };
  for (const Case& c : cases) {
    Facade facade(c.env);
    // The handshake succeeds in spite of the bad settings; the refusal appears only when a tool is
    // called, and the child still exits with 0 afterwards.
    facade.handshake();
    expect_rejected(facade.request(call(1, {{"name", TOOL}})), c.why);
    facade.close_input();
    EXPECT_EQ(facade.wait_exit(), 0) << c.why;
  }
  EXPECT_EQ(server.count(), 0U);
}

TEST(McpFacade, ServerRepliesThatAreRejected) {
  StandInServer server;
  StandInServer elsewhere;  // where a redirect points
  elsewhere.reply_json({{"kind", "elsewhere"}});
  Facade facade(forwarding_env(server.url()));
  facade.handshake();
  struct Case {
    std::string why;
    std::string raw;
    bool accepted;
  };
  // Builds the bytes by hand, so cases with odd framing or redirect headers can stand beside
  // ordinary ones in the same table.
  auto reply = [](int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
  };
  // The body limit is tested at its last allowed size and one byte above, with a length header,
  // with the end of the stream and, for the larger body, with chunks.
  const std::string largest = padded_reply(MAX_REPLY_BODY);
  const std::string larger = padded_reply(MAX_REPLY_BODY + 1);
  const std::string location = "Location: " + elsewhere.url() + "/api/agent/v1/tools/" + SESSION + "\r\n";
  // The accepted chunked case joins the five bytes {"a": and the two bytes 1} to {"a":1}, ignoring
  // the extension x=y. The case cut short promises ten bytes and delivers two. A reply with both
  // framings is refused although its body would parse.
  const std::vector<Case> cases = {
      {"redirect", reply(302, "{}", location), false},
      {"permanent redirect", reply(308, "{}", location), false},
      {"conflict", reply(409, R"({"detail":"Session access denied"})"), false},
      {"unprocessable", reply(422, R"({"detail":"Invalid versioned action arguments"})"), false},
      {"not JSON", reply(200, "<html>"), false},
      {"empty body", reply(200, ""), false},
      {"non-finite number", reply(200, R"({"x":NaN})"), false},
      {"no status line", "garbage\r\n\r\n{}", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false},
      {"largest body", reply(200, largest), true},
      {"one byte more", reply(200, larger), false},
      {"largest body to the end of stream", "HTTP/1.1 200 OK\r\n\r\n" + largest, true},
      {"one byte more to the end of stream", "HTTP/1.1 200 OK\r\n\r\n" + larger, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2;x=y\r\n1}\r\n0\r\n\r\n", true},
      {"chunked past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt_hex(larger.size()) + "\r\n" + larger + "\r\n0\r\n\r\n",
       false},
      {"both framings",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + reply(200, R"({"kind":"late"})"), true},
  };
  for (const Case& c : cases) {
    server.reply_raw(c.raw);
    // One child goes through the whole table, so each case also shows that the rejection before it
    // left the connection usable. The case's name serves as the id, which ties a reply to its
    // case.
    const Json answer = facade.request(call(c.why, {{"name", TOOL}}));
    EXPECT_EQ(answer.at("id"), c.why);
    if (c.accepted) {
      const auto [text, is_error] = content_of(answer);
      EXPECT_FALSE(is_error) << c.why;
      EXPECT_TRUE(text != REJECTED_TEXT) << c.why;
    } else {
      expect_rejected(answer, c.why);
    }
  }
  // Exactly one request per case means that no failed call was retried, and the other server's
  // zero means that no redirect was followed.
  EXPECT_EQ(server.count(), cases.size());
  EXPECT_EQ(elsewhere.count(), 0U);
  // Nothing listens: refused like the rest.
  const int closed_port = [] {
    StandInServer gone;
    return gone.port();
  }();
  Facade unreachable(forwarding_env("http://127.0.0.1:" + std::to_string(closed_port)));
  unreachable.handshake();
  expect_rejected(unreachable.request(call(1, {{"name", TOOL}})), "nothing listens");
  facade.close_input();
  EXPECT_EQ(facade.wait_exit(), 0);
  EXPECT_TRUE(all_ascii(facade.all_output()));
  EXPECT_EQ(facade.error_output(), "");
}

// A server that takes the request and never answers: the read time-out ends
// the call with the rejection, and the next call is read and answered.
TEST(McpFacade, SilentServerEndsInTheRejection) {
  StandInServer server;
  server.reply_raw("");
  Facade facade(forwarding_env(server.url()));
  facade.handshake();
  const auto started = std::chrono::steady_clock::now();
  expect_rejected(facade.request(call(1, {{"name", TOOL}})), "silent server");
  // Proves that the call really waited for the time-out, with a second of slack. The upper bound
  // comes from line(), which gives up after thirty seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, HTTP_TIMEOUT - 1s);
  // The server thread is free for this call once the timed-out client has closed its connection,
  // which ends the waiting loop in serve().
  server.reply_json({{"kind", "awake"}});
  EXPECT_FALSE(content_of(facade.request(call(2, {{"name", TOOL}}))).second);
}

TEST(McpFacade, ProxySettingsAreIgnored) {
  StandInServer server;
  StandInServer proxy;
  server.reply_json({{"kind", "direct"}});
  proxy.reply_json({{"kind", "proxied"}});
  // The proxy points at a live server that would answer, so a facade that honoured these variables
  // would return "proxied" instead of failing in some less obvious way.
  auto env = forwarding_env(server.url());
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) env[name] = proxy.url();
  env["NO_PROXY"] = "";
  Facade facade(env);
  facade.handshake();
  const auto [text, is_error] = content_of(facade.request(call(1, {{"name", TOOL}})));
  EXPECT_FALSE(is_error);
  EXPECT_EQ(parse_json(text), Json({{"kind", "direct"}}));
  EXPECT_EQ(server.count(), 1U);
  EXPECT_EQ(proxy.count(), 0U);
}

// The loop and dispatch without a child, with the forwarding replaced.
TEST(McpDispatch, ForwardingFunctionIsAParameter) {
  std::vector<std::pair<std::string, Json>> calls;
  // Copies the name and the arguments, so they can be checked after dispatch has returned.
  const Forward record = [&](std::string_view name, const Json& arguments) {
    calls.emplace_back(std::string(name), arguments);
    return Json{{"state", {{"resultMode", "trades"}, {"resultsOpen", true}}}};
  };
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit the Forward type.
  const Forward failing = [](std::string_view, const Json&) -> Json { throw std::runtime_error("server text"); };
  const Json message = call(1, {{"name", TOOL}, {"arguments", {{"k", 1}}}});
  const auto reply = dispatch(message, record);
  ASSERT_TRUE(reply);
  // The recorder returned resultMode "trades"; the label checked here was added on the way back,
  // so receipts are reworked for the model whichever function does the forwarding.
  EXPECT_EQ(parse_json(content_of(*reply).first).at("state").at("resultTab"), "List of trades");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], std::make_pair(TOOL, Json{{"k", 1}}));
  // The exception is caught inside dispatch and becomes the fixed rejection; its message "server
  // text" must not appear in the reply.
  expect_rejected(dispatch(message, failing).value(), "failing forward");
  // Without an id the message is a notification: dispatch returns no reply, and the unchanged
  // number of calls shows that nothing was forwarded.
  EXPECT_FALSE(dispatch({{"jsonrpc", "2.0"}, {"method", "tools/call"}}, record));
  EXPECT_EQ(calls.size(), 1U);
}

}  // namespace
}  // namespace vexlo::agent::mcp
