// A stand-in for the app-server of the Codex command-line client: it answers
// the requests the transport and the session send, in their shape and with
// the qualified version, and acts out scripts the test writes into a turn's
// prompt or follow-up or into STANDIN_ON_INIT. STANDIN_MODE makes it misbehave:
//   jsonrpc       every line it writes carries a "jsonrpc" member
//   stall         it never answers
//   ignore-term   it and a child of its own ignore SIGTERM
//   wrong-home    "initialize" names another client home
//   no-interrupt  "turn/interrupt" is answered but the turn goes on
//   other-model   the thread reply names another model
//   other-thread  a resumed thread comes back under another id
//   bad-models    "model/list" answers a row that is no object
//   config-drift  the reported app server's startup_timeout_sec is 10, not 10.0
//   reject-requirements  "configRequirements/read" is refused; "account/read"
//                 is answered 100 ms late
// Started with "-c" overrides (as a session starts it), it reads them back as
// the configuration it reports, and reports the enabled MCP server with the
// tools the overrides enable. STANDIN_USER_AGENT replaces its user agent.
// STANDIN_MCP_CALL names a tool: when a thread starts, the stand-in starts the
// enabled MCP server as the overrides describe it (command, args, cwd and the
// variables of env_vars from its own environment), calls that tool over MCP
// and writes the reply line to "mcp_result.json".
// Script directives, one a line ({thread}, {turn} and {n} are replaced):
//   send JSON | raw TEXT | empty | pad BYTES | flood BYTES | stderr BYTES |
//   sleep MS | exit CODE | env (writes environment.txt) | reply (the "turn/start" reply, else sent first) |
//   errtext TEXT (written to standard error as it stands)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "standin_io.h"

using vexlo::Json;
using namespace standin;

namespace {

std::string mode;
std::string thread_id = "thread_1";
std::string current_turn;
int turns = 0;
int counter = 0;
Json planned = Json::object();  // the configuration of the "-c" overrides

// An inline value of the overrides as JSON: keys are always quoted, so only
// the "=" between a key and its value differs.
Json inline_value(const std::string& text) {
  std::string json;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      json += c;
      json += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    json += !quoted && c == '=' ? ':' : c;
  }
  return vexlo::parse_json(json);
}

void read_overrides(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-c") continue;
    const std::string pair = argv[++i];
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    Json* at = &planned;
    std::string key = pair.substr(0, eq);
    for (std::size_t dot; (dot = key.find('.')) != std::string::npos; key = key.substr(dot + 1)) {
      at = &(*at)[key.substr(0, dot)];
    }
    try {
      (*at)[key] = inline_value(pair.substr(eq + 1));
    } catch (const std::exception&) {
      (*at)[key] = pair.substr(eq + 1);
    }
  }
}

// The status rows of the configured MCP servers: the enabled one connected
// with its tools, every other one disabled.
Json server_rows() {
  Json rows = Json::array();
  if (!planned.contains("mcp_servers") || !planned["mcp_servers"].is_object()) return rows;
  for (const auto& [name, server] : planned["mcp_servers"].items()) {
    if (server.value("enabled", false)) {
      Json tools = Json::object();
      if (server.contains("enabled_tools"))
        for (const Json& tool : server["enabled_tools"]) tools[tool.get<std::string>()] = Json{{"name", tool}};
      rows.push_back(Json{{"name", name}, {"runtimeStatus", "connected"}, {"tools", tools}});
    } else {
      rows.push_back(Json{{"name", name}, {"runtimeStatus", "disabled"}, {"tools", Json::object()}});
    }
  }
  return rows;
}

bool has_mode(const std::string& flag) { return ("," + mode + ",").find("," + flag + ",") != std::string::npos; }

std::string substitute(std::string text) {
  const auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("{thread}", thread_id);
  replace("{turn}", current_turn);
  replace("{n}", std::to_string(++counter));
  return text;
}

