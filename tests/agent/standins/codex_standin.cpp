// A stand-in for the app-server of the Codex command-line client: it answers
// the requests the transport and the session send, in their shape and with
// the qualified version, and acts out scripts the test writes into a turn's
// prompt or follow-up or into STANDIN_ON_INIT. STANDIN_MODE makes it misbehave:
//   jsonrpc       every line it writes carries a "jsonrpc" member
//   stall         it never answers
//   ignore-term   it and a child of its own ignore SIGTERM
//   wrong-home    "initialize" names another client home
//   no-interrupt  "turn/interrupt" is answered but the turn goes on
// Script directives, one a line ({thread}, {turn} and {n} are replaced):
//   send JSON | raw TEXT | empty | pad BYTES | flood BYTES | stderr BYTES |
//   sleep MS | exit CODE | env (writes environment.txt) | reply (the "turn/start" reply, else sent first)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
    reply(id, Json{{"codexHome", home}, {"userAgent", "vexlo-standin/0.153.4 (Linux; x86_64)"}});
    const std::string script = env_or("STANDIN_ON_INIT", "");
    if (!script.empty()) run_script(script, nullptr, Json());
  } else if (method == "thread/start" || method == "thread/resume") {
    reply(id, Json{{"thread", {{"id", thread_id}}}});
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
    reply(id, Json{{"config", Json::object()}});
  } else if (method == "configRequirements/read") {
    reply(id, Json{{"requirements", nullptr}});
  } else if (method == "account/read") {
    reply(id, Json{{"account", {{"type", "chatgpt"}}}});
  } else if (method == "mcpServerStatus/list") {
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

int main() {
  mode = env_or("STANDIN_MODE", "");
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
