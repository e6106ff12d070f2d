#pragma once
// The language reference the build ships under the application root, read
// once per test program.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/reference/reference.h"
#include "common/json.h"
#include "oxle/check/documentation.h"

namespace vexlo::agent::testing {

inline const std::filesystem::path& shipped_path() {
  static const std::filesystem::path path = oxle::application_root() / CATALOGUE_PATH;
  return path;
}

inline const Json& shipped() {
  static const Json document = [] {
    std::ifstream in(shipped_path(), std::ios::binary);
    return parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  return document;
}

}  // namespace vexlo::agent::testing
