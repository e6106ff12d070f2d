#pragma once
// The argument models of the owner-interface tools (app reads and actions on
// the owner's live web view), on the same strict record tables as the other
// tool models.
#include "agent/tools/argument_models.h"

namespace vexlo::agent {

const Strict& ui_action_model();
const Strict& editor_apply_model();
const Strict& app_read_model();
const Strict& panel_open_model();
const Strict& run_open_model();
const Strict& study_control_model();
const Strict& drawing_anchor_model();
const Strict& drawing_style_model();
const Strict& drawing_control_model();
const Strict& chart_sync_model();
const Strict& layout_configure_model();
const Strict& finder_range_model();
const Strict& finder_dates_model();
const Strict& finder_exits_model();
const Strict& finder_settings_model();
const Strict& finder_control_model();
const Strict& chart_navigate_model();
const Strict& strategy_configure_model();

}  // namespace vexlo::agent
