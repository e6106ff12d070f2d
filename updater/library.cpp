// The shared library's defaults: the GTK progress window and the engine, with the
// manifest, the installer and the mascot beside the library.
#include <cstdlib>

#include "engine.h"
#include "gtk/progress_window.h"
#include "updater_state.h"

namespace vexlo::updater {

void install_default_factories() {
  // One window serves as the driver's surface and as the engine's dialogs.
  static std::shared_ptr<GtkProgressWindow>* window = new std::shared_ptr<GtkProgressWindow>();
  std::filesystem::path folder = library_folder();
  set_factories(
      [folder](const EngineContext& context) {
        EngineSettings settings;
        const char* manifest = std::getenv("VEXLO_UPDATER_MANIFEST");
        settings.manifest = manifest && *manifest ? std::filesystem::path(manifest) : folder / "updater-manifest.json";
        settings.installer = folder / "vexlo-updater-install";
        return make_engine(context, *window, settings);
      },
      [folder] {
        *window = std::make_shared<GtkProgressWindow>(folder / "updater-assets" / "mascot-update.png");
        auto driver = std::make_shared<ProgressDriver>(*window);
        (*window)->set_driver(driver);
        return driver;
      });
}

}  // namespace vexlo::updater
