#include "oxle/core/engine_module.h"

#include <date/tz.h>

namespace vexlo::oxle {
namespace {

EngineModule load_engine_module() {
  EngineModule module;
  // The OS time-zone database. Any failure only records it as absent.
  try {
    const date::tzdb& db = date::get_tzdb();
    module.timezone_database_present = !db.zones.empty();
  } catch (...) {
    module.timezone_database_present = false;
  }
  return module;
}

}  // namespace

const EngineModule& engine_module() {
  // A throwing initialiser leaves the static uninitialised; the next call retries.
  static const EngineModule module = load_engine_module();
  return module;
}

}  // namespace vexlo::oxle
