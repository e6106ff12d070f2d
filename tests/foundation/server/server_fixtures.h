#pragma once
// A private temporary directory per test and settings pointing into it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "foundation/settings.h"
#include "../../temp_folder.h"

namespace vexlo::foundation::testing {

using TempDir = ::vexlo::testing::TempFolder;

inline RuntimeSettings server_settings(const std::filesystem::path& root) {
  RuntimeSettings s;
  s.schema_version = "1";
  s.data_dir = root / "data";
  s.results_dir = root / "results";
  s.state_dir = root / "state";
  s.max_job_threads = 2;
  s.max_pending_jobs = 4;
  s.job_retention_records = 200;
  return s;
}

// The whole of a file's bytes, empty when the file is absent.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexlo::foundation::testing
