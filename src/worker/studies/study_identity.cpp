/*
 * Passes the running engine's identity, looked up on each call, and a null execution configuration
 * to the shared identity function.
 */
#include "worker/studies/study_identity.h"

#include "oxle/engine_identity.h"

namespace vexlo::worker {

Json study_execution_identity(std::string_view source, const oxle::OxleProgram& slice, const Json& rows,
                              const oxle::ValueMap& inputs, const Json& contexts) {
  return oxle::execution_identity(oxle::engine_identity(), source, slice, rows, inputs, Json(), contexts);
}

}  // namespace vexlo::worker
