// A stand-in for the Claude Code client in stream-json mode: it answers the
// control requests with the qualified version and a "vexlo" tool server, and
// answers every user message with one streamed text delta, the assistant
// message and a successful result.
#include <iostream>
#include <string>

#include "common/json.h"
#include "standin_io.h"

using vexlo::Json;
using namespace standin;

int main(int argc, char** argv) {
  std::string session = "standin-session";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--session-id" || std::string(argv[i]) == "--resume") session = argv[i + 1];
  int messages = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    log_received(line);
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
      if (subtype == "initialize")
        response = Json{{"claude_code_version", "2.1.309"}, {"hooks_applied", true}, {"current_permission_mode", "manual"}};
      else if (subtype == "mcp_status")
        response = Json{{"mcpServers", Json::array({Json{{"name", "vexlo"}, {"status", "connected"}}})}};
      write_line(vexlo::write_json(Json{
          {"type", "control_response"},
          {"response", {{"subtype", "success"}, {"request_id", frame.value("request_id", "")}, {"response", response}}}}));
    } else if (type == "user") {
      const std::string id = "msg_" + std::to_string(++messages);
      const auto stream = [&](Json event) {
        write_line(vexlo::write_json(
            Json{{"type", "stream_event"}, {"session_id", session}, {"parent_tool_use_id", nullptr}, {"event", event}}));
      };
      stream(Json{{"type", "message_start"}, {"message", {{"id", id}}}});
      stream(Json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "stand-in answer"}}}});
      write_line(vexlo::write_json(
          Json{{"type", "assistant"},
               {"session_id", session},
               {"parent_tool_use_id", nullptr},
               {"message", {{"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", "stand-in answer"}}})}}}}));
      write_line(vexlo::write_json(Json{{"type", "result"},
                                        {"session_id", session},
                                        {"parent_tool_use_id", nullptr},
                                        {"subtype", "success"},
                                        {"is_error", false},
                                        {"result", "stand-in answer"},
                                        {"errors", Json::array()}}));
    }
  }
  return 0;
}
