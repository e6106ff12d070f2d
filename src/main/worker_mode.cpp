/*
 * Builds the table that workbench_main hands to worker_main when the command line is a worker
 * invocation. The engines start from the driver's set, gain the study, fit, alert and migration
 * functions, and then go into the standard entries; four further entries are added by name.
 */
#include "main/worker_mode.h"

#include "agent/jobs/backtest_worker.h"
#include "agent/providers/document_text.h"
#include "oxle/engine_identity.h"
#include "replay/replay_command.h"
#include "replay/replay_worker.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/forming.h"
#include "runner/runner.h"
#include "worker/capture/decision_receipts.h"
#include "worker/engine/migration.h"
#include "worker/engine/oxle_engine.h"
#include "worker/entries.h"
#include "worker/studies/study_append.h"
#include "worker/studies/study_services.h"
#include "worker/studies/study_worker.h"

namespace vexlo::app_main {

// Also the whole of the stand-alone worker executable (tools/worker_child).
worker::EntryTable workbench_worker_entries() {
  worker::OxleEngines engines = worker::oxle_driver_engines();
  engines.evaluate_study = worker::study_engine(worker::workbench_study_services());
  engines.evaluate_append_study = worker::append_study_engine(worker::workbench_study_services());
  engines.fit_inspection_transport = worker::fit_inspection_transport;
  // Called here, as the table is built, and its result stored; the next line stores the function
  // itself, uncalled.
  engines.alert_capabilities = research::alert_capabilities();
  engines.alert_worker = research::alert_worker;
  // The preview builds its configuration as the parent's runner would, under
  // the run settings the parent put in the payload.
  worker::MigrationServices migration{.engines = engines, .engine_identity = [] { return oxle::engine_identity(); }};
  engines.preview_migration = worker::child_migration_engine(std::move(migration), runner::config_builder);
  // Comes after the assignments above, so that the standard entries are made from the completed
  // engines.
  worker::EntryTable entries = worker::standard_entries(engines);
  entries.emplace(std::string(research::FORMING_ENTRY), research::forming_worker);
  entries.emplace(std::string(replay::REPLAY_ENTRY), replay::replay_worker);
  // This entry needs the engines as a fourth argument, so a lambda adapts it. It captures them by
  // value because the local is gone once this function returns, before a worker runs the entry.
  entries.emplace(std::string(worker::AGENT_BACKTEST_ENTRY),
                  [engines](worker::ResultChannel& send, const Json& body, std::int64_t limit) {
                    agent::agent_backtest_worker(send, body, limit, engines);
                  });
  entries.emplace(std::string(agent::DOCUMENT_TEXT_ENTRY), agent::document_text_worker);
  return entries;
}

}  // namespace vexlo::app_main
