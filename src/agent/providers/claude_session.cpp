/*
 * Runs a Claude Code client as a child process and makes it look like a Codex session to the base
 * classes. Outgoing requests and question answers pass through send(), which rewrites them as
 * Claude control frames; incoming frames reach handle(), which turns them into the
 * method-and-params notifications that CodexPersonalAdapter takes. configure_conversation() has to
 * come before start(), and start() has to reach "ready" before prompt() will accept a message. A
 * metadata-only start may be followed by a full start that keeps the same process. Session, turn,
 * phase and pending questions are shared between callers and the frame handler under
 * state_mutex().
 */
#include "agent/providers/claude_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "agent/providers/models.h"
#include "agent/store/records.h"
#include "agent/tools/catalogue.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/text.h"
#include "foundation/server/base64.h"
#include "foundation/workspace/files.h"

namespace vexlo::agent {
namespace fs = std::filesystem;
namespace {

constexpr const char* OUTSIDE_ACCESS = "This operation is outside Vexlo research access.";
constexpr const char* ONLY_VEXLO_TOOLS = "Only Vexlo research tools are available.";
constexpr std::string_view CLIENT_TOOL_PREFIX = "mcp__vexlo__";
// Cut from model values in read_catalog(), so "sonnet[1m]" is listed as "sonnet"; the full value
// is kept as the alias that prompt() sends.
constexpr const char* LONG_CONTEXT_SUFFIX = "[1m]";

// Upper-case digits fail. configure_conversation() uses the checked text as a directory name, so
// no slash or dot can get into the path.
bool lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Shapes 32 random hex digits as a version 4 UUID. Digit 12 is forced to 4, and digit 16 keeps its
// low two bits to pick one of 8, 9, a or b: an "e" is 14, 14 & 3 is 2, which gives "a".
std::string new_uuid() {
  std::string hex = foundation::workspace::random_hex(32);
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Takes clock readings in seconds, so 2.0 to 3.5 gives 1500. A clock that steps back gives 0
// rather than a negative time.
long long elapsed_ms(double from, double to) { return std::max(0LL, static_cast<long long>((to - from) * 1000)); }

std::string spaced(const Json& value) { return write_json(value, {.ensure_ascii = true, .spaced = true}); }

// A tokenSource key decides alone when present: null, an empty string or "none" means signed out,
// even if an email is also given. The email is consulted only when that key is absent, and a blank
// one does not count.
bool signed_in(const Json& account) {
  if (account.is_object() && account.contains("tokenSource")) {
    const Json& source = account["tokenSource"];
    return !source.is_null() && !(source.is_string() && (source.get<std::string>().empty() || source == "none"));
  }
  const Json& email = member(account, "email");
  return email.is_string() && !text::trim(email.get<std::string>()).empty();
}

// Loads the whole file into memory. A file that cannot be opened is reported as a changed
// attachment, because it is read at delivery and not when it was attached.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ActionError("Attachment changed before delivery");
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A missing or unreadable client ends the start with the file's own error,
// as a setup for the owner to complete rather than a fault of the server.
std::string client_digest(const fs::path& executable) {
  try {
    return file_digest(executable);
  } catch (const RuntimeFailure& error) {
    throw setup_error(error.what());
  }
}

// Matches the exact lower-case suffix, so ".jpeg" and ".PNG" give nullptr, which content_blocks()
// turns into a refusal.
const char* image_media_type(const fs::path& path) {
  const std::string suffix = path.extension().string();
  if (suffix == ".png") return "image/png";
  if (suffix == ".jpg") return "image/jpeg";
  if (suffix == ".webp") return "image/webp";
  return nullptr;
}

}  // namespace

const fs::path& claude_executable() {
  static const fs::path path = claude_path();
  return path;
}

const std::string& claude_user_name() {
  // The name is copied out because getpwuid() returns storage that a later call may overwrite. It
  // is looked up once per process, and a user with no passwd entry gets an empty name.
  static const std::string name = [] {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr)
      return std::string(entry->pw_name);
    return std::string();
  }();
  return name;
}

// Checks the shape only: 36 characters with dashes at 8, 13, 18 and 23 and hex digits elsewhere.
// Upper case and any UUID version pass.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // The cast above matters because isxdigit() is undefined for negative char values, which
      // bytes outside ASCII can be.
      return false;
    }
  }
  return true;
}

