// A stand-in for the workbench's native shell: loads the updater library by
// path, binds the four functions the shell uses, starts it and asks for a
// user-initiated check. It answers the update dialog and the progress window's
// button as a user would, approves the install at once, and quits when asked.
// Usage: updater_host LIBRARY CHANNEL. Prints one line per event; exits 0 when
// the library asked it to quit, 3 when the update ended in an error, 4 on time-out.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>

namespace {

using start_fn = int (*)(void (*)(int), const char*, char*, size_t);
using check_fn = int (*)();
using continue_fn = void (*)();
using copy_fn = int (*)(char*, size_t);

start_fn start;
check_fn check;
continue_fn continue_install;
copy_fn copy_status;
copy_fn copy_progress;  // not one of the shell's four: only to watch the window
const char* channel = "stable";
int exit_code = 0;  // a quit asked for by the library
GApplication* app = nullptr;
std::string last_progress;

void on_kind(int kind) {
  std::printf("kind %d\n", kind);
  std::fflush(stdout);
  if (kind == 1) {
    // The shell saves the workspace first, then approves on the main thread.
    g_idle_add(
        [](gpointer) -> gboolean {
          continue_install();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

GtkWidget* find_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text && std::strcmp(text, label) == 0 && gtk_widget_is_sensitive(widget)) return widget;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_button(GTK_WIDGET(c->data), label);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

gboolean poll_user(gpointer) {
  char buffer[2048];
  if (copy_progress(buffer, sizeof buffer) == 1 && last_progress != buffer) {
    last_progress = buffer;
    std::printf("progress %s\n", buffer);
    std::fflush(stdout);
    if (std::strstr(buffer, "\"stage\":\"error\"")) {
      exit_code = 3;
      g_application_quit(app);
      return G_SOURCE_REMOVE;
    }
  }
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (!gtk_widget_get_visible(window)) continue;
    if (GtkWidget* b = find_button(window, "Install Update")) {
      std::printf("clicked Install Update\n");
      gtk_button_clicked(GTK_BUTTON(b));
    } else if (GtkWidget* r = find_button(window, "Install and Relaunch")) {
      std::printf("clicked Install and Relaunch\n");
      gtk_button_clicked(GTK_BUTTON(r));
    }
  }
  g_list_free(windows);
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void activate(GApplication* application, gpointer) {
  g_application_hold(application);
  char error[1024] = {0};
  int started = start(on_kind, channel, error, sizeof error);
  std::printf("start %d\n", started);
  if (started != 1) {
    std::printf("error %s\n", error);
    exit_code = 5;
    g_application_quit(application);
    return;
  }
  std::printf("check %d\n", check());
  char status[2048] = {0};
  std::printf("status %d %s\n", copy_status(status, sizeof status), status);
  std::fflush(stdout);
  g_timeout_add(50, poll_user, nullptr);
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        std::printf("timed out\n");
        exit_code = 4;
        g_application_quit(app);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) channel = argv[2];
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  start = reinterpret_cast<start_fn>(dlsym(library, "vexlo_updater_start"));
  check = reinterpret_cast<check_fn>(dlsym(library, "vexlo_updater_check"));
  continue_install = reinterpret_cast<continue_fn>(dlsym(library, "vexlo_updater_continue_install"));
  copy_status = reinterpret_cast<copy_fn>(dlsym(library, "vexlo_updater_copy_status"));
  copy_progress = reinterpret_cast<copy_fn>(dlsym(library, "vexlo_updater_copy_progress"));
  if (!start || !check || !continue_install || !copy_status || !copy_progress) return 2;
  GtkApplication* application = gtk_application_new("org.vexlo.UpdaterTestHost", G_APPLICATION_NON_UNIQUE);
  app = G_APPLICATION(application);
  g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
  int rc = g_application_run(app, 1, argv);
  std::printf("quit\n");
  std::fflush(stdout);
  return rc != 0 ? rc : exit_code;
}
