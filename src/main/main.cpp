// The workbench executable, as users run it: no test hook.
#include "main/workbench.h"

int main(int argc, char** argv) { return vexlo::app_main::workbench_main(argc, argv); }
