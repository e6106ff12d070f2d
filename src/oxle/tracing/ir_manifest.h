#pragma once
// The normalized IR manifest of a compiled program: one node per record of
// the program (plus inputs, streams, functions, their parameters and draw
// statements), each with its source origin, structural children, resolved
// dependencies, potential effects and a cost class, as canonical JSON text
// (keys sorted, "," and ":", UTF-8 written as itself). Built from the origin
// side table of the compilation that produced the program.
//
//   OriginTrace trace(source);
//   OxleProgram p = parse_oxle(source, {.inspection = &trace});
//   trace.annotate_program(p);
//   std::string manifest = build_ir_manifest(p, trace);
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxle/syntax/program.h"
#include "oxle/tracing/origin_table.h"

namespace vexlo::oxle {

inline constexpr std::string_view IR_MANIFEST_SCHEMA = "oxle-normalized-ir-1";
inline constexpr std::size_t MAX_MANIFEST_NODES = 100000;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 16000000;
// Nesting of records in the encoding walk and of the dependency summary walk.
inline constexpr std::size_t MAX_MANIFEST_DEPTH = 768;

// The canonical manifest text. Charges every node, encoding and summary step
// to the trace's work budget. OxleLimitError "Compiler inspection node limit
// exceeded.", "Compiler inspection dependency depth exceeds the safe limit."
// or "Compiler inspection work budget exceeded."; OxleError "Compiler
// inspection exceeds the 16 MB artifact limit." past MAX_MANIFEST_BYTES.
std::string build_ir_manifest(const OxleProgram& program, const OriginTrace& trace);

// The id of the node at `path` in a manifest of the document `root_id`:
// "n_" and the first 24 hex digits of SHA-256(root_id ":" path).
std::string manifest_node_id(std::string_view root_id, std::string_view path);

}  // namespace vexlo::oxle
