#pragma once
// Temp store directories, tab ids, index records and operations for the
// workspace suites.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "foundation/workspace/records.h"
#include "foundation/workspace/store.h"
#include "../../temp_folder.h"

namespace vexlo::foundation::workspace::testing {

namespace fs = std::filesystem;

// A lower-case UUID whose last group is `n`.
inline std::string tab_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// An operation UUID (hyphen-free form, as some clients send it).
inline std::string op_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaabbbb4ccc8ddd%012d", n);
  return buf;
}

// Index text with open tabs `open` and closed tabs `closed` (tab_id numbers);
// the first open tab is active.
inline std::string index_text(const std::vector<int>& open, const std::vector<int>& closed = {}) {
  Json index = Json::object();
  index["version"] = 1;
  index["tabs"] = Json::array();
  index["closed"] = Json::array();
  for (const int n : open) index["tabs"].push_back(Json{{"id", tab_id(n)}, {"title", "Tab " + std::to_string(n)}});
  for (const int n : closed) index["closed"].push_back(Json{{"id", tab_id(n)}, {"title", "Old " + std::to_string(n)}});
  if (!open.empty()) index["active"] = tab_id(open.front());
  return encode(index);
}

inline Json operation(const std::string& id, std::int64_t expected, Json changes, bool checkpoint = false) {
  Json op = Json::object();
  op["id"] = id;
  op["expectedRevision"] = expected;
  op["changes"] = std::move(changes);
  if (checkpoint) op["checkpoint"] = true;
  return op;
}

class WorkspaceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = folder_.path();
    root_ = base_ / "state";  // created by the store, as in the application
  }

  // The message of the exception `f` throws as E, or "" when it throws nothing.
  template <class E, class F>
  static std::string message_of(F&& f) {
    try {
      f();
    } catch (const E& e) {
      return e.what();
    }
    return "";
  }

  vexlo::testing::TempFolder folder_;
  fs::path base_;
  fs::path root_;
};

inline const std::string OPEN_FAILED = "Workspace storage could not be opened; files retained: ";

}  // namespace vexlo::foundation::workspace::testing
