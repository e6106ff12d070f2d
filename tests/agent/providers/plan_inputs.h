#pragma once
// Launch plan inputs of a connection that never runs: fixed absolute paths,
// a loopback origin and a session, with the backend URL the tests deploy.
#include <string>
#include <vector>

#include "agent/providers/codex_plan.h"

namespace plan_test {

inline constexpr const char* TEST_BASE_URL = "https://backend.test/api";

inline vexlo::agent::PlanInputs plan_inputs() {
  vexlo::agent::set_chatgpt_base_url(TEST_BASE_URL);
  vexlo::agent::PlanInputs in;
  in.executable = "/opt/codex/bin/codex";
  in.runtime = "/usr/bin/vexlo-runtime";
  in.helper = "/opt/vexlo/agent-bundle/vexlo-mcp-helper.tar";
  in.scratch = "/state/agent-processes/0123";
  in.client_home = "/home/o/.codex";
  in.user_home = "/home/o";
  in.origin = "http://127.0.0.1:41237";
  in.session = "s1";
  in.capability = "cap-secret";
  return in;
}

}  // namespace plan_test
