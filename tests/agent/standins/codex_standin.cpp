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
// Script directives, one a line ({thread}, {turn} and {n} are replaced); when
// the text holds a line "#script", only the lines after it are read:
//   send JSON | raw TEXT | empty | pad BYTES | flood BYTES | stderr BYTES |
//   sleep MS | exit CODE | env (writes environment.txt) | reply (the "turn/start" reply, else sent first) |
//   errtext TEXT (written to standard error as it stands)
//   say TEXT        an agent message of the turn
//   ask JSON        asks the owner the questions of JSON and waits for the
//                   answer, then says "answered: " and the reply's result
//   mcp TOOL JSON   calls TOOL with the arguments JSON through the enabled MCP
//                   server; a receipt that asks the owner's permission is
//                   polled until decided; then says "tool: " and the receipt
//   seen            says what the turn was given besides its first text: for
//                   a local image "image BYTES SHA256" of the file as it is
//                   now, for a text item its text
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
#include "common/sha256.h"
#include "standin_io.h"

using vexlo::Json;
using namespace standin;

namespace {

std::string mode;
std::string thread_id = "thread_1";
std::string current_turn;
int turns = 0;
int counter = 0;
Json turn_inputs = Json::array();  // the current turn's input items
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

// The enabled MCP server of the overrides, started as they describe it
// (command, args, cwd and the variables of env_vars from this environment).
class McpChild {
 public:
  bool start() {
    if (!planned.contains("mcp_servers")) return false;
    Json server;
    for (const auto& [name, row] : planned["mcp_servers"].items())
      if (row.value("enabled", false)) server = row;
    if (!server.is_object()) return false;
    std::vector<std::string> args{server.value("command", "")};
    for (const Json& a : server.value("args", Json::array())) args.push_back(a.get<std::string>());
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const Json& name : server.value("env_vars", Json::array()))
      if (const char* value = std::getenv(name.get<std::string>().c_str()))
        env.push_back(name.get<std::string>() + "=" + value);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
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
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) return false;
    send(Json{{"jsonrpc", "2.0"}, {"id", ++next_}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "standin"}, {"version", "1"}}}}}});
    read_line_from(out_);
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return true;
  }
  // The reply line of a tool call.
  std::string call(const std::string& tool, const Json& arguments) {
    send(Json{{"jsonrpc", "2.0"}, {"id", ++next_}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}});
    return read_line_from(out_);
  }
  ~McpChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  void send(const Json& message) { write_all(in_, vexlo::write_json(message) + "\n"); }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
};

void mcp_call(const std::string& tool) {
  std::ofstream result("mcp_result.json");
  McpChild child;
  if (!child.start()) return;
  result << child.call(tool, Json::object()) << "\n";
}

void say(const std::string& text) {
  emit(Json{{"method", "item/completed"},
            {"params",
             {{"threadId", thread_id},
              {"turnId", current_turn},
              {"item", {{"type", "agentMessage"}, {"id", "item_" + std::to_string(++counter)}, {"text", text}}}}}});
}

// The receipt in a tool call's reply, or null.
Json receipt_of(const std::string& line) {
  try {
    const Json reply = vexlo::parse_json(line);
    return vexlo::parse_json(reply["result"]["content"][0]["text"].get<std::string>());
  } catch (const std::exception&) {
    return Json();
  }
}

void tool_call(const std::string& rest) {
  const std::size_t space = rest.find(' ');
  const std::string tool = rest.substr(0, space);
  const Json arguments = space == std::string::npos ? Json::object() : vexlo::parse_json(rest.substr(space + 1));
  McpChild child;
  if (!child.start()) return say("tool: unavailable");
  Json receipt = receipt_of(child.call(tool, arguments));
  // The owner decides; the agent can only wait and look again.
  if (receipt.is_object() && receipt.value("status", "") == "permission_required" && receipt.contains("requestId")) {
    const Json asked{{"requestId", receipt["requestId"]}};
    for (int i = 0; i < 1200; ++i) {
      const Json seen = receipt_of(child.call("vexlo_v1_permission_get", asked));
      if (!seen.is_object() || seen.value("status", "") != "pending") {
        receipt = seen;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  say("tool: " + vexlo::write_json(receipt));
}

// Sends a question request and reads until its reply; other requests that
// come meanwhile are not expected and are refused.
void ask(const std::string& questions) {
  const std::string id = "ask_" + std::to_string(++counter);
  emit(Json{{"id", id},
            {"method", "item/tool/requestUserInput"},
            {"params", {{"threadId", thread_id}, {"turnId", current_turn}, {"itemId", id},
                        {"questions", vexlo::parse_json(questions)}}}});
  std::string line;
  while (std::getline(std::cin, line)) {
    log_received(line);
    Json message;
    try {
      message = vexlo::parse_json(line);
    } catch (const std::exception&) {
      std::_Exit(2);
    }
    if (message.contains("id") && message["id"] == id && !message.contains("method")) {
      say("answered: " + vexlo::write_json(message.contains("result") ? message["result"] : message));
      return;
    }
    if (message.contains("method") && message.contains("id"))
      emit(Json{{"id", message["id"]}, {"error", {{"code", -32603}, {"message", "busy"}}}});
  }
  std::_Exit(0);
}

void report_inputs() {
  std::string out;
  for (std::size_t i = 1; i < turn_inputs.size(); ++i) {
    const Json& item = turn_inputs[i];
    if (item.value("type", "") == "localImage") {
      std::ifstream file(item.value("path", ""), std::ios::binary);
      std::stringstream bytes;
      bytes << file.rdbuf();
      const std::string data = file ? bytes.str() : std::string();
      out += "image " + std::to_string(data.size()) + " " + vexlo::sha256_hex(data) + "\n";
    } else if (item.value("type", "") == "text") {
      out += item.value("text", "") + "\n";
    }
  }
  say(out.empty() ? "nothing" : out);
}

void run_script(const std::string& script, const Json* pending_reply_id, const Json& turn_reply) {
  bool replied = pending_reply_id == nullptr;
  const bool explicit_reply = script.find("\nreply") != std::string::npos || script.rfind("reply", 0) == 0;
  if (!replied && !explicit_reply) {
    reply(*pending_reply_id, turn_reply);
    replied = true;
  }
  std::string body = script;
  if (const std::size_t marked = ("\n" + body).find("\n#script\n"); marked != std::string::npos)
    body = body.substr(marked + 8);
  std::istringstream lines(body);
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
    } else if (word == "say") {
      say(substitute(rest));
    } else if (word == "ask") {
      ask(rest);
    } else if (word == "mcp") {
      tool_call(rest);
    } else if (word == "seen") {
      report_inputs();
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
    turn_inputs = params.contains("input") && params["input"].is_array() ? params["input"] : Json::array();
    if (!turn_inputs.empty()) script = turn_inputs[0].value("text", "");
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
