// The native window on a server the test started: the shell as the workbench
// runs it, with the folder test hook, and with the updater checking the build
// folder and release key the test names (without them: no update token, so
// updates stay off). A file "close-now" in the test folder
// (VEXLO_SHELL_TEST_DIR) asks the window to close as its close button would.
// The shell says when the main window is first shown ("window shown at" its
// monotonic microseconds; the first page's load begins right after), and each
// error dialog as it is shown ("shown error:" and its text).
//
//   desktop_update_shell URL DATA_ROOT [TOKEN BUILD_FOLDER RELEASE_KEY [FEED_HOST]]
#include <gtk/gtk.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "desktop/updater_policy.h"
#include "desktop/webkit_profile.h"
#include "desktop/window/native_shell.h"
#include "folder_test_hook.h"

namespace fs = std::filesystem;

namespace {

GtkWidget* find_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text != nullptr && std::strcmp(text, label) == 0 && gtk_widget_is_sensitive(widget)) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

// Runs as each widget is shown, before anything else of its caller goes on.
gboolean on_show(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
  static bool main_shown = false;
  if (GTK_IS_MESSAGE_DIALOG(widget)) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    gchar* text = nullptr;
    g_object_get(widget, "message-type", &type, "secondary-text", &text, nullptr);
    if (type == GTK_MESSAGE_ERROR) std::cout << "shown error: " << (text ? text : "") << std::endl;
    g_free(text);
  } else if (GTK_IS_WINDOW(widget) && !GTK_IS_DIALOG(widget) && !main_shown) {
    main_shown = true;
    std::cout << "window shown at " << g_get_monotonic_time() << std::endl;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexlo::desktop;
  if (argc != 3 && argc != 6 && argc != 7) {
    std::cerr << "usage: desktop_update_shell URL DATA_ROOT [TOKEN BUILD_FOLDER RELEASE_KEY [FEED_HOST]]" << std::endl;
    return 2;
  }
  const auto hook = testing::folder_test_hook_from_environment();
  if (hook == nullptr || !native_display_available()) return 3;
  static fs::path close_file = hook->dir() / "close-now";
  g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once its class does
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, on_show, nullptr, nullptr);
  g_timeout_add(100, +[](gpointer) -> gboolean {
    std::error_code ignored;
    const bool close = fs::remove(close_file, ignored);
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      GtkWidget* window = GTK_WIDGET(it->data);
      if (close) {
        gtk_window_close(GTK_WINDOW(window));
        continue;
      }
      if (!gtk_widget_get_visible(window)) continue;
      for (const char* label : {"Install Update", "Install and Relaunch"}) {
        if (GtkWidget* button = find_button(window, label)) {
          std::cout << "clicked " << label << std::endl;
          gtk_button_clicked(GTK_BUTTON(button));
        }
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  ShellOptions options;
  options.test_hook = hook;
  if (argc > 3) {
    auto deployment = std::make_shared<UpdaterDeployment>(build_deployment());
    deployment->release_key = argv[5];
    if (argc == 7) deployment->hosts[0] = FeedHost{argv[6], "/updates/"};
    options.update_token = argv[3];
    options.update_app_path = fs::path(argv[4]);
    options.update_deployment = deployment;
  }
  try {
    run_native_shell(argv[1], argv[2], load_or_create_profile(argv[2]), options);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
