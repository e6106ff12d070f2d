#pragma once
#include "worker/host/protocol.h"

namespace vexlo::app_main {

// Every entry a worker process of this executable runs.
worker::EntryTable workbench_worker_entries();

}  // namespace vexlo::app_main
