/*
 * Lets a test steer and watch a window running in another process through plain files in one
 * folder. Dialogs are appended as JSON lines, the page script is read afresh at each call, and a
 * prepared file path is handed out once.
 */
#include "folder_test_hook.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vexlo::desktop::testing {

namespace fs = std::filesystem;

void FolderTestHook::record_dialog(const Json& dialog) {
  std::ofstream out(dir_ / "dialogs.jsonl", std::ios::app);
  out << write_json(dialog) << "\n";
}

std::optional<std::string> FolderTestHook::page_script() {
  std::ifstream in(dir_ / "page.js", std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<fs::path> FolderTestHook::next_file() {
  const fs::path answer = dir_ / "next-file";
  std::ifstream in(answer);
  std::string line;
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  // With an error code a failed removal does not throw, and the path is still returned.
  std::error_code ignored;
  fs::remove(answer, ignored);
  return fs::path(line);
}

std::shared_ptr<FolderTestHook> folder_test_hook_from_environment() {
  const char* value = std::getenv(SHELL_TEST_VARIABLE.data());
  if (value == nullptr || value[0] == '\0') return nullptr;
  return std::make_shared<FolderTestHook>(value);
}

}  // namespace vexlo::desktop::testing
