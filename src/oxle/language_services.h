#pragma once
// Installs the language layer's real parse-time services (library resolution
// with its source pre-passes, and draw lowering once built) into the service
// registry of oxle/services.h.
namespace vexlo::oxle {

void install_language_services();

}  // namespace vexlo::oxle
