// A stand-in for the Claude Code client in stream-json mode: it answers the
// control requests with the qualified version and a "vexlo" tool server, and
// answers every user message with one streamed text delta, the assistant
// message and a successful result.
// At its start it writes its arguments (after the program name) to
// "argv.json" and its environment to "environment.txt" in its working folder.
// Lines over 64 KiB are logged as {"bytes": their size}.
// Read from its environment (a wrapper sets them):
//   STANDIN_ACCOUNT  the "account" record of the initialize reply (JSON)
//   STANDIN_MODELS   the "models" list of the initialize reply (JSON)
//   STANDIN_INIT     members laid over the initialize reply (JSON)
//   STANDIN_TOOLS    comma-separated tool names of the "vexlo" server
//   STANDIN_PENDING  how many "mcp_status" replies say "pending" first
// A user message whose first text starts with "script\n" is acted out line by
// line instead ({session} is replaced):
//   send JSON | answer (the usual answer) | hold (the result comes on "interrupt")
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "standin_io.h"

extern char** environ;

using vexlo::Json;
using namespace standin;

namespace {

std::string session = "standin-session";
int messages = 0;
bool holding = false;

Json env_json(const char* name, Json fallback) {
  const std::string text = env_or(name, "");
  return text.empty() ? fallback : vexlo::parse_json(text);
}

void emit(const Json& frame) { write_line(vexlo::write_json(frame)); }

Json result_frame() {
  return Json{{"type", "result"},      {"session_id", session}, {"parent_tool_use_id", nullptr},
              {"subtype", "success"},  {"is_error", false},     {"result", "stand-in answer"},
              {"errors", Json::array()}};
}

void answer() {
  const std::string id = "msg_" + std::to_string(++messages);
  const auto stream = [&](Json event) {
    emit(Json{{"type", "stream_event"}, {"session_id", session}, {"parent_tool_use_id", nullptr}, {"event", event}});
  };
  stream(Json{{"type", "message_start"}, {"message", {{"id", id}}}});
  stream(Json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "stand-in answer"}}}});
  emit(Json{{"type", "assistant"},
            {"session_id", session},
            {"parent_tool_use_id", nullptr},
            {"message", {{"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", "stand-in answer"}}})}}}});
  emit(result_frame());
}

void act(const std::string& script) {
  std::istringstream lines(script);
  std::string line;
  std::getline(lines, line);  // "script"
  while (std::getline(lines, line)) {
    for (std::size_t at = line.find("{session}"); at != std::string::npos; at = line.find("{session}"))
      line.replace(at, 9, session);
    if (line.rfind("send ", 0) == 0)
      write_line(line.substr(5));
    else if (line == "answer")
      answer();
    else if (line == "hold")
      holding = true;
  }
}

Json tool_rows() {
  Json tools = Json::array();
  std::stringstream names(env_or("STANDIN_TOOLS", ""));
  for (std::string name; std::getline(names, name, ',');)
    if (!name.empty()) tools.push_back(Json{{"name", name}});
  return tools;
}

void record_start(int argc, char** argv) {
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream("argv.json") << vexlo::write_json(args) << "\n";
  std::ofstream env("environment.txt");
  for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--session-id" || std::string(argv[i]) == "--resume") session = argv[i + 1];
  record_start(argc, argv);
  int pending = std::stoi(env_or("STANDIN_PENDING", "0"));
  std::string line;
  while (std::getline(std::cin, line)) {
    log_received(line.size() > 65536 ? vexlo::write_json(Json{{"bytes", line.size() + 1}}) : line);
    Json frame;
    try {
      frame = vexlo::parse_json(line);
    } catch (const std::exception&) {
      return 2;
    }
    const std::string type = frame.value("type", "");
    if (type == "control_request") {
      const Json& request = frame["request"];
      const std::string subtype = request.value("subtype", "");
      Json response = Json::object();
      if (subtype == "initialize") {
        response = Json{{"claude_code_version", "2.1.309"},
                        {"hooks_applied", true},
                        {"current_permission_mode", "manual"},
                        {"account", env_json("STANDIN_ACCOUNT", Json{{"tokenSource", "oauth"}, {"apiProvider", "firstParty"}})},
                        {"models", env_json("STANDIN_MODELS", Json::array({Json{{"value", "default"},
                                                                                {"supportedEffortLevels", {"high"}}}}))}};
        const Json overrides = env_json("STANDIN_INIT", Json::object());
        for (const auto& [key, value] : overrides.items()) response[key] = value;
      } else if (subtype == "mcp_status") {
        const char* status = pending > 0 ? "pending" : "connected";
        if (pending > 0) --pending;
        response = Json{{"mcpServers", Json::array({Json{{"name", "vexlo"}, {"status", status}, {"tools", tool_rows()}}})}};
      }
      emit(Json{{"type", "control_response"},
                {"response", {{"subtype", "success"}, {"request_id", frame.value("request_id", "")}, {"response", response}}}});
      if (subtype == "interrupt" && holding) {
        holding = false;
        emit(result_frame());
      }
    } else if (type == "user") {
      const Json& content = frame["message"]["content"];
      const std::string text = content.is_array() && !content.empty() ? content[0].value("text", "") : "";
      if (text.rfind("script\n", 0) == 0)
        act(text);
      else
        answer();
    }
  }
  return 0;
}
