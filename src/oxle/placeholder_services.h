#pragma once
// Services for a working parser while the inspection layer has not landed: the
// language services are the real ones (install_language_services); only
// source-line notes are dropped and drawing objects read with the basic object
// rules.
// Only tests and tools that need a working parser call this; library code must
// not depend on it.
namespace vexlo::oxle {

// Installs all five services, replacing whatever was installed.
void install_placeholder_services();

}  // namespace vexlo::oxle
