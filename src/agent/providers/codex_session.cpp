/*
 * Drives one Codex app-server child from a computed launch plan to a ready thread and then through
 * its turns. Construction builds the plan and its digest; the configure methods may change the
 * digest until start() consumes a consent against it, checks the binaries, launches the child and
 * admits the thread. prompt() repeats the runtime and tool checks before it hands the text to the
 * base adapter. watch() ends the session on process exit or a passed deadline, while
 * drain_stderr() reduces error output to short categories. Phase, timings and turn flags are
 * shared between these paths under state_mutex().
 */
#include "agent/providers/codex_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/providers/codex_state.h"
#include "agent/providers/models.h"
#include "agent/store/records.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vexlo::agent {
namespace fs = std::filesystem;
namespace {

// Phrases of the client's error output and the category each stands for.
constexpr std::pair<const char*, const char*> STDERR_PHRASES[] = {
    {"unknown field", "unknown-config-field"},
    {"unrecognized", "unrecognized-argument"},
    {"unexpected argument", "unexpected-argument"},
    {"invalid value", "invalid-value"},
    {"invalid type", "invalid-type"},
    {"unknown variant", "unknown-enum-variant"},
    {"error loading config", "config-load-failure"},
    {"toml parse error", "toml-parse-error"},
    {"expected a sequence", "expected-sequence"},
    {"expected a boolean", "expected-boolean"},
    {"expected a string", "expected-string"},
    {"expected a map", "expected-map"},
    {"expected a table", "expected-table"},
    {"is not supported", "unsupported-setting"},
    {"no longer supported", "retired-setting"},
    {"timed out waiting for cloud config bundle", "cloud-config-timeout"},
    {"failed to fetch cloud config bundle", "cloud-config-fetch-failed"},
    {"using cached cloud config bundle", "cloud-config-cache-used"},
    {"enoent", "missing-file"},
    {"eacces", "permission-denied"},
    {"failed to load config", "config-load-failure"},
    {"error parsing", "config-parse-failure"},
    {"permission denied", "permission-denied"},
    {"no such file", "missing-file"},
    {"cannot find module", "missing-node-module"},
    {"unknown feature", "unknown-feature"},
};

// The request phases of the startup timings and the methods whose trace rows
// each sums after a failure.
struct PhaseMethods {
  const char* key;
  // Compared whole with the "method" of a trace row; a request renamed or added in the startup
  // path has to be changed here too, or its time is missing from the sum after a failure.
  std::vector<std::string> methods;
};
const std::vector<PhaseMethods>& phase_methods() {
  static const std::vector<PhaseMethods> table = {
      {"initializeMs", {"initialize"}},
      {"runtimeChecksMs", {"config/read", "account/read", "configRequirements/read"}},
      {"modelCatalogMs", {"model/list"}},
      {"threadMs", {"thread/start", "thread/resume"}},
      {"toolConnectionMs", {"mcpServerStatus/list"}},
  };
  return table;
}

// The keys of the startup diagnosis, in tie-breaking order.
constexpr const char* DIAGNOSIS_KEYS[] = {"binaryVerificationMs", "spawnMs",  "initializeMs",    "runtimeChecksMs",
                                          "modelCatalogMs",       "threadMs", "toolConnectionMs"};

// Deadline reasons that may end an idle session through close() instead of fail(). watch()
// compares the whole text, so a reason reworded where it is produced no longer matches here. The
// 90-second reason, used without phase limits, is absent and therefore goes to fail().
constexpr const char* QUIET_REASONS[] = {"Total session deadline", "Ready-session idle deadline",
                                         "Post-turn review deadline"};

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Demands the exact length and refuses upper case. configure_conversation() relies on this before
// it joins such a text to a path: a text that passes holds no separator and no dot.
bool lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
}

// Accepts 1 to 128 characters; with other characters refused, a stored id such as "a/b" or an
// empty one never reaches thread/resume.
bool stored_thread(const std::string& text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// The pinned version standing alone: no digit directly before or after.
bool names_pinned_version(const std::string& agent) {
  const std::string version = CODEX_VERSION;
  // Goes on after a rejected occurrence, since a later one may stand alone. If the pin were 0.5.2,
  // "x/0.5.21" would fail on the digit that follows, and "x/0.5.21 y/0.5.2" would pass on the
  // second occurrence.
  for (std::size_t at = agent.find(version); at != std::string::npos; at = agent.find(version, at + 1)) {
    const bool before = at > 0 && digit(agent[at - 1]);
    const std::size_t end = at + version.size();
    const bool after = end < agent.size() && digit(agent[end]);
    if (!before && !after) return true;
  }
  return false;
}

// Takes clock readings in seconds and drops the fraction of a millisecond: 1.5 to 1.7525 gives
// 252. A clock that stepped back gives 0, not a negative duration.
long long elapsed_ms(double from, double to) { return std::max(0LL, static_cast<long long>((to - from) * 1000)); }

std::string running_executable() {
  char self[PATH_MAX];
  // readlink writes no terminator, hence the byte held back and the explicit end below. On failure
  // n is -1 and the result is an empty string, not an exception.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// A folder of the connection made private; an existing one only where allowed.
void make_connection_folder(const fs::path& path, bool existing_allowed) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  struct stat info {};
  // errno is read before lstat can overwrite it. lstat does not follow links, so a symbolic link
  // to a folder is refused even where an existing folder is allowed.
  if (errno == EEXIST && existing_allowed && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw ActionError("Connection directory is unavailable");
}

// A private folder at `path`, created when missing; a link there is refused.
void private_folder(const fs::path& path, const char* refusal) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw ActionError(refusal);
    return;
  }
  // EEXIST is let through because another process may have created the entry since the first
  // lstat; the second lstat then decides whether it is a real folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw ActionError(refusal);
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw ActionError(refusal);
}

