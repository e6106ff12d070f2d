// The worker child: started by the worker host with the worker-mode arguments,
// it runs one entry over the request on its input pipe and exits.
#include "worker/entries.h"
#include "worker/oxle_engine.h"
#include "worker/protocol.h"

int main(int argc, char** argv) {
  return vexlo::worker::worker_main(argc, argv, vexlo::worker::standard_entries(vexlo::worker::oxle_driver_engines()));
}
