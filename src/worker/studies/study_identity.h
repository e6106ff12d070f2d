#pragma once
// The execution identity a study stamps on its result under the running engine:
// the study services' `execution_identity` for a workbench that has no other.
#include <string_view>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::worker {

// oxle::execution_identity under oxle::engine_identity(), with no execution
// configuration (a study places no orders). Fails when the engine identity does.
Json study_execution_identity(std::string_view source, const oxle::OxleProgram& slice, const Json& rows,
                              const oxle::ValueMap& inputs, const Json& contexts);

}  // namespace vexlo::worker