// Sorted keys make the text independent of the order in which members were added. Any change to
// these options changes each digest computed here, and a consent given for an earlier digest then
// no longer matches.
std::string digest_text(const Json& value) {
  return write_json(value, {.sort_keys = true, .ensure_ascii = true, .spaced = true});
}

}  // namespace

const fs::path& codex_user_home() {
  // Resolved at the first call and kept for the life of the process, so plans and the later
  // codexHome comparison work from the same path.
  static const fs::path home = user_home();
  return home;
}

const fs::path& codex_client_home() {
  static const fs::path home = codex_user_home() / ".codex";
  return home;
}

const std::pair<fs::path, fs::path>& codex_executables() {
  // The pair is looked up once; its first member becomes the executable of the plan, its second is
  // the one that prepares the provider state. inspect_pin() receives both.
  static const std::pair<fs::path, fs::path> paths = codex_paths();
  return paths;
}

// Options left empty fall back to the running process: its own executable as the tool server, the
// located client binaries and the build's pins. The running executable is filled in whenever none
// is given, so build_plan() normally passes one on.
CodexPersonalAdapter::CodexPersonalAdapter(CodexSessionOptions options)
    : CodexReviewAdapter(AdapterOptions{options.root, options.bundle, options.url, options.sid, options.capability,
                                        10, 90, 90, std::move(options.audit), std::move(options.clock)}),
      bundle_path_(options.bundle),
      origin_(options.url),
      session_id_(options.sid),
      capability_(options.capability),
      inventories_(std::move(options.inventories)),
      frozen_mcp_executable_(options.frozen_mcp_executable ? options.frozen_mcp_executable
                                                           : std::optional<fs::path>(running_executable())),
      executables_(options.executables ? *options.executables : codex_executables()),
      pins_(options.pins ? *options.pins : build_pins()),
      chatgpt_base_url_(std::move(options.chatgpt_base_url)),
      approved_prompt_(std::move(options.prompt)),
      phase_limits_(options.phase_limits) {
  initialize_seconds_ = CODEX_INITIALIZE_SECONDS;
  connection_id_ = scratch().filename().string();
  mode_ = "codex-personal";
  real_client_ = true;
  profile_ = CODEX_PROFILE;
  // Order matters: the plan takes the scratch folder the base has set up, and the digest,
  // environment and expected configuration are all derived from the finished plan.
  build_plan();
  compute_digest(std::nullopt);
}

CodexPersonalAdapter::~CodexPersonalAdapter() {
  // The qualified name avoids virtual dispatch during destruction. An exception leaving a
  // destructor would terminate the process, so a failing close is swallowed.
  try {
    CodexPersonalAdapter::close("closed by owner");
  } catch (...) {
  }
}

// Rebuilds the whole plan from the current scratch folder and checks the bundle again each time.
// Whatever a caller patched into plan_ is lost, so patches must follow this call.
void CodexPersonalAdapter::build_plan() {
  const Json bundle = bundle_check(bundle_path_);
  PlanInputs inputs;
  inputs.executable = executables_.first.string();
  inputs.runtime = running_executable();
  inputs.helper = bundle.value("helper", "");
  inputs.scratch = scratch().string();
  inputs.client_home = codex_client_home().string();
  inputs.user_home = codex_user_home().string();
  inputs.origin = origin_;
  inputs.session = session_id_;
  inputs.capability = capability_;
  inputs.chatgpt_base_url = chatgpt_base_url_;
  plan_ = native_review_plan(inputs, inventories_,
                             frozen_mcp_executable_ ? std::optional<std::string>(frozen_mcp_executable_->string())
                                                    : std::nullopt);
}