namespace {
CodexSessionOptions without_layers(CodexSessionOptions options) {
  // The Codex plan under the chain's first digest is built with no layers,
  // and never runs: a deployment without a Codex backend still serves Claude.
  options.inventories.clear();
  if (!options.chatgpt_base_url) options.chatgpt_base_url = configured_chatgpt_base_url().value_or("");
  return options;
}
}  // namespace

// The base is built from a copy of the options made by without_layers(), so the pins are still
// there for the initialisers that follow. The body then replaces the Codex identity, digest and
// environment that the base set up.
ClaudePersonalAdapter::ClaudePersonalAdapter(CodexSessionOptions options, std::optional<fs::path> executable)
    : CodexPersonalAdapter(without_layers(options)),
      executable_(executable ? *executable : claude_executable()),
      executable_sha256_(options.pins ? options.pins->claude_sha256 : build_pins().claude_sha256),
      claude_session_(new_uuid()) {
  mode_ = "claude-personal";
  profile_ = CLAUDE_PROFILE;
  mcp_executable_ = frozen_mcp_executable_ ? *frozen_mcp_executable_ : fs::path();
  std::lock_guard lock(state_mutex());
  provider_state_home_.reset();
  // Folds the client version into the digest that start() hands to the consent, so a plan for
  // another version has a different digest. The order matters: plan_digest_ on the right is still
  // the base's value.
  plan_digest_ = sha256_hex(std::string("claude:") + CLAUDE_VERSION + ":" + plan_digest_);
  environment_ = {"PATH=/usr/bin:/bin",
                  "HOME=" + codex_user_home().string(),
                  "USER=" + claude_user_name(),
                  "TMPDIR=" + scratch().string(),
                  "DISABLE_AUTOUPDATER=1",
                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                  "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1",
                  "VEXLO_AGENT_URL=" + origin_,
                  "VEXLO_AGENT_SESSION=" + session_id_,
                  "VEXLO_AGENT_CAPABILITY=" + capability_};
  // The two lists have to stay equal; configure_conversation() rewrites TMPDIR in environment_ and
  // copies it here again.
  env_ = environment_;
}

ClaudePersonalAdapter::~ClaudePersonalAdapter() {
  // The tasks end while this class's handlers are still in place.
  try {
    // An exception that left a destructor would end the program, so a failing close is swallowed.
    close("closed by owner");
  } catch (...) {
  }
}

// Empty until the initialize reply has been read. start() compares it with true, so unset and
// false are both refused.
std::optional<bool> ClaudePersonalAdapter::auth_ready() const {
  std::lock_guard lock(state_mutex());
  return auth_ready_;
}

std::string ClaudePersonalAdapter::claude_session() const {
  std::lock_guard lock(state_mutex());
  return claude_session_;
}

// Binds the adapter to one conversation before launch: its own scratch directory, and either a
// saved session to resume or a fresh id. The directory sits next to the current scratch directory
// and is named by the identity, and set_scratch() runs only once it is known to be there.
void ClaudePersonalAdapter::configure_conversation(const std::string& identity,
                                                   const std::optional<std::string>& session,
                                                   const std::optional<std::string>&) {
  if (CodexReviewAdapter::state() != "new" || !lower_hex(identity, 32))
    throw ActionError("Invalid Claude conversation");
  if (session && !is_uuid(*session)) throw ActionError("Invalid saved Claude session");
  const fs::path folder = scratch().parent_path() / identity;
  struct stat info {};
  // lstat() does not follow links, so a symbolic link under this name is refused even when it
  // points to a directory.
  if (::lstat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw ActionError("Conversation directory is unavailable");
  } else if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ActionError("Conversation directory is unavailable");
  }
  set_scratch(folder);
  std::lock_guard lock(state_mutex());
  resume_thread_id_ = session;
  resuming_ = session.has_value();
  conversation_identity_ = identity;
  claude_session_ = session ? *session : new_uuid();
  for (std::string& variable : environment_)
    if (variable.rfind("TMPDIR=", 0) == 0) variable = "TMPDIR=" + folder.string();
  env_ = environment_;
  // Ties the plan to this conversation and session. start() consumes consent against the digest as
  // it stands after this call, and calling this twice folds the values in twice.
  plan_digest_ = sha256_hex(plan_digest_ + identity + claude_session_);
}

