#pragma once
// The fixed catalogue of the agent tools: one table of 31 tools, in listing
// order, that gives each tool's argument model (SCHEMAS), whether it waits for
// the owner's approval (MUTATIONS) and the description the agent reads
// (DESCRIPTIONS); and the workflow phase table of the tracked tools, which
// both the listing and the invocation read.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.h"
#include "research/records.h"

namespace vexlo::agent {

inline constexpr std::string_view TOOL_PREFIX = "vexlo_v1_";
inline constexpr std::size_t TOOL_COUNT = 31;

// approval: waits for the owner unless the workspace is trusted and the session
// holds workspace access; direct: runs at once but is not listed read-only;
// read-only: runs at once and is listed read-only.
enum class ToolClass { Approval, Direct, ReadOnly };

struct Tool {
  std::string_view name;
  const research::Strict& (*model)();
  ToolClass kind;
  std::string_view description;
};

// Every tool, in listing order.
std::span<const Tool> tools();
const Tool* find_tool(std::string_view name);  // null for a name outside the catalogue
bool is_mutation(std::string_view name);       // an approval tool

// TRACKED: the tools (prefix removed) whose calls a research workflow tracks,
// with their phase.
struct TrackedTool {
  std::string_view tool;
  std::string_view phase;
};
std::span<const TrackedTool> tracked_tools();
// The phase of a full tool name, when the tool is tracked.
std::optional<std::string_view> tracked_phase(std::string_view tool_name);

inline constexpr const char* OPERATION_ID_DESCRIPTION =
    "Stable workflow operation identity. Retain it on delivery retries.";

// The listing: one {name, description, inputSchema, annotations} per tool, in
// table order; built anew on every call.
Json tools_list();

}  // namespace vexlo::agent
