#include "oxle/language_services.h"

#include "oxle/draw_lowering.h"
#include "oxle/libraries.h"
#include "oxle/services.h"

namespace vexlo::oxle {

void install_language_services() {
  install_resolve_program(
      [](std::string_view source, const Value* libraries, const OxleParser& parser) {
        return composition::resolve_program(source, libraries, parser);
      });
  install_lower_draw(lower_draw_statement);
}

}  // namespace vexlo::oxle
