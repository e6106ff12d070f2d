#pragma once
// Services for a working parser while some owners have not landed: library
// resolution and draw lowering are the real ones; validation checks nothing
// beyond what the parser itself checks, source-line notes are dropped, and
// drawing objects are read with the basic object rules.
// Only tests and tools that need a working parser call this; library code must
// not depend on it.
namespace vexlo::oxle {

// Installs all five services, replacing whatever was installed.
void install_placeholder_services();

}  // namespace vexlo::oxle
