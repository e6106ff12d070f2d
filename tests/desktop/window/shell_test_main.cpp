// The workbench executable as the window tests run it: the same program as
// vexlo, with the folder test hook when VEXLO_SHELL_TEST_DIR is set.
#include "folder_test_hook.h"
#include "main/workbench.h"

int main(int argc, char** argv) {
  return vexlo::app_main::workbench_main(argc, argv, vexlo::desktop::testing::folder_test_hook_from_environment());
}
