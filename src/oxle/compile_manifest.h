#pragma once
// Compiler inspection: one script compiled by the normal compiler while its
// origin side table records, and described as its normalized IR manifest.
//
//   OxleCompileInspection ins = compile_oxle_inspection(text, {.libraries = &pinned});
//   run(ins.program());                    // the very program parse_oxle gives
//   Json manifest = ins.to_dict();         // a fresh copy on every call
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"
#include "oxle/tracing/origin_table.h"

namespace vexlo::oxle {

class OxleCompileInspection {
 public:
  OxleCompileInspection(OxleProgram program, std::string canonical_manifest);

  const OxleProgram& program() const noexcept { return *program_; }
  const std::string& canonical_manifest() const noexcept { return *manifest_; }
  // The decoded manifest; every call returns an independent copy.
  Json to_dict() const;

 private:
  std::shared_ptr<const OxleProgram> program_;
  std::shared_ptr<const std::string> manifest_;
};

struct CompileInspectionOptions {
  // The pinned library registry parse_oxle accepts; may be null.
  const Value* libraries = nullptr;
  // Polled by the inspection work budget (and once before parsing); may be empty.
  InspectionControl control{};
};

// Errors: those of parse_oxle for text that is no valid UTF-8 or exceeds
// OXLE_MAX_SOURCE_BYTES, every parse and validation error unchanged, and the
// limits of the side table and the manifest (oxle/tracing/ir_manifest.h).
OxleCompileInspection compile_oxle_inspection(std::string_view source, const CompileInspectionOptions& options = {});
// Anything but text is refused as parse_oxle_value refuses it.
OxleCompileInspection compile_oxle_inspection_value(const Value& source, const CompileInspectionOptions& options = {});

}  // namespace vexlo::oxle