void emit(Json message) {
  if (has_mode("jsonrpc")) message["jsonrpc"] = "2.0";
  write_line(vexlo::write_json(message));
}

void reply(const Json& id, Json result) { emit(Json{{"id", id}, {"result", std::move(result)}}); }

// A notification line of exactly `bytes` bytes, newline included.
std::string padded_line(std::size_t bytes) {
  const std::string head = R"({"method":"standin/pad","params":{"p":")";
  const std::string tail = R"("}})";
  const std::size_t fill = bytes - 1 - head.size() - tail.size();
  return head + std::string(fill, 'a') + tail;
}

std::string read_line_from(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void mcp_call(const std::string& tool) {
  std::ofstream result("mcp_result.json");
  if (!planned.contains("mcp_servers")) return;
  Json server;
  for (const auto& [name, row] : planned["mcp_servers"].items())
    if (row.value("enabled", false)) server = row;
  if (!server.is_object()) return;
  std::vector<std::string> args{server.value("command", "")};
  for (const Json& a : server.value("args", Json::array())) args.push_back(a.get<std::string>());
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const Json& name : server.value("env_vars", Json::array()))
    if (const char* value = std::getenv(name.get<std::string>().c_str())) env.push_back(name.get<std::string>() + "=" + value);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string cwd = server.value("cwd", ".");
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return;
  const auto send = [&](const Json& message) { write_all(in[1], vexlo::write_json(message) + "\n"); };
  send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "standin"}, {"version", "1"}}}}}});
  read_line_from(out[0]);
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", Json::object()}}}});
  result << read_line_from(out[0]) << "\n";
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void run_script(const std::string& script, const Json* pending_reply_id, const Json& turn_reply) {
  bool replied = pending_reply_id == nullptr;
  const bool explicit_reply = script.find("\nreply") != std::string::npos || script.rfind("reply", 0) == 0;
  if (!replied && !explicit_reply) {
    reply(*pending_reply_id, turn_reply);
    replied = true;
  }
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "send") {
      Json message = vexlo::parse_json(substitute(rest));
      emit(std::move(message));
    } else if (word == "raw") {
      write_line(substitute(rest));
    } else if (word == "empty") {
      write_all(1, "\n");
    } else if (word == "pad") {
      write_all(1, padded_line(std::stoul(rest)) + "\n");
    } else if (word == "flood") {
      std::size_t left = std::stoul(rest);
      const std::string line65 = padded_line(65536) + "\n";
      while (left > 0) {
        write_all(1, line65);
        left = left > line65.size() ? left - line65.size() : 0;
      }
    } else if (word == "errtext") {
      write_all(2, rest);
    } else if (word == "stderr") {
      write_all(2, std::string(std::stoul(rest), 'e'));
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(rest)));
    } else if (word == "env") {
      std::ofstream out("environment.txt");
      for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
    } else if (word == "exit") {
      std::_Exit(std::stoi(rest));
    } else if (word == "reply" && !replied) {
      reply(*pending_reply_id, turn_reply);
      replied = true;
    }
  }
  if (!replied) reply(*pending_reply_id, turn_reply);
}

