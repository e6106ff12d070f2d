// The worker child: started by the worker host with the worker-mode arguments,
// it runs one entry over the request on its input pipe and exits. It has no
// settings of its own: what an entry needs of them comes in its request, and
// the engine identity in the launch record of its parent. Its entries are the
// workbench executable's worker mode.
#include "main/worker_mode.h"
#include "worker/host/protocol.h"

int main(int argc, char** argv) {
  return vexlo::worker::worker_main(argc, argv, vexlo::app_main::workbench_worker_entries());
}