// Hashes what the owner agrees to and refreshes the fields derived from the plan: environment,
// expected configuration, approval policy and the names looked for in error output. It must run
// again after any change to the plan, or the child would be compared with an outdated
// configuration.
void CodexPersonalAdapter::compute_digest(const std::optional<std::string>& conversation) {
  Json material{{"argv", plan_.argv},
                {"phaseLimits", phase_limits_ ? phase_limits_->to_json() : Json()},
                {"prompt", approved_prompt_}};
  // A conversation is bound by its identity and thread, a one-off session by its folder. A
  // conversation without a stored thread still carries "thread" as null, so starting afresh and
  // resuming yield different digests.
  if (conversation) {
    material["conversation"] = *conversation;
    material["thread"] = resume_thread_id_ ? Json(*resume_thread_id_) : Json();
  } else {
    material["cwd"] = scratch().string();
  }
  std::lock_guard lock(state_mutex());
  std::vector<std::string> environment;
  for (const auto& [name, value] : plan_.environment) environment.push_back(name + "=" + value);
  env_ = std::move(environment);
  expected_ = plan_config(plan_);
  approval_policy_ = member(expected_, "approval_policy");
  scan_fields_.clear();
  if (expected_.is_object())
    for (const auto& [key, value] : expected_.items()) {
      // Both the top-level keys and the single feature names are collected, so that scan_stderr()
      // can report which setting an error mentions.
      scan_fields_.push_back(key);
      if (key == "features" && value.is_object())
        for (const auto& [feature, flag] : value.items()) scan_fields_.push_back(feature);
    }
  plan_digest_ = sha256_hex(digest_text(material));
}

// Moves the adapter into a lasting folder named after the conversation. The steps depend on each
// other: the folder must be set before the plan is rebuilt, the plan rebuilt before it is patched,
// and the digest taken last so that it covers the patched arguments.
void CodexPersonalAdapter::configure_conversation(const std::string& identity, const std::optional<std::string>& thread,
                                                  const std::optional<std::string>& state_scope) {
  // Refused once a start was attempted, because the running child would still use the old folder
  // and arguments.
  if (state() != "new" || !lower_hex(identity, 32)) throw ActionError("Invalid conversation identity");
  if (thread && !stored_thread(*thread)) throw ActionError("Invalid stored provider thread");
  if (state_scope && !lower_hex(*state_scope, 64)) throw ActionError("Invalid provider state scope");
  const fs::path root = scratch().parent_path();
  const fs::path folder = root / identity;
  private_folder(folder, "Conversation directory is unavailable");
  set_scratch(folder);
  build_plan();
  plan_.thread_start["ephemeral"] = false;
  if (state_scope) {
    const fs::path home = root / ("workspace-" + *state_scope);
    private_folder(home, "Provider state directory is unavailable");
    provider_state_home_ = home;
    // rfind with position 0 tests for a prefix. The value is written as a quoted ASCII string, so
    // a quote or backslash in the path is escaped; the digest computed below includes the new
    // location.
    for (std::string& argument : plan_.argv)
      if (argument.rfind("sqlite_home=", 0) == 0)
        argument = "sqlite_home=" + write_json(Json(home.string()), {.ensure_ascii = true});
  }
  resume_thread_id_ = thread;
  conversation_identity_ = identity;
  compute_digest(identity);
}

// Allowed before the first start and again after a metadata-only start, when the catalogue is
// known but no thread exists yet. The names are not checked here; admit() passes them to
// choose_model() with the fetched catalogue.
void CodexPersonalAdapter::configure_model(const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort) {
  std::lock_guard lock(state_mutex());
  const std::string now = CodexReviewAdapter::state();
  if (!(now == "new" || (now == "ready" && phase_ == "metadata-only")))
    throw ActionError("Select a model before connecting");
  requested_model_ = model;
  requested_effort_ = effort;
  const Json choice = Json::array({model ? Json(*model) : Json(), effort ? Json(*effort) : Json()});
  // Chains onto the previous digest instead of recomputing it. Choosing the same model twice
  // therefore gives another digest than choosing it once, and passing neither model nor effort
  // changes it too. A consent has to be bound after the last call.
  plan_digest_ = sha256_hex(plan_digest_ + digest_text(choice));
}

// Set before a step begins, since fail_admission() quotes the current phase as the place of the
// failure.
void CodexPersonalAdapter::set_phase(const std::string& phase) {
  std::lock_guard lock(state_mutex());
  phase_ = phase;
}

std::string CodexPersonalAdapter::phase() const {
  std::lock_guard lock(state_mutex());
  return phase_;
}

// `since` is an earlier reading of the same clock. Recording a key again replaces its value, as
// happens to the runtime checks when a warm start repeats them.
void CodexPersonalAdapter::record_timing(const std::string& key, double since) {
  std::lock_guard lock(state_mutex());
  startup_timings_[key] = elapsed_ms(since, clock_());
}

// Having a sink also changes start(): connection folders that already exist are then accepted. It
// has to be set before start() for that to apply.
void CodexPersonalAdapter::set_conversation_events(ConversationEventSink sink) {
  std::lock_guard lock(state_mutex());
  conversation_events_ = std::move(sink);
}

void CodexPersonalAdapter::set_approval_waiting(std::function<bool()> waiting) {
  std::lock_guard lock(state_mutex());
  approval_waiting_ = std::move(waiting);
}

// Without chat scope a session takes a single prompt; with it, prompts are accepted until the turn
// count reaches `maximum_turns`.
void CodexPersonalAdapter::set_chat_scope(bool chat_scope, int maximum_turns) {
  std::lock_guard lock(state_mutex());
  chat_scope_ = chat_scope;
  maximum_turns_ = maximum_turns;
}

