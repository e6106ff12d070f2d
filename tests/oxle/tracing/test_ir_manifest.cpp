#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "oxle/compile_inspection.h"

namespace vexlo::oxle {
namespace {

TEST(IrManifestDump, Dump) {
  const char* path = std::getenv("DUMP_OXLE");
  if (path == nullptr) GTEST_SKIP();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OxleCompileInspection ins = compile_oxle_inspection(text);
  std::cout << ins.to_dict().dump(1) << "\n";
}

}  // namespace
}  // namespace vexlo::oxle
