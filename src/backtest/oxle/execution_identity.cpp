/*
 * Passes its arguments on, unchanged and in the same order, to the engine-level function of the
 * same name, so a backtest adds nothing to the identity.
 */
#include "backtest/oxle/execution_identity.h"

#include "oxle/engine_identity.h"

namespace vexlo::backtest::oxle_driver {

Json execution_identity(const Json& engine, std::string_view source, const oxle::OxleProgram& program,
                        const Json& candles, const oxle::ValueMap& inputs, const Json& config,
                        const Json& contexts, const std::string* data_sha256) {
  return oxle::execution_identity(engine, source, program, candles, inputs, config, contexts, data_sha256);
}

}  // namespace vexlo::backtest::oxle_driver
