#pragma once
// Stand-ins for the language and inspection services (see oxle/services.h)
// until their owners land: resolution runs the parser on the text as given,
// validation checks nothing beyond what the parser itself checks, draw
// statements are lowered into generated calculations, source-line notes are
// dropped, and drawing objects are read with the basic object rules.
// Only tests and tools that need a working parser call this; library code must
// not depend on it.
namespace vexlo::oxle {

// Installs all five stand-ins, replacing whatever was installed.
void install_placeholder_services();

}  // namespace vexlo::oxle
