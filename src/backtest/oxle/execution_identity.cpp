#include "backtest/oxle/execution_identity.h"

#include "backtest/oxle/plain_candles.h"
#include "oxle/engine_identity.h"

namespace vexlo::backtest::oxle_driver {

Json execution_identity(const Json& engine, std::string_view source, const oxle::OxleProgram& program,
                        const Json& candles, const oxle::ValueMap& inputs, const Json& config,
                        const Json& contexts, const std::vector<Candle>* typed) {
  if (typed == nullptr) return oxle::execution_identity(engine, source, program, candles, inputs, config, contexts);
  const std::string data = plain_candles_digest(*typed);
  return oxle::execution_identity(engine, source, program, candles, inputs, config, contexts, &data);
}

}  // namespace vexlo::backtest::oxle_driver
