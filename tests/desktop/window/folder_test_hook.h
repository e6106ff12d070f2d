#pragma once
// The window tests' stand-in for the person at the window, for the programs
// the tests start: a folder, named by VEXLO_SHELL_TEST_DIR, where each dialog
// is recorded as one JSON line of "dialogs.jsonl" and takes its default
// answer, a file panel takes the path in "next-file" once, and "page.js" plays
// the page's part in every loaded page of the origin.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/window/native_shell.h"

namespace vexlo::desktop::testing {

inline constexpr std::string_view SHELL_TEST_VARIABLE = "VEXLO_SHELL_TEST_DIR";

class FolderTestHook final : public ShellTestHook {
 public:
  explicit FolderTestHook(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void record_dialog(const Json& dialog) override;
  std::optional<std::string> page_script() override;
  std::optional<std::filesystem::path> next_file() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The hook on the folder the variable names; none when it is unset or empty.
std::shared_ptr<FolderTestHook> folder_test_hook_from_environment();

}  // namespace vexlo::desktop::testing
