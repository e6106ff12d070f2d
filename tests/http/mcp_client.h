/*
 * Runs a server command as a child process and exchanges JSON-RPC messages with it, one JSON text
 * per line. A tool call goes through call(), request(), send() and reply() in turn, and reply()
 * returns the next line whatever its id. Requests therefore go one at a time, each answer read
 * before the next is sent. Broken pipes, timeouts and an ended child throw, while wrong content is
 * recorded as a test failure.
 */
#pragma once
// A stand-in MCP client of the tests' own over pipes, for the end-to-end
// tests of the agent facade.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "headless_server.h"

namespace vexlo::http::testing {

// The stand-in MCP client: an MCP server command (`vexlo --agent-mcp`) with
// pipes on its standard streams, on the test's environment cleared of the
// workbench's variables plus `env`.
class McpClient {
 public:
#ifdef VEXLO_EXECUTABLE
  explicit McpClient(const std::map<std::string, std::string>& env) : McpClient({VEXLO_EXECUTABLE, "--agent-mcp"}, env) {}
#endif
  McpClient(const std::vector<std::string>& command, const std::map<std::string, std::string>& env) {
    // Process-wide: a write to a child that has gone then returns an error, which send() turns
    // into an exception, instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own input, it would never see end of input.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn(command, child_environment(env), input[0], output[1], null);
    ::close(null);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~McpClient() {
    // End of input asks the child to finish; it has about 5 s (250 looks, 20 ms apart) before
    // SIGKILL.
    if (in_ >= 0) ::close(in_);
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void send(const Json& message) {
    const std::string line = write_json(message) + "\n";
    std::string_view bytes = line;
    // A pipe may take only part of a long message, so the rest is written again.
    while (!bytes.empty()) {
      const ssize_t written = ::write(in_, bytes.data(), bytes.size());
      if (written <= 0) throw std::runtime_error("the facade stopped reading");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  Json reply() {
    // One deadline for the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string text = pending_.substr(0, end);
        // Bytes after the newline stay for the next reply().
        pending_.erase(0, end + 1);
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "non-ASCII output";
        return parse_json(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no reply from the facade");
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("no reply from the facade");
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the facade ended");
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  Json request(const std::string& method, Json params) {
    const int id = ++next_id_;
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    Json answer = reply();
    EXPECT_EQ(answer["id"], id) << answer.dump();
    return answer;
  }
  // The receipt of a tool call; fails the test on an error result.
  Json call(const std::string& name, const Json& arguments) {
    const Json answer = request("tools/call", Json{{"name", name}, {"arguments", arguments}});
    const Json& result = answer["result"];
    EXPECT_EQ(result["isError"], false) << name << " " << answer.dump();
    // The tool's result is JSON inside a text string, hence a second parse.
    return parse_json(result["content"][0]["text"].get<std::string>());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  int next_id_ = 0;
};

}  // namespace vexlo::http::testing
