// The worker child: started by the worker host with the worker-mode arguments,
// it runs one entry over the request on its input pipe and exits.
#include "worker/decision_receipts.h"
#include "worker/entries.h"
#include "worker/oxle_engine.h"
#include "worker/protocol.h"
#include "worker/study_append.h"
#include "worker/study_services.h"
#include "worker/study_worker.h"

int main(int argc, char** argv) {
  vexlo::worker::OxleEngines engines = vexlo::worker::oxle_driver_engines();
  engines.evaluate_study = vexlo::worker::study_engine(vexlo::worker::workbench_study_services());
  engines.evaluate_append_study = vexlo::worker::append_study_engine(vexlo::worker::workbench_study_services());
  engines.fit_inspection_transport = vexlo::worker::fit_inspection_transport;
  return vexlo::worker::worker_main(argc, argv, vexlo::worker::standard_entries(engines));
}
