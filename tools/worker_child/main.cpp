// The worker child: started by the worker host with the worker-mode arguments,
// it runs one entry over the request on its input pipe and exits. It has no
// settings of its own: what an entry needs of them comes in its request, and
// the engine identity in the launch record of its parent.
#include "oxle/engine_identity.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "runner/runner.h"
#include "worker/decision_receipts.h"
#include "worker/entries.h"
#include "worker/migration.h"
#include "worker/oxle_engine.h"
#include "worker/protocol.h"
#include "worker/study_append.h"
#include "worker/study_services.h"
#include "worker/study_worker.h"

int main(int argc, char** argv) {
  using namespace vexlo;
  worker::OxleEngines engines = worker::oxle_driver_engines();
  engines.evaluate_study = worker::study_engine(worker::workbench_study_services());
  engines.evaluate_append_study = worker::append_study_engine(worker::workbench_study_services());
  engines.fit_inspection_transport = worker::fit_inspection_transport;
  engines.alert_capabilities = research::alert_capabilities();
  engines.alert_worker = research::alert_worker;
  // The preview builds its configuration as the parent's runner would, under
  // the run settings the parent put in the payload.
  worker::MigrationServices migration{.engines = engines, .engine_identity = [] { return oxle::engine_identity(); }};
  engines.preview_migration = worker::child_migration_engine(std::move(migration), runner::config_builder);
  return worker::worker_main(argc, argv, worker::standard_entries(engines));
}