// prompt() compares its text with this one character for character, so each new chat message must
// be set here before it is sent.
void CodexPersonalAdapter::set_approved_prompt(std::string prompt) {
  std::lock_guard lock(state_mutex());
  approved_prompt_ = std::move(prompt);
}

std::vector<std::string> CodexPersonalAdapter::startup_diagnostics() const {
  std::lock_guard lock(state_mutex());
  return {startup_diagnostics_.begin(), startup_diagnostics_.end()};
}

std::vector<std::string> CodexPersonalAdapter::startup_diagnostic_fields() const {
  std::lock_guard lock(state_mutex());
  return {startup_diagnostic_fields_.begin(), startup_diagnostic_fields_.end()};
}

// ---- start ----

void CodexPersonalAdapter::spawn() {
  // The state folder must be prepared before the child opens it. Because start() takes its launch
  // reading before calling this, the preparation also counts into "spawnMs".
  if (provider_state_home_) {
    const double began = clock_();
    initialize_empty_state(executables_.second, *provider_state_home_);
    record_timing("stateInitializationMs", began);
  }
  launch(plan_.argv);
}

// Asks the live client for its effective configuration, requirements and account and validates
// them against the plan. It runs during startup and again before each turn, so a configuration
// changed in between is noticed.
Json CodexPersonalAdapter::check_runtime() {
  set_phase("runtime-config");
  const std::vector<Json> replies = requests({{"config/read", Json{{"cwd", scratch().string()}, {"includeLayers", false}}},
                                              {"configRequirements/read", Json()},
                                              {"account/read", Json{{"refreshToken", false}}}});
  const Json& config = member(replies[0], "config");
  {
    // Stored before validation, which may throw, so the differences that explain a refusal remain
    // available. The replies are indexed in the order of the requests above.
    std::lock_guard lock(state_mutex());
    admission_diagnostics_ = runtime_override_differences(expected_, config);
    config_facts_ = runtime_config_facts(config, expected_);
  }
  return validate_runtime(replies[0], replies[1], replies[2], expected_);
}

// Has three outcomes: ready right after the handshake, ready with a model catalogue but no thread,
// or fully admitted. A later call can go on from the second of these; from the first it is refused
// as already attempted.
Json CodexPersonalAdapter::start(SessionConsent* consent, bool initialize_only, bool metadata_only) {
  bool warm;
  {
    std::lock_guard lock(state_mutex());
    // Warm means an earlier metadata-only start left a running child waiting. The handshake is
    // then skipped, and the launch deadline of that first start still applies.
    warm = metadata_ready_ && CodexReviewAdapter::state() == "ready" && phase_ == "metadata-only" &&
           !initialize_only && !metadata_only;
    if (CodexReviewAdapter::state() != "new" && !warm) throw ActionError("Session already attempted");
    if (consent == nullptr) throw ActionError("Explicit named-session approval required");
    // State and pointer are checked first, so a refused call does not use up the consent. If
    // consuming throws, the state is unchanged and fail_admission() does not run, as the try block
    // has not begun. Setting "starting" under the same lock keeps a second call from passing.
    consent->consume(plan_digest_, clock_());
    set_state("starting");
  }
  const double started = clock_();
  try {
    if (!warm) {
      set_phase("binary-pin");
      const double pin_began = clock_();
      // get() waits for the check and rethrows its exception here, so a mismatch reaches the catch
      // below before any folder is made or process launched.
      std::async(std::launch::async, [this] {
        inspect_pin(executables_.first, executables_.second, CODEX_VERSION, pins_);
      }).get();
      record_timing("binaryVerificationMs", pin_began);
      bool existing_allowed;
      {
        std::lock_guard lock(state_mutex());
        existing_allowed = static_cast<bool>(conversation_events_);
      }
      for (const char* sub : {"tmp", "sqlite", "logs"}) make_connection_folder(scratch() / sub, existing_allowed);
      set_phase("launch");
      const double launched = clock_();
      {
        std::lock_guard lock(state_mutex());
        transport_started_ = launched;
        // Counted from the launch, not from the call of start(): if verification takes 2 seconds,
        // they do not shorten the session. The phase budget starts from the same reading.
        launch_deadline_ = launched + (phase_limits_ ? phase_limits_->totalSeconds : CODEX_SESSION_SECONDS);
        if (phase_limits_) phase_budget_ = std::make_unique<PhaseBudget>(launched, *phase_limits_);
      }
      spawn();
      record_timing("spawnMs", launched);
      set_phase("initialize");
      const double init_began = clock_();
      const Json reply = request(
          "initialize",
          Json{{"clientInfo",
                {{"name", "vexlo_personal_review"}, {"title", "Vexlo approved personal test"}, {"version", "0.1.0"}}},
               {"capabilities", {{"experimentalApi", true}}}});
      record_timing("initializeMs", init_began);
      // The child must report the client home and version the plan was made for. An absent or
      // non-text field is refused like a wrong one.
      const Json& home = member(reply, "codexHome");
      const Json& agent = member(reply, "userAgent");
      if (!home.is_string() || home.get<std::string>() != codex_client_home().string() || !agent.is_string() ||
          !names_pinned_version(agent.get<std::string>()))
        reject_admission("runtime identity/version");
      // Completes the handshake as a notification, so no reply is awaited. It goes out after the
      // identity checks, which leaves a refused client uninitialized.
      send(Json{{"method", "initialized"}});
      if (initialize_only) {
        set_phase("initialized-only");
        set_state("ready");
        return snapshot();
      }
    }
    // Cold and warm starts meet here. A warm start repeats the checks and fetches the catalogue
    // again, because time may have passed since the first pass.
    const double checks_began = clock_();
    const Json runtime = check_runtime();
    record_timing("runtimeChecksMs", checks_began);
    set_phase("model-catalog");
    const double catalog_began = clock_();
    const Json models = request("model/list", Json{{"limit", 100}, {"includeHidden", false}});
    const Json catalog = model_catalog(models);
    {
      std::lock_guard lock(state_mutex());
      model_catalog_ = catalog;
    }
    record_timing("modelCatalogMs", catalog_began);
    if (metadata_only) {
      {
        // Flag and phase are set before the state turns "ready"; a warm start needs all three. The
        // cold time recorded below is added to the total when that start happens.
        std::lock_guard lock(state_mutex());
        metadata_ready_ = true;
        phase_ = "metadata-only";
      }
      record_timing("coldStartupMs", started);
      set_state("ready");
      return snapshot();
    }
    admit(started, warm, runtime);
    return snapshot();
  } catch (...) {
    // Closes the session before the original exception goes on to the caller, so a failed start
    // leaves no child waiting and cannot be retried on this adapter.
    fail_admission(started);
    throw;
  }
}