std::vector<std::string> ClaudePersonalAdapter::launch_arguments() const {
  const Json server{{"command", mcp_executable_.string()}, {"args", Json::array({"--agent-mcp"})}};
  const Json mcp_config{{"mcpServers", {{"vexlo", server}}}};
  const Json settings{{"disableAllHooks", true}, {"autoMemoryEnabled", false}};
  std::lock_guard lock(state_mutex());
  // Built-in tools are narrowed to AskUserQuestion and the MCP servers to the one in mcp_config.
  // The "stdio" permission prompt sends tool approvals over the same stream as control requests,
  // which handle() answers; without it take_question() and allow() would have nothing to act on.
  return {executable_.string(),
          "--print",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--restricted",
          "--setting-sources",
          "",
          "--strict-mcp-config",
          "--mcp-config",
          spaced(mcp_config),
          "--tools",
          "AskUserQuestion",
          "--allowedTools",
          "mcp__vexlo__*",
          "--permission-mode",
          "manual",
          "--permission-prompt-tool",
          "stdio",
          "--disable-slash-commands",
          "--no-chrome",
          "--effort",
          "high",
          "--settings",
          spaced(settings),
          "--system-prompt",
          CLAUDE_SYSTEM_PROMPT,
          resuming_ ? "--resume" : "--session-id",
          claude_session_};
}

// ---- start ----

void ClaudePersonalAdapter::spawn() {
  // get() waits for the digest at once and rethrows the setup error from client_digest() on this
  // thread.
  const std::string digest = std::async(std::launch::async, [this] { return client_digest(executable_); }).get();
  // The comparison comes before launch(), so a client whose digest differs from the pinned one is
  // not started.
  if (!constant_time_equals(digest, executable_sha256_))
    throw ActionError("The installed Claude Code version needs qualification before connecting");
  launch(launch_arguments());
}

void ClaudePersonalAdapter::drain_stderr() { CodexReviewAdapter::drain_stderr(); }

Json ClaudePersonalAdapter::turn_failure(const Json& error) const { return provider_failure(error, "Claude Code"); }

// Turns the client's model list into catalog rows plus a map from listed name to the value the
// client expects. The members are replaced together at the end, so a list that fails a check
// leaves the earlier catalog in place.
void ClaudePersonalAdapter::read_catalog(const Json& models) {
  std::map<std::string, std::string> aliases;
  std::set<std::string> keys;
  Json rows = Json::array();
  if (models.is_array()) {
    for (const Json& entry : models) {
      const Json& value = member(entry, "value");
      if (!value.is_string()) throw ActionError("Invalid Claude model catalog");
      std::string key = value.get<std::string>();
      const std::string suffix = LONG_CONTEXT_SUFFIX;
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
        key.resize(key.size() - suffix.size());
      if (!is_model_id(key)) throw ActionError("Invalid Claude model catalog");
      aliases[key] = value.get<std::string>();
      const Json& efforts = member(entry, "supportedEffortLevels");
      // launch_arguments() fixes the effort at "high", so a model that does not offer it is left
      // out of the rows without an error.
      if (!efforts.is_array() || std::find(efforts.begin(), efforts.end(), Json("high")) == efforts.end()) continue;
      // After the suffix is cut two entries can share a name: "opus" and "opus[1m]", both with
      // high effort, refuse the whole catalog because a choice of "opus" would be ambiguous.
      if (!keys.insert(key).second) throw ActionError("Claude returned no qualified models");
      rows.push_back(Json{{"model", key},
                          {"isDefault", key == "default"},
                          {"defaultEffort", "high"},
                          {"efforts", Json::array({"high"})},
                          {"inputModalities", Json::array({"text", "image"})}});
    }
  }
  if (rows.empty() || rows.size() > CLAUDE_MODEL_LIMIT) throw ActionError("Claude returned no qualified models");
  std::lock_guard lock(state_mutex());
  claude_model_aliases_ = std::move(aliases);
  model_catalog_ = std::move(rows);
}

