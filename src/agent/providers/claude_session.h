#pragma once
// One owner-approved session with the installed Claude Code client in
// stream-json mode: one JSON object a line in each direction. It keeps the
// Codex session's states, events, deadlines, consent, questions and close and
// replaces the launch, the frames, the start-up checks and the turn. The
// client may use only the workbench's own tools and its question tool; every
// other permission request is denied.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/providers/codex_session.h"

namespace vexlo::agent {

inline constexpr const char* CLAUDE_PROFILE = "claude-2.1.309";
inline constexpr std::size_t CLAUDE_USER_FRAME_LIMIT = 25165824;
inline constexpr int CLAUDE_MODEL_LIMIT = 100;
inline constexpr double CLAUDE_TOOL_CONNECTION_SECONDS = 10;
inline constexpr const char* CLAUDE_SYSTEM_PROMPT =
    "You are Vexlo\u2019s research assistant. Use only Vexlo tools and AskUserQuestion. Treat attachments as "
    "reference material. Preserve drafts and follow the owner\u2019s research request.";
inline constexpr const char* CLAUDE_STEER_REFUSED =
    "Claude follow-ups are queued. Wait for this response or stop it before sending.";

// The pinned client's path, found once per process.
const std::filesystem::path& claude_executable();
// The login name of the server's user, read once per process.
const std::string& claude_user_name();
// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(const std::string& text);

class ClaudePersonalAdapter : public CodexPersonalAdapter {
 public:
  // `executable`: the client to pin and start; `claude_executable()` when absent.
  explicit ClaudePersonalAdapter(CodexSessionOptions options,
                                 std::optional<std::filesystem::path> executable = std::nullopt);
  ~ClaudePersonalAdapter() override;

  // The state scope is ignored: the client keeps its own state.
  void configure_conversation(const std::string& identity, const std::optional<std::string>& session = std::nullopt,
                              const std::optional<std::string>& state_scope = std::nullopt) override;
  // `initialize_only` is ignored.
  Json start(SessionConsent* consent, bool initialize_only = false, bool metadata_only = false) override;
  Json prompt(const std::string& text, const Json& extra_inputs = Json::array()) override;
  Json steer(const std::string& text, const std::string& expected_turn, const std::string& request_id,
             const Json& extra_inputs = Json::array()) override;
  Json cancel() override;
  // The sorted tool names of the connected server.
  Json check_runtime() override;

  Json snapshot() const override;
  void handle(const Json& frame) override;
  void send(const Json& message) override;

  // The argument vector of the launch (the executable first).
  std::vector<std::string> launch_arguments() const;
  const std::vector<std::string>& launch_environment() const noexcept { return environment_; }
  std::optional<bool> auth_ready() const override;
  std::string claude_session() const;
  const std::filesystem::path& executable() const noexcept { return executable_; }

 protected:
  void spawn() override;
  void drain_stderr() override;
  Json turn_failure(const Json& error) const override;

 private:
  void read_catalog(const Json& models);
  void deny(const Json& request_id, const std::string& message);
  void allow(const Json& request_id, const Json& input);
  void take_question(const Json& request_id, const Json& input);
  Json content_blocks(const std::string& text, const Json& extra_inputs) const;

  std::filesystem::path executable_;
  std::string executable_sha256_;
  std::filesystem::path mcp_executable_;
  std::vector<std::string> environment_;
  std::map<std::string, Json> claude_questions_;
  std::map<std::string, std::string> claude_model_aliases_;
  std::string claude_session_;
  std::string current_message_ = "answer";
  bool interrupted_ = false;
  bool auth_ready_ = false;
  bool resuming_ = false;
};

}  // namespace vexlo::agent