// Turns a checked child into a usable session: picks a model, starts or resumes the thread,
// verifies the reply and the tool servers, and then publishes the state. admission_ is set at the
// very end, and prompt() refuses to work without it.
void CodexPersonalAdapter::admit(double started, bool warm, const Json& runtime) {
  Json catalog;
  std::optional<std::string> model, effort, resume;
  {
    std::lock_guard lock(state_mutex());
    catalog = model_catalog_;
    model = requested_model_;
    effort = requested_effort_;
    resume = resume_thread_id_;
  }
  const ModelChoice choice = choose_model(catalog, model, effort);
  {
    std::lock_guard lock(state_mutex());
    model_choice_ = choice.to_json();
  }
  // A copy, so the additions for model and resume do not alter the plan.
  Json params = plan_.thread_start;
  params["model"] = choice.model;
  params["config"] = Json{{"model_reasoning_effort", choice.effort}};
  const char* method = "thread/start";
  if (resume) {
    set_phase("thread-resume");
    method = "thread/resume";
    // A resumed thread already exists, so the creation flag is dropped, and its earlier turns are
    // left out of the reply.
    params.erase("ephemeral");
    params["threadId"] = *resume;
    params["excludeTurns"] = true;
    params["modelProvider"] = "openai";
    params["approvalsReviewer"] = "user";
  } else {
    set_phase("thread-start");
  }
  const double thread_began = clock_();
  const Json reply = request(method, params);
  record_timing("threadMs", thread_began);
  const std::string thread = validate_thread(reply, scratch().string());
  // A client that answers with another thread would continue a different conversation, so the ids
  // must be equal.
  if (resume && thread != *resume) reject_admission("resumed thread identity changed");
  set_thread(thread);
  // The reply is compared with the choice because the client could settle on another model than
  // the requested one.
  const Json& replied_model = member(reply, "model");
  if (!replied_model.is_string() || replied_model.get<std::string>() != choice.model)
    reject_admission("selected model changed");
  {
    std::lock_guard lock(state_mutex());
    runtime_model_ = is_model_id(choice.model) ? std::optional<std::string>(choice.model) : std::nullopt;
  }
  set_phase("runtime-catalog");
  const double tools_began = clock_();
  const Json status = request("mcpServerStatus/list",
                              Json{{"threadId", thread}, {"detail", "toolsAndAuthOnly"}, {"limit", 128}});
  const Json tools = validate_catalog(status, plan_.vexlo_server, plan_.disabled_servers);
  record_timing("toolConnectionMs", tools_began);
  Json admission = runtime;
  // Tool facts are merged over the runtime facts; where both hold the same key, the tool value
  // stays.
  for (const auto& [key, value] : tools.items()) admission[key] = value;
  Json ready;
  {
    std::lock_guard lock(state_mutex());
    admission_ = admission;
    phase_ = "admitted";
    startup_reused_ = warm;
    const long long activation = elapsed_ms(started, clock_());
    startup_timings_["activationMs"] = activation;
    // A warm start adds the earlier cold time. With activation 400, cold start 2500 and binary
    // verification 900, the total is 2900 and "readyMs" is 2000.
    long long total = activation;
    if (warm && startup_timings_.contains("coldStartupMs")) total += startup_timings_["coldStartupMs"].get<long long>();
    startup_timings_["totalMs"] = total;
    const long long pin = startup_timings_.value("binaryVerificationMs", 0LL);
    startup_timings_["readyMs"] = std::max(0LL, total - pin);
    set_state("ready");
    ready = Json{{"profile", CODEX_PROFILE},
                 {"admission", admission},
                 {"startupTimings", startup_timings_},
                 {"protocolTimings", diagnostic_snapshot()["requests"]},
                 {"modelChoice", *model_choice_}};
  }
  // Sent after the lock block, from a copy filled while the admitted state could not change.
  emit("ready", std::move(ready));
}