// Runs in one of two ways. A cold start launches the client, checks its initialize reply and reads
// the models; a warm start reuses the process left by an earlier metadata-only start and skips all
// of that. Both then check the tools, and a full start goes on to choose a model and open the
// thread.
Json ClaudePersonalAdapter::start(SessionConsent* consent, bool, bool metadata_only) {
  bool warm;
  {
    std::lock_guard lock(state_mutex());
    // Warm needs all four conditions: metadata was read, the session is still ready, its phase is
    // still metadata-only, and this call asks for a full start. A second metadata-only call is
    // therefore refused as already started.
    warm = metadata_ready_ && CodexReviewAdapter::state() == "ready" && phase_ == "metadata-only" && !metadata_only;
    if (CodexReviewAdapter::state() != "new" && !warm) throw ActionError("Claude connection already started");
    if (consent == nullptr) throw ActionError("Workspace access is required");
    // Consumed before the state changes and outside the try block, so a refused consent leaves the
    // session as it was and does not close it. A warm start consumes a consent of its own.
    consent->consume(plan_digest_, clock_());
    set_state("starting");
  }
  const double started = clock_();
  try {
    if (!warm) {
      {
        std::lock_guard lock(state_mutex());
        transport_started_ = started;
        launch_deadline_ = started + (phase_limits_ ? phase_limits_->totalSeconds : CODEX_SESSION_SECONDS);
        if (phase_limits_) phase_budget_ = std::make_unique<PhaseBudget>(started, *phase_limits_);
        phase_ = "initialize";
      }
      spawn();
      const double init_began = clock_();
      const Json reply = request("initialize", Json{{"hooks", Json::object()}, {"skills", Json::array()}});
      const Json& mode = member(reply, "current_permission_mode");
      // The version must equal the one folded into the plan digest. Either "default" or "manual"
      // is accepted as the permission mode; any other value ends the start.
      if (member(reply, "claude_code_version") != CLAUDE_VERSION || member(reply, "hooks_applied") != true ||
          (mode != "default" && mode != "manual"))
        throw ActionError("Claude startup configuration is not qualified");
      const Json& account = member(reply, "account");
      {
        std::lock_guard lock(state_mutex());
        // Being signed out is not an error yet, so a metadata-only start can still finish and list
        // models. The full start refuses further down.
        auth_ready_ = signed_in(account) && member(account, "apiProvider") == "firstParty";
      }
      read_catalog(member(reply, "models"));
      record_timing("initializeMs", init_began);
    }
    // Repeated on a warm start too, since the tool server may have changed since the metadata was
    // read.
    const Json tools = check_runtime();
    if (metadata_only) {
      {
        std::lock_guard lock(state_mutex());
        metadata_ready_ = true;
        phase_ = "metadata-only";
      }
      record_timing("coldStartupMs", started);
      set_state("ready");
      return snapshot();
    }
    if (auth_ready() != true) throw ActionError("Sign in using Claude Code, then reconnect this chat");
    Json ready;
    {
      std::lock_guard lock(state_mutex());
      const ModelChoice choice = choose_model(model_catalog_, requested_model_, requested_effort_);
      model_choice_ = choice.to_json();
      runtime_model_ = choice.model;
      // The Claude session id doubles as the Codex thread id; handle() compares each turn frame's
      // session_id with it.
      set_thread(claude_session_);
      admission_ = Json{{"tools", tools}};
      phase_ = "ready";
      startup_reused_ = warm;
      // A warm start adds the earlier cold time and leaves out the idle gap between the two: 1800
      // ms cold and 200 ms warm report 2000.
      long long total = elapsed_ms(started, clock_());
      if (warm && startup_timings_.contains("coldStartupMs"))
        total += startup_timings_["coldStartupMs"].get<long long>();
      startup_timings_["totalMs"] = total;
      set_state("ready");
      ready = Json{{"profile", CLAUDE_PROFILE},
                   {"admission", *admission_},
                   {"startupTimings", startup_timings_},
                   {"modelChoice", *model_choice_}};
    }
    emit("ready", std::move(ready));
    return snapshot();
  } catch (...) {
    // Also closes the process a warm start was reusing, so a failed full start cannot be retried
    // on it.
    close("Claude connection setup failed");
    throw;
  }
}

