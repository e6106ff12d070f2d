#include "main/worker_mode.h"

#include "oxle/engine_identity.h"
#include "runner/runner.h"
#include "worker/decision_receipts.h"
#include "worker/entries.h"
#include "worker/migration.h"
#include "worker/oxle_engine.h"
#include "worker/study_append.h"
#include "worker/study_services.h"
#include "worker/study_worker.h"

namespace vexlo::app_main {

// In step with tools/worker_child/main.cpp, the stand-alone worker executable.
worker::EntryTable workbench_worker_entries() {
  worker::OxleEngines engines = worker::oxle_driver_engines();
  engines.evaluate_study = worker::study_engine(worker::workbench_study_services());
  engines.evaluate_append_study = worker::append_study_engine(worker::workbench_study_services());
  engines.fit_inspection_transport = worker::fit_inspection_transport;
  worker::MigrationServices migration{.engines = engines, .engine_identity = [] { return oxle::engine_identity(); }};
  engines.preview_migration = worker::child_migration_engine(std::move(migration), runner::config_builder);
  return worker::standard_entries(engines);
}

}  // namespace vexlo::app_main