// Rebuilds the phase timings from the request trace, since a step that threw never reached its
// record_timing(). Rows of 40, 30 and 60 ms for the three runtime requests give "runtimeChecksMs"
// 130.
void CodexPersonalAdapter::fail_admission(double started) {
  std::string phase;
  {
    const Json rows = diagnostic_snapshot()["requests"];
    std::lock_guard lock(state_mutex());
    for (const PhaseMethods& entry : phase_methods()) {
      long long sum = 0;
      bool any = false;
      for (const Json& row : rows)
        if (std::find(entry.methods.begin(), entry.methods.end(), row["method"].get<std::string>()) !=
            entry.methods.end()) {
          any = true;
          sum += row.value("elapsedMs", 0LL);
        }
      // A phase without a traced request keeps what was recorded before or stays absent, instead
      // of showing a misleading 0.
      if (any) startup_timings_[entry.key] = sum;
    }
    startup_timings_["totalMs"] = elapsed_ms(started, clock_());
    phase = phase_;
  }
  close("admission failed at " + phase);
}

// ---- turns ----

Json CodexPersonalAdapter::prompt(const std::string& text, const Json& extra_inputs) {
  {
    // Refusals in this block throw before the try below, so they leave the session open and the
    // turn can be attempted again later. A failure after it closes the session.
    std::lock_guard lock(state_mutex());
    if (!admission_ || text != approved_prompt_ || (!chat_scope_ && prompt_attempted_))
      throw ActionError("Only the exact owner-approved prompt is permitted");
    // admitting_turn_ covers the time in which the checks run and the base adapter does not yet
    // know of a turn; without it a second prompt could slip in.
    if (CodexReviewAdapter::state() != "ready" || turn_id() || turn_starting() || admitting_turn_)
      throw ActionError("Wait for the current response before sending another message");
    if (chat_scope_ && turn_count() >= maximum_turns_) throw ActionError("Chat message limit reached");
    if (launch_deadline_ && clock_() >= *launch_deadline_) throw ActionError("Chat access expired");
    prompt_attempted_ = true;
    turn_completed_ = false;
    admitting_turn_ = true;
    if (chat_scope_ && phase_budget_) phase_budget_->begin_turn(clock_());
    // The count rises once the turn is under way, hence the plus one: the first prompt is entered
    // as turn 1. Later steps write to the last row, which works because one turn at a time is
    // admitted.
    turn_timings_.push_back(Json{{"turn", turn_count() + 1},
                                 {"admissionStartedMs", elapsed_ms(transport_started_, clock_())}});
  }
  try {
    // Repeated for every turn and before the text leaves the process: a changed setting or tool
    // server stops the turn before the prompt is sent.
    check_runtime();
    const Json status = request("mcpServerStatus/list", Json{{"threadId", thread_id() ? Json(*thread_id()) : Json()},
                                                             {"detail", "toolsAndAuthOnly"},
                                                             {"limit", 128}});
    validate_catalog(status, plan_.vexlo_server, plan_.disabled_servers);
    {
      std::lock_guard lock(state_mutex());
      // check_runtime() has set the phase back to "runtime-config", so it is moved on here.
      phase_ = "inference";
      turn_timings_.back()["submittedMs"] = elapsed_ms(transport_started_, clock_());
    }
    const Json receipt = CodexReviewAdapter::prompt(text, extra_inputs);
    std::lock_guard lock(state_mutex());
    admitting_turn_ = false;
    if (model_choice_) runtime_model_ = (*model_choice_)["model"].get<std::string>();
    return receipt;
  } catch (...) {
    {
      // Released before close(), which may wait for the error output to be read.
      std::lock_guard lock(state_mutex());
      admitting_turn_ = false;
    }
    close("pre-turn admission or turn failed");
    throw;
  }
}

void CodexPersonalAdapter::handle(const Json& message) {
  std::lock_guard lock(state_mutex());
  const Json& method = member(message, "method");
  // Whichever of the two messages comes first sets the time; the contains test keeps later ones
  // from overwriting it.
  if ((method == "item/agentMessage/delta" || method == "item/completed") && !turn_timings_.empty() &&
      !turn_timings_.back().contains("firstResponseMs"))
    turn_timings_.back()["firstResponseMs"] = elapsed_ms(transport_started_, clock_());
  // The base must see the message first: the completion test below reads the turn state that it
  // updates.
  CodexReviewAdapter::handle(message);
  if (method == "turn/completed") {
    const std::optional<std::string> thread = thread_id();
    // Counts as completed when the message names this session's thread, at least one turn was made
    // and none is active or starting. A completion for another thread leaves the flag alone.
    if (thread && member(member(message, "params"), "threadId") == Json(*thread) && turn_count() > 0 && !turn_id() &&
        !turn_starting()) {
      turn_completed_ = true;
      if (!turn_timings_.empty()) turn_timings_.back()["completedMs"] = elapsed_ms(transport_started_, clock_());
    }
  }
}