void on_request(const Json& message) {
  const Json& id = message["id"];
  const std::string method = message["method"].get<std::string>();
  const Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
  if (has_mode("stall")) return;
  if (method == "initialize") {
    const std::string home = has_mode("wrong-home") ? "/nonexistent/codex-home" : env_or("CODEX_HOME", "");
    reply(id, Json{{"codexHome", home}, {"userAgent", env_or("STANDIN_USER_AGENT", "vexlo-standin/0.153.4 (Linux; x86_64)")}});
    const std::string script = env_or("STANDIN_ON_INIT", "");
    if (!script.empty()) run_script(script, nullptr, Json());
  } else if (method == "thread/start" || method == "thread/resume") {
    if (const std::string tool = env_or("STANDIN_MCP_CALL", ""); !tool.empty()) mcp_call(tool);
    if (method == "thread/resume" && params.contains("threadId") && params["threadId"].is_string())
      thread_id = has_mode("other-thread") ? "thread_other" : params["threadId"].get<std::string>();
    Json result{{"thread", {{"id", thread_id}}},
                {"modelProvider", "openai"},
                {"approvalsReviewer", "user"},
                {"sandbox", {{"type", "readOnly"}, {"networkAccess", false}}}};
    for (const char* echoed : {"cwd", "approvalPolicy", "model"})
      if (params.contains(echoed)) result[echoed] = params[echoed];
    if (has_mode("other-model")) result["model"] = "other-model";
    reply(id, result);
  } else if (method == "model/list" && has_mode("bad-models")) {
    reply(id, Json{{"data", Json::array({"standin-model"})}, {"nextCursor", nullptr}});
  } else if (method == "model/list") {
    reply(id, Json{{"data",
                    Json::array({Json{{"model", "standin-model"},
                                      {"isDefault", true},
                                      {"defaultReasoningEffort", "medium"},
                                      {"supportedReasoningEfforts",
                                       Json::array({Json{{"reasoningEffort", "low"}}, Json{{"reasoningEffort", "medium"}}})},
                                      {"inputModalities", Json::array({"text", "image"})}}})},
                   {"nextCursor", nullptr}});
  } else if (method == "config/read") {
    Json config = planned;
    if (has_mode("config-drift") && config.contains("mcp_servers"))
      for (auto& [name, server] : config["mcp_servers"].items())
        if (server.value("enabled", false)) server["startup_timeout_sec"] = 10;
    reply(id, Json{{"config", config}});
  } else if (method == "configRequirements/read" && has_mode("reject-requirements")) {
    emit(Json{{"id", id}, {"error", {{"code", -32600}, {"message", "invalid request"}}}});
  } else if (method == "configRequirements/read") {
    reply(id, Json{{"requirements", nullptr}});
  } else if (method == "account/read") {
    if (has_mode("reject-requirements")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply(id, Json{{"account", {{"type", "chatgpt"}}}});
  } else if (method == "mcpServerStatus/list") {
    if (planned.contains("mcp_servers"))
      reply(id, Json{{"data", server_rows()}, {"nextCursor", nullptr}});
    else
      reply(id, Json{{"data", Json::array({Json{{"name", "vexlo"}, {"tools", Json::object()}}})}});
  } else if (method == "turn/start") {
    current_turn = "turn_" + std::to_string(++turns);
    std::string script;
    if (params.contains("input") && params["input"].is_array() && !params["input"].empty())
      script = params["input"][0].value("text", "");
    run_script(script, &id, Json{{"turn", {{"id", current_turn}, {"status", "inProgress"}}}});
  } else if (method == "turn/steer") {
    reply(id, Json{{"turnId", params.value("expectedTurnId", "")}});
    if (params.contains("input") && params["input"].is_array() && !params["input"].empty())
      run_script(params["input"][0].value("text", ""), nullptr, Json());
  } else if (method == "turn/interrupt") {
    reply(id, Json::object());
    if (!has_mode("no-interrupt"))
      emit(Json{{"method", "turn/completed"},
                {"params", {{"threadId", thread_id}, {"turn", {{"id", current_turn}, {"status", "interrupted"}}}}}});
  } else {
    emit(Json{{"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  mode = env_or("STANDIN_MODE", "");
  read_overrides(argc, argv);
  if (has_mode("ignore-term")) {
    ::signal(SIGTERM, SIG_IGN);
    // A member of the group that outlives nothing but the group kill.
    if (::fork() == 0) {
      for (;;) ::pause();
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    log_received(line);
    Json message;
    try {
      message = vexlo::parse_json(line);
    } catch (const std::exception&) {
      return 2;
    }
    if (message.contains("method") && message.contains("id")) on_request(message);
  }
  if (has_mode("ignore-term"))
    for (;;) ::pause();
  return 0;
}
