/*
 * Declares the consent, the launch plan and the checks that a client session goes through.
 * PlanArguments goes into native_review_plan, the resulting plan feeds plan_config, and the
 * validate functions take the client's replies, throwing ActionError on a mismatch.
 */
#pragma once
// Interim stand-ins for the launch plan, its expected configuration, the
// runtime checks and the one-use consent, in the shape the session uses.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "common/json.h"

namespace vexlo::agent {

struct SessionConsent {
  std::string evidence;
  std::string plan_digest;
  // Must be on the same clock as the now given to consume; the default of 0 counts as expired for
  // any now from 0 up.
  double expires = 0;
  bool consumed = false;
  void consume(const std::string& digest, double now);
};

struct NativeReviewPlan {
  std::string version;
  // The first element is the executable itself; each override takes two elements, -c and then
  // key=value.
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> environment;
  Json thread_start;
  std::vector<std::string> disabled_servers;
  std::string vexlo_server;
};

struct PlanArguments {
  std::string executable, running, helper, scratch, client_home, user_home, origin, session, capability;
  Json inventories = Json::array();
  std::optional<std::string> frozen_mcp_executable;
};

NativeReviewPlan native_review_plan(const PlanArguments& arguments);
Json plan_config(const NativeReviewPlan& plan);
// Does not return, so code after a failed check may rely on the condition checked.
[[noreturn]] void reject_admission(const std::string& category);
Json runtime_override_differences(const Json& expected, const Json& config);
Json runtime_config_facts(const Json& config, const Json& expected);
Json validate_runtime(const Json& config_reply, const Json& requirements_reply, const Json& account_reply,
                      const Json& expected);
std::string validate_thread(const Json& reply, const std::string& cwd);
Json validate_catalog(const Json& reply, const std::string& alias, const std::vector<std::string>& disabled);
bool initialize_empty_state(const std::filesystem::path& native, const std::filesystem::path& folder);

}  // namespace vexlo::agent