// ---- events and state ----

void CodexPersonalAdapter::emit(const std::string& kind, Json fields) {
  std::lock_guard lock(state_mutex());
  CodexReviewAdapter::emit(kind, std::move(fields));
  // The sink runs with the state mutex held, so it receives events in the order they were
  // recorded. It must not wait for another thread that needs this mutex.
  if (conversation_events_) conversation_events_(last_event());
}

Json CodexPersonalAdapter::snapshot() const {
  std::lock_guard lock(state_mutex());
  Json record = CodexReviewAdapter::snapshot();
  record["mode"] = "codex-personal";
  record["realClient"] = true;
  record["profile"] = CODEX_PROFILE;
  record["admission"] = admission_ ? *admission_ : Json();
  record["phase"] = phase_;
  record["model"] = runtime_model_ ? Json(*runtime_model_) : Json();
  record["timings"] = turn_timings_;
  record["connectionId"] = connection_id_;
  record["resumed"] = resume_thread_id_.has_value();
  record["startupTimings"] = startup_timings_;
  record["startupConnectionReused"] = startup_reused_;
  record["models"] = model_catalog_;
  record["modelChoice"] = model_choice_ ? *model_choice_ : Json();
  if (startup_timings_.empty()) {
    record["startupDiagnosis"] = nullptr;
  } else {
    Json phases = Json::object();
    // The comparison is strict, so the earlier key wins a tie: with "spawnMs" and "threadMs" both
    // 300 the result is "spawnMs". Starting at -1 lets the first key win even when all values are
    // 0; missing timings count as 0.
    const char* largest = DIAGNOSIS_KEYS[0];
    long long most = -1;
    for (const char* key : DIAGNOSIS_KEYS) {
      const long long value = startup_timings_.value(key, 0LL);
      phases[key] = value;
      if (value > most) most = value, largest = key;
    }
    record["startupDiagnosis"] = Json{{"phasesMs", phases}, {"largestPhase", largest}};
  }
  // Redaction comes last and covers the whole record, so a new field has to be added above this
  // line.
  return redacted(record);
}

// The caller holds the state mutex. A session that was never prompted counts as idle; after a
// prompt, the turn must also have been seen to complete.
bool CodexPersonalAdapter::idle_locked() const {
  return CodexReviewAdapter::state() == "ready" && !turn_id() && !turn_starting() && !admitting_turn_ &&
         (!prompt_attempted_ || turn_completed_);
}

// Polls about every 50 ms until the session is stopped, closed, or ended here for a reason.
// Besides the deadlines it expires unanswered questions and approvals.
void CodexPersonalAdapter::watch() {
  while (!stopping()) {
    if (CodexReviewAdapter::state() == "closed") return;
    if (check_process_exit()) return fail("Provider process exited");
    std::function<bool()> waiting_probe;
    {
      std::lock_guard lock(state_mutex());
      // The probe is copied under the lock and called outside it, so it may take locks of its own
      // without blocking the session.
      waiting_probe = approval_waiting_;
    }
    const bool waiting = (waiting_probe && waiting_probe()) || questions().waiting();
    std::optional<std::string> reason;
    bool quiet = false;
    {
      std::lock_guard lock(state_mutex());
      const double now = clock_();
      // The total deadline is tested first and does not take waiting into account; the phase
      // budget is told whether an owner's answer is pending.
      if (launch_deadline_ && now >= *launch_deadline_) {
        reason = phase_limits_ ? "Total session deadline" : "90-second approved session deadline";
      } else if (phase_budget_) {
        try {
          reason = phase_budget_->check(now, admission_.has_value() || metadata_ready_, turn_count() > 0,
                                        turn_completed_, waiting);
        } catch (const std::exception&) {
          // A clock that ran backwards decides nothing this round.
        }
      }
      if (reason)
        quiet = (chat_scope_ || metadata_ready_) && idle_locked() &&
                std::find(std::begin(QUIET_REASONS), std::end(QUIET_REASONS), *reason) != std::end(QUIET_REASONS);
    }
    if (reason) {
      // Both calls are made after the lock is released, since closing may wait for other work of
      // the session.
      if (quiet)
        close(*reason);
      else
        fail(*reason);
      return;
    }
    questions().expire();
    expire_approvals();
    // Sleeps in five slices of 10 ms so that a stop request is noticed within about one slice.
    for (int slice = 0; slice < 5 && !stopping(); ++slice) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- error output ----

void CodexPersonalAdapter::scan_stderr(const std::string& text, bool final_pass) {
  // Expects lower-case text, as the phrases are lower case. It keeps categories, known setting
  // names and short numbers, not the client's output itself. Scanning the same text twice changes
  // nothing, because the results are sets.
  std::lock_guard lock(state_mutex());
  for (const auto& [phrase, category] : STDERR_PHRASES)
    if (text.find(phrase) != std::string::npos) startup_diagnostics_.insert(category);
  // A match that runs to the end of the text may go on in the next chunk; it
  // is decided there, where the joined tail holds it again.
  for (const std::string& field : scan_fields_) {
    // The search uses the lower-case form, but the name is recorded in its original spelling.
    const std::string needle = vexlo::text::to_lower(field);
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      // Whole names are required, and an underscore belongs to a name: "model" is not reported for
      // "model_provider".
      if (at > 0 && word_char(text[at - 1])) continue;
      if (end == text.size() && !final_pass) continue;
      if (end < text.size() && word_char(text[end])) continue;
      startup_diagnostic_fields_.insert(field);
    }
  }
  for (const char* word : {"line", "column"}) {
    const std::string needle = std::string(word) + " ";
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      std::size_t end = at + needle.size();
      while (end < text.size() && digit(text[end])) ++end;
      const std::size_t count = end - at - needle.size();
      if (count < 1 || count > 6) continue;
      if (end == text.size() && !final_pass) continue;
      startup_diagnostics_.insert(std::string(word) + "-" + text.substr(at + needle.size(), count));
    }
  }
}

