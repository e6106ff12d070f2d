#pragma once
// Installs the language layer's parse-time services into the service registry
// of oxle/services.h: library resolution with its source pre-passes,
// whole-program validation, draw lowering, and the diagnostic help lookup.
namespace vexlo::oxle {

void install_language_services();

}  // namespace vexlo::oxle