// Polls until the single Vexlo tool server is connected, then demands that its tools match the
// catalogue exactly, and returns the sorted names. start() calls it once and prompt() before each
// turn. It leaves the phase at "tool-connection", so callers have to set the next one.
Json ClaudePersonalAdapter::check_runtime() {
  set_phase("tool-connection");
  const double deadline = clock_() + CLAUDE_TOOL_CONNECTION_SECONDS;
  Json row;
  for (;;) {
    const Json reply = request("mcp_status", Json());
    const Json& servers = member(reply, "mcpServers");
    if (!servers.is_array() || servers.size() != 1 || member(servers[0], "name") != "vexlo")
      throw ActionError("Claude must expose only the Vexlo tool server");
    row = servers[0];
    const Json& status = member(row, "status");
    if (status == "connected") break;
    // Only "pending" is worth waiting for; any other status fails at once. The deadline is tested
    // after a reply, so the status is asked for at least once.
    if (status != "pending" || clock_() >= deadline) throw ActionError("Claude could not connect to Vexlo tools");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> names;
  const Json& listed = member(row, "tools");
  if (listed.is_array())
    for (const Json& tool : listed) {
      const Json& name = member(tool, "name");
      if (!name.is_string()) throw ActionError("Claude Vexlo tool catalog does not match this app");
      names.push_back(name.get<std::string>());
    }
  std::vector<std::string> expected;
  for (const Tool& tool : tools()) expected.emplace_back(tool.name);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted, so order does not matter, but a missing, extra or repeated name does:
  // a, a, b does not equal a, b.
  if (names != expected) throw ActionError("Claude Vexlo tool catalog does not match this app");
  return Json(names);
}

// ---- turns ----

Json ClaudePersonalAdapter::content_blocks(const std::string& text, const Json& extra_inputs) const {
  // The text block comes first and the extra inputs follow in their given order. Inputs other than
  // local images are passed through unchanged.
  Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
  if (!extra_inputs.is_array()) return content;
  for (const Json& input : extra_inputs) {
    if (member(input, "type") == "localImage") {
      const Json& path = member(input, "path");
      const char* media = path.is_string() ? image_media_type(path.get<std::string>()) : nullptr;
      if (media == nullptr) throw ActionError("Attachment changed before delivery");
      // Base64 turns 3 bytes into 4 characters, so a 3 MB image takes about 4 MB of the frame
      // limit that prompt() applies.
      content.push_back(Json{{"type", "image"},
                             {"source",
                              {{"type", "base64"},
                               {"media_type", media},
                               {"data", foundation::base64_encode(read_file(path.get<std::string>()))}}}});
    } else {
      content.push_back(input);
    }
  }
  return content;
}

// Sends one approved message as a new turn. Everything that can be refused is done before the turn
// opens and leaves the session ready; once it is open, a failed write closes the session. It
// returns as soon as the line is written, and the answer arrives through handle().
Json ClaudePersonalAdapter::prompt(const std::string& text, const Json& extra_inputs) {
  {
    std::lock_guard lock(state_mutex());
    if (!admission_ || text != approved_prompt_ || CodexReviewAdapter::state() != "ready" || turn_id() ||
        admitting_turn_)
      throw ActionError("Claude is not ready for this approved message");
    if (turn_count() >= maximum_turns_) throw ActionError("Reconnect this conversation before sending");
    // Reserves the turn while the lock is released for the requests below, whose replies need
    // handle() to take the same lock. Without the flag a second prompt() could pass the checks in
    // that gap.
    admitting_turn_ = true;
  }
  const auto admitted = [&] {
    std::lock_guard lock(state_mutex());
    admitting_turn_ = false;
  };
  std::string line;
  try {
    check_runtime();
    std::string model;
    {
      std::lock_guard lock(state_mutex());
      const std::string key = model_choice_ ? (*model_choice_)["model"].get<std::string>() : std::string();
      const auto alias = claude_model_aliases_.find(key);
      // Turns the listed name back into the client's own value, so "sonnet" may go out as
      // "sonnet[1m]". A name with no alias is sent as it is.
      model = alias != claude_model_aliases_.end() ? alias->second : key;
    }
    request("set_model", Json{{"model", model}});
    const Json frame{{"type", "user"},
                     {"uuid", new_uuid()},
                     {"session_id", claude_session()},
                     {"parent_tool_use_id", nullptr},
                     {"message", {{"role", "user"}, {"content", content_blocks(text, extra_inputs)}}}};
    line = spaced(frame) + "\n";
    // Refused before the turn opens, so the connection stays usable.
    if (line.size() > CLAUDE_USER_FRAME_LIMIT) throw ActionError("Claude attachment input is too large");
  } catch (...) {
    // check_runtime() changed the phase, so it is put back before the reservation is dropped.
    set_phase("ready");
    admitted();
    throw;
  }
  const std::string turn = foundation::workspace::random_hex(32);
  {
    // The turn is opened before the line is written because handle() drops turn frames that arrive
    // when no turn is open. The reservation is cleared under the same lock, leaving no moment when
    // neither marks the session as busy.
    std::lock_guard lock(state_mutex());
    turn_completed_ = false;
    interrupted_ = false;
    open_turn(turn);
    phase_ = "inference";
    if (phase_budget_) phase_budget_->begin_turn(clock_());
    turn_timings_.push_back(Json{{"turn", turn_count()}, {"submittedMs", elapsed_ms(transport_started_, clock_())}});
    emit("turn", Json{{"turnId", turn}, {"status", "inProgress"}});
    admitting_turn_ = false;
  }
  try {
    if (child_pid() <= 0 || check_process_exit()) throw ActionError("Claude disconnected before delivery");
    try {
      write_line(line, false);
    } catch (const ActionError&) {
      throw ActionError("Claude disconnected before delivery");
    }
  } catch (...) {
    // Part of the line may already have reached the client, so sending it again could deliver the
    // message twice. Closing ends that doubt.
    close("Claude message delivery is uncertain");
    throw;
  }
  return Json{{"turnId", turn}, {"state", "running"}};
}

// Text cannot be added to a running turn; snapshot() reports steering as false to match.
Json ClaudePersonalAdapter::steer(const std::string&, const std::string&, const std::string&, const Json&) {
  throw ActionError(CLAUDE_STEER_REFUSED);
}

Json ClaudePersonalAdapter::cancel() {
  // Asks the client to interrupt the open turn and waits about a second for it to end, then closes
  // the session if it has not. With no turn open, a session that is starting is closed and any
  // other state is left alone.
  const std::optional<std::string> active = turn_id();
  if (active) {
    {
      std::lock_guard lock(state_mutex());
      // Set before the request because the result frame may arrive ahead of the reply, and
      // handle() reads this flag to report "interrupted" and not "failed".
      interrupted_ = true;
    }
    try {
      request("interrupt", Json());
    } catch (...) {
      // A refused interrupt is reported and the turn goes on.
      std::lock_guard lock(state_mutex());
      interrupted_ = false;
      throw;
    }
    const double began = clock_();
    while (turn_id() == active && clock_() - began < 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Compared with the turn seen at the start, so a newer turn that began during the wait is not
    // closed by mistake.
    if (turn_id() == active) close("Claude stopped");
  } else if (CodexReviewAdapter::state() == "starting") {
    close("Claude startup cancelled");
  }
  return snapshot();
}

// ---- frames ----

void ClaudePersonalAdapter::send(const Json& message) {
  // Translates a Codex-style message. One with a method becomes a control request, its params laid
  // flat beside the subtype; one without is taken as the owner's answer to a question and becomes
  // a control response. A method without an id is refused, as no reply could be matched to it.
  Json frame;
  if (message.contains("method")) {
    if (!message.contains("id")) throw ActionError("Unsupported Claude frame");
    Json request{{"subtype", message["method"]}};
    const Json& params = member(message, "params");
    if (params.is_object())
      for (const auto& [key, value] : params.items()) request[key] = value;
    // Request ids travel as text: 7 goes out as "7" and handle() parses it back to a number.
    frame = Json{{"type", "control_request"}, {"request_id", write_json(message["id"])}, {"request", request}};
    // write_json() would put quotes inside a string id, so such an id is copied as it is.
    if (message["id"].is_string()) frame["request_id"] = message["id"];
  } else {
    const Json& id = member(message, "id");
    // Denial is the starting point. It becomes an allow only for a question still pending under
    // this id with at least one answer.
    Json decision{{"behavior", "deny"}, {"message", OUTSIDE_ACCESS}};
    {
      std::lock_guard lock(state_mutex());
      const auto found = id.is_string() ? claude_questions_.find(id.get<std::string>()) : claude_questions_.end();
      const Json& answers = member(member(message, "result"), "answers");
      if (found != claude_questions_.end() && answers.is_object() && !answers.empty()) {
        Json updated = found->second.is_object() ? found->second : Json::object();
        Json by_question = Json::object();
        const Json& asked = member(found->second, "questions");
        // Answers come in under the ids that take_question() gave, q0, q1 and so on, while the
        // client wants them under the question text. Several choices are joined, so "A" and "B"
        // become "A, B"; an unanswered question gets an empty string.
        for (std::size_t i = 0; asked.is_array() && i < asked.size(); ++i) {
          const Json& given = member(member(answers, ("q" + std::to_string(i)).c_str()), "answers");
          std::string joined;
          if (given.is_array())
            for (const Json& one : given)
              if (one.is_string()) joined += (joined.empty() ? "" : ", ") + one.get<std::string>();
          by_question[asked[i]["question"].get<std::string>()] = joined;
        }
        updated["answers"] = by_question;
        decision = Json{{"behavior", "allow"}, {"updatedInput", updated}};
      }
      // Removed whether allowed or denied, so a question is answered once. It has to come after
      // the loop above, which still reads the stored input.
      if (found != claude_questions_.end()) claude_questions_.erase(found);
    }
    frame = Json{{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", id}, {"response", decision}}}};
  }
  CodexReviewAdapter::send(frame);
}

// The subtype stays "success" for a refusal: it says the control request was handled, and the
// behavior field carries the decision.
void ClaudePersonalAdapter::deny(const Json& request_id, const std::string& message) {
  CodexReviewAdapter::send(Json{{"type", "control_response"},
                                {"response",
                                 {{"subtype", "success"},
                                  {"request_id", request_id},
                                  {"response", {{"behavior", "deny"}, {"message", message}}}}}});
}

void ClaudePersonalAdapter::allow(const Json& request_id, const Json& input) {
  CodexReviewAdapter::send(Json{{"type", "control_response"},
                                {"response",
                                 {{"subtype", "success"},
                                  {"request_id", request_id},
                                  {"response", {{"behavior", "allow"}, {"updatedInput", input}}}}}});
}

// Registers the client's question for the owner. The original input is kept under the request id
// because send() has to return it with the answers added, while the owner's side gets a list with
// short ids. A malformed entry throws before anything is stored.
void ClaudePersonalAdapter::take_question(const Json& request_id, const Json& input) {
  const std::string key = request_id.get<std::string>();
  const Json& asked = member(input, "questions");
  Json listed = Json::array();
  if (asked.is_array())
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const Json& entry = asked[i];
      if (!entry.is_object() || !entry.contains("question") || !entry.contains("options"))
        throw ActionError("Invalid Claude question");
      Json header = entry.contains("header") ? entry["header"] : Json("Question");
      // Headers are cut to 12, so "Implementation" becomes "Implementati".
      if (header.is_string()) header = text::substring(header.get<std::string>(), 0, 12);
      listed.push_back(Json{{"id", "q" + std::to_string(i)},
                            {"header", header},
                            {"question", entry["question"]},
                            {"options", entry["options"]}});
    }
  // A repeated id is denied, since storing it would replace the input of the question still
  // waiting.
  if (claude_questions_.contains(key)) return deny(request_id, OUTSIDE_ACCESS);
  claude_questions_[key] = input;
  try {
    questions().receive(request_id, Json{{"questions", listed}});
  } catch (const ActionError&) {
    // Withdrawn again when the question is not accepted, so no entry is left that a later answer
    // could match.
    claude_questions_.erase(key);
    deny(request_id, OUTSIDE_ACCESS);
  }
}

// Sorts each frame by type under the lock: replies to our requests, requests from the client,
// cancellations, and the output of the open turn. Output is passed to the base as Codex
// notifications. A malformed frame throws, while an unknown type is ignored.
void ClaudePersonalAdapter::handle(const Json& frame) {
  std::lock_guard lock(state_mutex());
  const Json& type = member(frame, "type");
  if (type == "control_response") {
    const Json& response = member(frame, "response");
    const Json& id = member(response, "request_id");
    const std::string digits = id.is_string() ? id.get<std::string>() : std::string();
    // Ids we send are numbers, so anything but digits is not a reply to us. At most 18 digits
    // keeps stoll() within a 64-bit value, whose largest has 19.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw ActionError("Unexpected response");
    const long long number = std::stoll(digits);
    if (member(response, "subtype") == "success") {
      const Json& inner = member(response, "response");
      // A reply without a body is passed on as an empty object, so the caller waiting in request()
      // still gets a result.
      CodexPersonalAdapter::handle(Json{{"id", number}, {"result", inner.is_null() ? Json::object() : inner}});
    } else {
      CodexPersonalAdapter::handle(Json{{"id", number}, {"error", {{"message", "Claude rejected control request"}}}});
    }
    return;
  }
  if (type == "control_request") {
    const Json& id = member(frame, "request_id");
    if (!id.is_string() || id.get<std::string>().empty() || text::length(id.get<std::string>()) > 128)
      throw ActionError("Invalid Claude request id");
    const Json& request = member(frame, "request");
    const Json& subtype = member(request, "subtype");
    const Json& tool = member(request, "tool_name");
    const Json& input = member(request, "input");
    const bool in_turn = turn_id().has_value() && CodexReviewAdapter::state() == "running";
    if (subtype == "can_use_tool" && tool == "AskUserQuestion" && in_turn) return take_question(id, input);
    const std::string name = tool.is_string() ? tool.get<std::string>() : std::string();
    // The prefix alone is not enough: for "mcp__vexlo__search" the rest, "search", must also be a
    // tool in the catalogue.
    const bool vexlo_tool = name.rfind(CLIENT_TOOL_PREFIX, 0) == 0 &&
                            find_tool(std::string_view(name).substr(CLIENT_TOOL_PREFIX.size())) !=
                                nullptr;
    if (admission_ && in_turn && subtype == "can_use_tool" && vexlo_tool) return allow(id, input);
    // Catches everything else, including a Vexlo tool asked for while no turn is running. The
    // client still gets a reply to its request.
    return deny(id, ONLY_VEXLO_TOOLS);
  }
  if (type == "control_cancel_request") {
    const Json& id = member(frame, "request_id");
    if (!id.is_string()) throw ActionError("Invalid Claude request id");
    questions().clear("cancelled", id);
    claude_questions_.erase(id.get<std::string>());
    return;
  }
  if (type != "assistant" && type != "stream_event" && type != "result") return;
  const std::optional<std::string> turn = turn_id();
  // A sub-agent's frames stay inside the client.
  if (!turn || !member(frame, "parent_tool_use_id").is_null()) return;
  const std::optional<std::string> thread = thread_id();
  if (!thread || member(frame, "session_id") != *thread) throw ActionError("Invalid Claude session");
  if (type == "stream_event") {
    const Json& event = member(frame, "event");
    const Json& kind = member(event, "type");
    if (kind == "message_start") {
      const Json& id = member(member(event, "message"), "id");
      if (!id.is_string()) throw ActionError("Invalid Claude message");
      // Text deltas carry no message id, so the one from message_start is remembered and stamped
      // on those that follow.
      current_message_ = text::substring(id.get<std::string>(), 0, 128);
    } else if (kind == "content_block_delta") {
      const Json& delta = member(event, "delta");
      // Other deltas, such as tool input, are not part of the visible answer.
      if (member(delta, "type") != "text_delta") return;
      CodexPersonalAdapter::handle(Json{{"method", "item/agentMessage/delta"},
                                        {"params",
                                         {{"threadId", *thread},
                                          {"turnId", *turn},
                                          {"itemId", current_message_},
                                          {"delta", member(delta, "text")}}}});
    }
    return;
  }
  if (type == "assistant") {
    const Json& message = member(frame, "message");
    std::string joined;
    // A flag is used and not a test for empty text, so an empty first block still counts: "" and
    // "B" join as a newline and "B".
    bool first = true;
    const Json& content = member(message, "content");
    if (content.is_array())
      for (const Json& block : content)
        if (member(block, "type") == "text" && member(block, "text").is_string()) {
          if (!first) joined += '\n';
          joined += block["text"].get_ref<const std::string&>();
          first = false;
        }
    // A message holding only tool calls has no text and gives no completed item.
    if (joined.empty()) return;
    const Json& id = member(message, "id");
    CodexPersonalAdapter::handle(Json{
        {"method", "item/completed"},
        {"params",
         {{"threadId", *thread},
          {"turnId", *turn},
          {"item", {{"type", "agentMessage"}, {"id", id.is_string() ? id : Json("answer")}, {"text", joined}}}}}});
    return;
  }
  // The result ends the turn.
  std::string status = "completed";
  // Tested first because an interrupted turn may also come back as an error, and the owner's
  // cancel should not be shown as a failure.
  if (interrupted_)
    status = "interrupted";
  else if (member(frame, "is_error") == true || member(frame, "subtype") != "success")
    status = "failed";
  Json completed{{"id", *turn}, {"status", status}};
  if (status == "failed") {
    const Json& result = member(frame, "result");
    // The result text is preferred; when it is missing or empty the errors field is used in its
    // place.
    completed["error"] =
        Json{{"message", result.is_string() && !result.get<std::string>().empty() ? result : member(frame, "errors")}};
  }
  // Questions left open end with the turn. An answer that comes later finds no entry in send() and
  // goes out as a denial.
  claude_questions_.clear();
  CodexPersonalAdapter::handle(
      Json{{"method", "turn/completed"}, {"params", {{"threadId", *thread}, {"turn", completed}}}});
  phase_ = "ready";
}

Json ClaudePersonalAdapter::snapshot() const {
  // Starts from the base record and overwrites the fields that would otherwise describe a Codex
  // session.
  std::lock_guard lock(state_mutex());
  Json record = CodexPersonalAdapter::snapshot();
  record["mode"] = "claude-personal";
  record["profile"] = CLAUDE_PROFILE;
  record["provider"] = "claude";
  record["capabilities"] = Json{{"steering", false}, {"questions", true}, {"attachments", true}};
  return record;
}

}  // namespace vexlo::agent
