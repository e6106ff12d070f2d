#include "backtest/oxle/execution_identity.h"

#include "backtest/oxle/plain_candles.h"
#include "common/canonical.h"
#include "common/sha256.h"
#include "oxle/eval/program/program_eval.h"

namespace vexlo::backtest::oxle_driver {

Json execution_identity(const Json& engine, std::string_view source, const oxle::OxleProgram& program,
                        const Json& candles, const oxle::ValueMap& inputs, const Json& config,
                        const Json& contexts, const std::vector<Candle>* typed) {
  Json identity = engine.is_object() ? engine : Json::object();
  identity["sourceSha256"] = sha256_hex(source);
  identity["languageVersion"] = program.version;
  identity["semantics"] = oxle::program_semantics(program);
  identity["dataSha256"] = typed != nullptr ? plain_candles_digest(*typed) : digest(candles);
  identity["inputsSha256"] = digest(oxle::value_to_json(oxle::Value(inputs)));
  Json settings = Json::object();
  settings["script"] = oxle::value_to_json(oxle::Value(program.settings));
  settings["execution"] = config;
  identity["settingsSha256"] = digest(settings);
  identity["candleCount"] = static_cast<std::int64_t>(candles.size());
  if ((contexts.is_object() || contexts.is_array()) && !contexts.empty()) identity["contextsSha256"] = digest(contexts);
  if (!program.library_lock.empty()) {
    Json lock = Json::array();
    for (const oxle::ValueMap& row : program.library_lock) lock.push_back(oxle::value_to_json(oxle::Value(row)));
    identity["libraryLock"] = lock;
    identity["librariesSha256"] = digest(lock);
  }
  return identity;
}

}  // namespace vexlo::backtest::oxle_driver
