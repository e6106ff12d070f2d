#pragma once
// The workbench program: worker mode, the keychain helper, the tool facade,
// and the supervisor with its server child and window.
#include <memory>

namespace vexlo::desktop {
class ShellTestHook;
}

namespace vexlo::app_main {

// The process mode chosen from the command line, run to its exit status. A
// test program passes a hook for the window's dialogs and page; the
// workbench executable passes none.
int workbench_main(int argc, char** argv, std::shared_ptr<desktop::ShellTestHook> test_hook = nullptr);

}  // namespace vexlo::app_main
