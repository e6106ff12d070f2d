#pragma once
// The set-up of a working parser while the inspection layer has not landed:
// the language services (install_language_services). Parses that are given no
// inspection hooks note no source lines and read drawing objects with the
// object draw reader (oxle/syntax/drawing_objects.h).
// Only tests and tools that need a working parser call this; library code must
// not depend on it.
namespace vexlo::oxle {

void install_placeholder_services();

}  // namespace vexlo::oxle