void CodexPersonalAdapter::drain_stderr() {
  char chunk[READ_CHUNK];
  std::size_t total = 0;
  // End of the text seen so far, joined to the next chunk so that a phrase cut by a read is still
  // found: "permission den" followed by "ied" matches on the second pass.
  std::string tail;
  for (;;) {
    const long n = read_stderr_chunk(chunk, sizeof chunk);
    // A negative result ends the reading without the final pass; zero is the end of the output,
    // where a match touching the end of the tail can at last be decided.
    if (n < 0) return;
    if (n == 0) {
      if (!tail.empty()) scan_stderr(tail, true);
      return;
    }
    if (total == 0) set_transport_field("firstStderrMs", elapsed_ms(transport_started_, clock_()));
    total += static_cast<std::size_t>(n);
    set_transport_field("stderrBytes", total);
    std::string text = tail + std::string(chunk, static_cast<std::size_t>(n));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    scan_stderr(text, false);
    tail = text.size() > STDERR_SCAN_TAIL ? text.substr(text.size() - STDERR_SCAN_TAIL) : text;
    // Tested after the scan, so the chunk that exceeds the limit still contributes to the
    // diagnosis.
    if (total > STDERR_LIMIT) {
      fail("Provider stderr budget exceeded");
      return;
    }
  }
}

// Waits a bounded time, and just when a child exists and the session is not yet closed. Repeated
// calls, such as the one from the destructor, therefore skip the wait.
void CodexPersonalAdapter::close(const std::string& reason) {
  // Lets the error output that is already on its way be read to its end.
  if (child_pid() > 0 && CodexReviewAdapter::state() != "closed") wait_stderr_drained(0.2);
  CodexReviewAdapter::close(reason);
}

// ---- read by the launch gates ----

void CodexPersonalAdapter::set_plan_digest(std::string digest) {
  std::lock_guard lock(state_mutex());
  // Replaces the digest that start() hands to the consent; a later compute_digest() overwrites it
  // again.
  plan_digest_ = std::move(digest);
}

std::optional<PhaseLimits> CodexPersonalAdapter::phase_limits() const {
  std::lock_guard lock(state_mutex());
  return phase_limits_;
}

std::optional<Json> CodexPersonalAdapter::admission() const {
  std::lock_guard lock(state_mutex());
  return admission_;
}

bool CodexPersonalAdapter::prompt_attempted() const {
  std::lock_guard lock(state_mutex());
  return prompt_attempted_;
}

std::optional<std::string> CodexPersonalAdapter::runtime_model() const {
  std::lock_guard lock(state_mutex());
  return runtime_model_;
}

std::string CodexPersonalAdapter::approved_prompt() const {
  std::lock_guard lock(state_mutex());
  return approved_prompt_;
}

std::optional<double> CodexPersonalAdapter::launch_deadline() const {
  std::lock_guard lock(state_mutex());
  // Absent until the child is launched, which transport_started() uses as its sign that a launch
  // took place.
  return launch_deadline_;
}

std::optional<double> CodexPersonalAdapter::transport_started() const {
  // The launch sets both; before it the field holds the construction time.
  std::lock_guard lock(state_mutex());
  return launch_deadline_ ? std::optional<double>(transport_started_) : std::nullopt;
}

int CodexPersonalAdapter::maximum_turns() const {
  std::lock_guard lock(state_mutex());
  return maximum_turns_;
}

Json CodexPersonalAdapter::startup_timings() const {
  std::lock_guard lock(state_mutex());
  return startup_timings_;
}

}  // namespace vexlo::agent
