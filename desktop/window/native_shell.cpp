/*
 * Runs the desktop window: a GTK window around one WebKit view, kept to the workspace's own
 * origin, with dialogs, menu, alerts, updates and closing handled natively. The constructor wires
 * the controllers together through callbacks, run() blocks in the GTK main loop, and shutdown()
 * ends that loop, after which run() closes what is left. Page messages arrive in on_message and go
 * to the bridge once their key matches; native code answers by evaluating scripts in the page. A
 * close is refused by on_delete until the transition controller allows it, so that a save can come
 * first. GTK and WebKit objects belong to the main loop's thread, and work from elsewhere gets
 * there through post().
 */
#include "desktop/window/native_shell.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <memory>

#include "common/errors.h"
#include "common/redaction.h"
#include "common/text.h"
#include "desktop/alert_notifications.h"
#include "desktop/launcher.h"
#include "desktop/native_updater.h"
#include "desktop/script_bridge.h"
#include "desktop/shell_policy.h"
#include "desktop/update_termination.h"
#include "desktop/window/profile_webview.h"
#include "desktop/window_actions.h"

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

// Set by the signal handler and consumed by on_signal_check. The handler does nothing but this
// store, because GTK calls, allocation and locking are not allowed inside a signal handler.
std::atomic<bool> shutdown_requested{false};
// How long after handing the installation over the window waits for an abort.
constexpr double INSTALL_CLOSE_SECONDS = 1.0;
extern "C" void on_shutdown_signal(int) { shutdown_requested.store(true); }

using Operation = std::function<void()>;

gboolean run_boxed(gpointer data) {
  (*static_cast<Operation*>(data))();
  // Removing the source makes each operation run once. GLib then calls delete_boxed, which frees
  // the box, also when the source is removed before it ever ran.
  return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer data) { delete static_cast<Operation*>(data); }

// On the main loop's next turn; callable from any thread.
void post(Operation operation) {
  // Default priority puts posted work level with ordinary events and timeouts. The usual idle
  // priority would hold it back for as long as busier sources keep the loop occupied.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new Operation(std::move(operation)), delete_boxed);
}

void post_after(double seconds, Operation operation) {
  // The delay is cut to whole milliseconds: 1.0 becomes 1000, and anything under 0.001 becomes 0,
  // which fires on the next turn of the loop. The callback must still find its captured objects
  // alive at that time.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000), run_boxed,
                     new Operation(std::move(operation)), delete_boxed);
}

// Shortens text for a dialog by characters, so that a multi-byte character is never split. Text
// that is not valid UTF-8 has no reliable character count and is cut by bytes instead.
std::string cut(std::string_view text, std::size_t chars) {
  const std::string whole(text);
  if (!text::is_valid_utf8(whole)) return whole.substr(0, chars);
  return text::length(whole) <= chars ? whole : text::substring(whole, 0, chars);
}

// A modal message dialog: the index of the button chosen, -1 for none.
int run_dialog(GtkWindow* parent, ShellTestHook* hook, const std::string& kind, const std::string& title,
               const std::string& text, const std::vector<std::string>& buttons, int test_answer) {
  // With a hook the dialog is only recorded and the caller's test_answer comes back at once, so
  // tests never block in a nested loop.
  if (hook != nullptr) {
    Json names = Json::array();
    for (const auto& b : buttons) names.push_back(b);
    hook->record_dialog(Json{{"dialog", kind}, {"title", title}, {"text", text}, {"buttons", names}});
    return test_answer;
  }
  // Title and text go through "%s" because GTK treats these parameters as printf formats; a
  // percent sign in a message would otherwise read arguments that do not exist.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // The button's index doubles as its response id. GTK's own responses, such as closing the
    // dialog by its frame, are negative, so they cannot collide with an index and are folded into
    // -1 below.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  }
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer >= 0 ? answer : -1;
}

class Shell;

// The window handle the window actions see.
class Adapter final : public WindowHandle {
 public:
  // Keeps a plain reference, so the Shell has to outlive the adapter. The Shell hands it to its
  // own actions_ member, which is destroyed with it.
  explicit Adapter(Shell& shell) : shell_(shell) {}
  std::string current_url() override;
  void toggle_fullscreen() override;
  std::optional<fs::path> file_dialog(FileDialogKind kind, const std::string& suggested_name,
                                      const std::vector<std::string>& filters) override;

 private:
  Shell& shell_;
};

class Shell {
 public:
  // Builds everything in dependency order but neither shows the window nor loads a page; both wait
  // for presentation_, which run() posts. Many callbacks capture `this`, so a Shell must stay at
  // one address for its whole life.
  Shell(const std::string& url, const fs::path& root, const ProfileRecord& record, const ShellOptions& options)
      : url_(url), options_(options), key_(random_uuid() + random_uuid()), hook_(options.test_hook) {
    // Must come first: the fence, the injected bridge script and each later origin check all use
    // origin_.
    origin_ = trusted_origin(url);
    // A token the gate client refuses ends the shell here, before any window exists.
    if (options_.update_token) fence_ = std::make_shared<BackendFence>(origin_, *options_.update_token);
    // Made absolute once, so a later change of the working directory cannot move the log, state
    // and backfill paths derived from it.
    root_ = fs::absolute(root);
    content_ = webkit_user_content_manager_new();
    view_ = create_profile_webview(record, content_);
    // Takes a reference of the Shell's own, beside the one the container holds. The view therefore
    // survives until on_destroy or the destructor drops it, and view_ never dangles while the
    // window is being torn down.
    g_object_ref_sink(view_);
    // Connected before the handler is registered, so no message can arrive without a listener. The
    // name after "::" has to equal BRIDGE_HANDLER, or messages would never reach on_message.
    g_signal_connect(content_, "script-message-received::vexlo", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, BRIDGE_HANDLER.data());
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(origin_, true, key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager holds its own reference to the script, so the local one can go.
    webkit_user_script_unref(script);
    const GdkRGBA background{0.125, 0.125, 0.133, 1};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry minimum{};
    minimum.min_width = WINDOW_MIN_WIDTH;
    minimum.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_move(GTK_WINDOW(window_), 80, 80);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // build_menu() attaches its accelerator group to window_, so the window has to exist by now.
    gtk_box_pack_start(GTK_BOX(box), build_menu(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

    actions_ = std::make_unique<WindowActions>(url_, root_ / "data" / "backfills", root_ / "state");
    actions_->set_window(std::make_shared<Adapter>(*this));
    NotificationServiceOptions alert_options;
    // Posting moves the work to the main loop whichever thread reports the click, since
    // alert_opened touches the window and the page.
    alert_options.on_open = [this](const Json& payload) { post([this, payload] { alert_opened(payload); }); };
    alerts_ = std::make_unique<AlertNotificationService>(root_ / "state" / ALERT_STORE_FOLDER, alert_options);
    alerts_->start();

    // The controller decides when to save, reload or close, and reaches the window only through
    // these callbacks. The reload and close callbacks test view_ and window_ because on_destroy
    // clears both while the controller is still alive.
    transitions_ = std::make_unique<SaveTransitionController>(SaveGateOperations{
        .send = [this](const std::string& token) { send_save(token); },
        .schedule = [](double seconds, Operation operation) { post_after(seconds, std::move(operation)); },
        .reload = [this] {
          if (view_) webkit_web_view_reload_bypass_cache(view_);
        },
        .close = [this] {
          if (window_) gtk_window_close(GTK_WINDOW(window_));
        },
        .notify = [this](const std::string& text) { notify(text); },
        .shutdown = [this] { shutdown(); },
    });
    // Receives *transitions_ by dereference, so that controller must already exist here. The field
    // order keeps this valid at the end too: recovery_ is declared later and is therefore
    // destroyed first.
    recovery_ = std::make_unique<RendererRecoveryController>(
        *transitions_, RecoveryOperations{
                           .schedule = [](Operation operation) { post(std::move(operation)); },
                           .choose = [this](const std::string& kind) { return choose(kind); },
                           .reload = [this] {
                             if (view_) webkit_web_view_reload_bypass_cache(view_);
                           },
                           .close = [this] {
                             if (window_) gtk_window_close(GTK_WINDOW(window_));
                           },
                       });
    NativeUpdaterOptions updater_options;
    updater_options.dispatch = [](Operation operation) { post(std::move(operation)); };
    updater_options.request_install = [this] { install_requested(); };
    updater_options.installation_aborted = [this] {
      // The flag is recorded even without a handshake object; the delayed close in
      // install_requested reads it to learn that the window should stay.
      install_aborted_ = true;
      if (termination_) termination_->installation_aborted();
    };
    updater_options.app_path = options_.update_app_path;
    if (options_.update_deployment) updater_options.deployment = *options_.update_deployment;
    updater_ = std::make_unique<NativeUpdater>(std::move(updater_options));
    if (fence_) {
      // Exists only when an update token was given. Elsewhere a null termination_ is the sign that
      // closes and installs have no update handshake to go through.
      termination_ = std::make_unique<UpdateTermination>(TerminationOperations{
          .fence = [fence = fence_](const std::string& action, const std::string& lease) {
            return fence->call(action, lease);
          },
          .send_save = [this](const std::string& identity) { send_update_save(identity); },
          .unlock = [this] { evaluate(std::string(UNLOCK_SCRIPT)); },
          .schedule = [](double seconds, Operation operation) { post_after(seconds, std::move(operation)); },
          .dispatch = [](Operation operation) { post(std::move(operation)); },
          .notify = [this](const std::string& text) { notify(text); },
      });
    }
    // The two steps are given separately, showing the window and then loading the page, so the
    // controller decides when the load begins.
    presentation_ = std::make_unique<InitialPresentation>(
        [this] {
          gtk_widget_show_all(window_);
          gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
          gtk_window_present(GTK_WINDOW(window_));
        },
        [this] { load_first_page(); });

    BridgeServices services;
    // Raw pointers are enough here: bridge_ is declared after actions_ and transitions_, so it is
    // destroyed before either of them.
    services.actions = actions_.get();
    services.transitions = transitions_.get();
    services.notification_status = [this] { return alerts_->status(); };
    services.notification_permission = [this] { return alerts_->request_permission(); };
    // Without a handshake the service stays unset, so termination_ is never dereferenced when
    // null.
    if (termination_) {
      services.update_acknowledge = [this](const std::string& identity, bool saved) {
        termination_->acknowledge(identity, saved);
      };
    }
    services.update_status = [this] { return updater_->status(); };
    services.update_check = [this] { return updater_->check(); };
    // Replies travel as scripts. If the view is already gone, evaluate() drops them.
    services.deliver = [this](const Json& id, const Json& reply) { evaluate(reply_script(id, reply)); };
    services.background = [](Operation operation) { std::thread(std::move(operation)).detach(); };
    services.post = [](Operation operation) { post(std::move(operation)); };
    services.on_origin = [this] { return on_origin(); };
    bridge_ = std::make_unique<ScriptBridge>(std::move(services));
  }

  ~Shell() {
    // The timer's callback holds `this`, so a pending one must not outlive the object. view_ is
    // already null here when on_destroy has run, which avoids a second unref.
    if (first_load_timer_ != 0) g_source_remove(first_load_timer_);
    if (view_) g_object_unref(view_);
    g_object_unref(content_);
  }

  // Blocks until shutdown() calls gtk_main_quit(). The presentation is posted, not called, so that
  // the window is shown and the page loaded from inside the running loop.
  void run() {
    post([this] { (*presentation_)(); });
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    // The flag is global and could still be set from an earlier window in the same process; left
    // set, it would ask this one to close at the first poll.
    shutdown_requested = false;
    ::sigaction(SIGTERM, &action, &previous_term_);
    ::sigaction(SIGINT, &action, &previous_int_);
    // A signal is acted on at the next poll, so up to SIGNAL_POLL_SECONDS after it arrived.
    g_timeout_add(static_cast<guint>(SIGNAL_POLL_SECONDS * 1000), on_signal_check, this);
    observe_power();
    gtk_main();
    // Cleaned up in this order whatever ended the loop.
    if (termination_) termination_->close();
    // Caught here so that a failing alert store cannot skip the steps after it, above all putting
    // the previous signal handlers back.
    try {
      alerts_->close();
    } catch (const std::exception& error) {
      log_event(std::string("Alert notifications did not close: ") + error.what());
    }
    if (logind_ != nullptr) {
      // The subscription holds `this`, so it is cancelled before the connection reference goes.
      // The bus connection may be shared within the process, so dropping the reference alone would
      // not end the subscription.
      g_dbus_connection_signal_unsubscribe(logind_, sleep_subscription_);
      g_object_unref(logind_);
      logind_ = nullptr;
    }
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGINT, &previous_int_, nullptr);
    // When the loop ended through shutdown(), this is the second close of the same object, so
    // WindowActions::close has to accept being called twice.
    actions_->close();
  }

  // Guards what passes between page and window: messages, dialogs, file choosers, alerts and power
  // events. It asks about the address the view shows now, and is false after the view is gone or
  // before any address is set.
  bool on_origin() const {
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && navigation_policy(uri, origin_) == "allow";
  }
  std::string current_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  // Only requests the change. fullscreen_ is updated by on_window_state when the window system
  // reports it, so the flag stays right if the request is refused or the user leaves fullscreen
  // some other way.
  void toggle_fullscreen() {
    if (!window_) return;
    if (fullscreen_) {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    }
  }

  // Asks for one path, and returns nothing when the user cancels or the choice has no local file
  // name. With a hook, the dialog is recorded and the hook supplies the path.
  std::optional<fs::path> file_dialog(FileDialogKind kind, const std::string& suggested,
                                      const std::vector<std::string>& filters) {
    const std::vector<std::string> extensions = file_extensions(filters);
    if (hook_) {
      Json exts = Json::array();
      for (const auto& e : extensions) exts.push_back(e);
      hook_->record_dialog(Json{{"dialog", kind == FileDialogKind::Save ? "save-panel" : "open-panel"},
                        {"suggested", suggested.empty() ? "Workspace.vexlo" : suggested},
                        {"extensions", exts}});
      return hook_->next_file();
    }
    const bool save = kind == FileDialogKind::Save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        save ? "Save" : "Open", GTK_WINDOW(window_), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, suggested.empty() ? "Workspace.vexlo" : suggested.c_str());
    }
    if (!extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      // Filter patterns are case-sensitive, so each extension is added twice: "json" gives
      // "*.json" and "*.JSON". A mixed form such as "a.Json" matches neither.
      for (const std::string& extension : extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        std::string upper = extension;
        // The cast to unsigned char matters: std::toupper is undefined for negative values, which
        // a plain char above 127 can have.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      // The chooser takes over the new filter's floating reference, so the filter is released with
      // the dialog.
      gtk_file_chooser_set_filter(chooser, filter);
    }
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The name is a fresh allocation that the caller frees, and it is null for a choice without
      // a local path.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = fs::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

 private:
  // Fills the menu bar and binds its shortcuts to the window. Handlers receive the Shell as their
  // data pointer, so they are captureless lambdas, turned into plain function pointers by the
  // leading plus.
  GtkWidget* build_menu() {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    GtkWidget* bar = gtk_menu_bar_new();
    const auto menu = [&](const char* title) {
      GtkWidget* item = gtk_menu_item_new_with_label(title);
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
      return sub;
    };
    const auto entry = [&](GtkWidget* sub, const char* label, guint key, GCallback callback, gpointer data) {
      GtkWidget* item = gtk_menu_item_new_with_label(label);
      // A key of 0 means an entry without a shortcut; any other key is combined with Ctrl.
      if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      g_signal_connect(item, "activate", callback, data);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    };
    GtkWidget* app = menu("Vexlo");
    entry(app, "Reload workspace", GDK_KEY_r, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
            static_cast<Shell*>(self)->transition("reload");
          }),
          this);
    entry(app, "Check for Updates\u2026", 0, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
            static_cast<Shell*>(self)->check_updates();
          }),
          this);
    entry(app, "Quit Vexlo", GDK_KEY_q, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
            static_cast<Shell*>(self)->quit();
          }),
          this);
    GtkWidget* edit = menu("Edit");
    struct Command {
      const char* label;
      guint key;
      const char* command;
    };
    static const Command COMMANDS[] = {
        {"Undo", GDK_KEY_z, WEBKIT_EDITING_COMMAND_UNDO},         {"Cut", GDK_KEY_x, WEBKIT_EDITING_COMMAND_CUT},
        {"Copy", GDK_KEY_c, WEBKIT_EDITING_COMMAND_COPY},         {"Paste", GDK_KEY_v, WEBKIT_EDITING_COMMAND_PASTE},
        {"Select All", GDK_KEY_a, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const Command& command : COMMANDS) {
      GtkWidget* item = gtk_menu_item_new_with_label(command.label);
      gtk_widget_add_accelerator(item, "activate", accel, command.key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      // One handler serves the whole table, so each item carries its command name. Only the
      // pointer is stored, which works because the names are string literals that last as long as
      // the program.
      g_object_set_data(G_OBJECT(item), "vexlo-command", const_cast<char*>(command.command));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vexlo-command"));
                         if (shell->view_) webkit_web_view_execute_editing_command(shell->view_, name);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(edit), item);
    }
    return bar;
  }

  // The entry for close and reload requests.
  void transition(const std::string& kind) {
    // While an update handshake is pending, a second save or a reload would interfere with it, so
    // the request is turned down with a notice.
    if (termination_ && termination_->pending()) {
      notify(std::string(UPDATE_PENDING_NOTICE));
      return;
    }
    // Recovery is asked first; true means it has dealt with the request. Only otherwise does the
    // normal save transition start.
    if (recovery_->request(kind)) return;
    transitions_->request(kind);
  }
  bool updates_guard_close() const { return termination_ && updater_->enabled(); }
  // Closes the window once the update handshake has saved.
  void close_after_update_save() {
    // A refused or failed save leaves the window open. allow() must come before the close:
    // gtk_window_close raises delete-event again, and on_delete would otherwise veto it and start
    // another handshake.
    termination_->request([this](bool saved) {
      if (!saved) return;
      transitions_->allow();
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }
  // Tries the cheapest way out first: already allowed, then an approved handshake, then a new
  // handshake, and last the ordinary save transition when updates do not guard the close.
  void quit() {
    if (transitions_->allowed()) {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
      return;
    }
    if (updates_guard_close()) {
      if (termination_->approved()) {
        transitions_->allow();
        if (window_) gtk_window_close(GTK_WINDOW(window_));
        return;
      }
      close_after_update_save();
      return;
    }
    transition("close");
  }
  void check_updates() {
    const Json result = updater_->check();
    const auto enabled = result.find("enabled");
    // The type is tested before the value is read, so a missing or non-boolean "enabled" counts as
    // disabled. With updates enabled this method shows nothing itself.
    if (enabled == result.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
      notify(result.value("reason", std::string()));
    }
  }
  // The library has an update ready: it installs only after the handshake.
  // The installer waits for this process to end, so the window closes a
  // moment after the hand-over, unless the library reported an abort by then.
  void install_requested() {
    if (!termination_) return;
    termination_->request([this](bool saved) {
      if (!saved) return;
      // Reset before install(), not after, so that an abort reported during that call is still
      // seen by the delayed check below.
      install_aborted_ = false;
      updater_->install();
      post_after(INSTALL_CLOSE_SECONDS, [this] {
        // If the installation was aborted the window must stay usable, and if it has already
        // closed there is nothing left to do.
        if (install_aborted_ || transitions_->closed()) return;
        transitions_->allow();
        if (window_) gtk_window_close(GTK_WINDOW(window_));
      });
    });
  }

  // Where the server's lines go (desktop.log in the data root), and to the
  // standard error of a terminal that started the window.
  void log_event(const std::string& message) {
    // Redaction comes before both outputs, so neither the terminal nor the log file gets the raw
    // message.
    const std::string text = redact_text(message);
    std::cerr << text << std::endl;
    append_log_line(root_, LogLevel::Warning, text);
  }

  // Modal: with a real dialog the call returns only after the user answers, while a nested loop
  // keeps delivering other events, so state can change before the caller continues.
  void notify(const std::string& text) {
    run_dialog(window_ ? GTK_WINDOW(window_) : nullptr, hook_.get(), "notice", std::string(NOTICE_TITLE),
               cut(text, NOTICE_MAX_CHARS), {"OK"}, 0);
  }

  std::string choose(const std::string& kind) {
    const std::vector<std::string> buttons =
        kind == "close" ? std::vector<std::string>{"Close window", "Reopen saved workspace", "Cancel"}
                        : std::vector<std::string>{"Reopen saved workspace", "Close window", "Cancel"};
    const int answer = run_dialog(window_ ? GTK_WINDOW(window_) : nullptr, hook_.get(), "recovery",
                                  std::string(RECOVERY_TITLE), std::string(RECOVERY_TEXT), buttons, 2);
    // The button order depends on the kind, so the answer is mapped by label and not by index. For
    // "close", answer 0 is "Close window" and gives "close"; for another kind, answer 0 is "Reopen
    // saved workspace" and gives "reload". Answers 2 and -1 both give "cancel".
    if (answer == 0 || answer == 1) return buttons[static_cast<std::size_t>(answer)] == "Close window" ? "close" : "reload";
    return "cancel";
  }

  void send_update_save(const std::string& identity) {
    // A script that ran without error proves only that the request reached the page; the real
    // answer comes later through the bridge's update_acknowledge. Only a failure to run is settled
    // here, as not saved, so that the handshake does not wait for a reply that cannot come.
    evaluate(save_script(key_, identity, UPDATE_SAVE_READY, true), [this, identity](bool ok) {
      if (!ok && termination_) termination_->acknowledge(identity, false);
    });
  }

  void send_save(const std::string& token) {
    // As in send_update_save, success is not a confirmation. A failure is reported with its token,
    // so the controller can tell which save it belongs to.
    evaluate(save_script(key_, token, CLOSE_READY, false), [this, token](bool ok) {
      if (!ok) transitions_->fail(token, SAVE_UNCONFIRMED_NOTICE);
    });
  }

  // The workspace store closes before the backend is stopped. Each step catches its own
  // exceptions, so one failing step neither skips the other nor keeps the loop running.
  void shutdown() {
    try {
      actions_->close();
    } catch (const std::exception& error) {
      log_event(std::string("The workspace store did not close: ") + error.what());
    }
    try {
      if (options_.backend_shutdown) options_.backend_shutdown();
    } catch (const std::exception& error) {
      log_event(std::string("The local engine did not stop: ") + error.what());
    }
    gtk_main_quit();
  }

  void alert_opened(const Json& payload) {
    // Also protects window_ below: on_destroy clears the view together with the window, and
    // without a view on_origin() is false.
    if (!on_origin()) return;
    gtk_window_present(GTK_WINDOW(window_));
    evaluate(alert_open_script(payload));
  }

  // The alert store records the event whatever page is shown, and a failure there does not keep
  // the event from the page. The page is told only while it is on the workspace origin and the
  // window has not closed.
  void power(bool sleeping) {
    const std::string kind = sleeping ? "suspend" : "resume";
    try {
      alerts_->power_event(kind);
    } catch (const std::exception& error) {
      log_event("The alert store did not record " + kind + ": " + error.what());
    }
    if (!transitions_->closed() && on_origin()) evaluate(recovery_event_script(origin_, kind));
  }

  void observe_power() {
    GError* error = nullptr;
    // A non-empty variable replaces the system bus with another bus address. The two flags below
    // are then needed, because a raw address connection does not authenticate or register with a
    // message bus by itself.
    if (const char* address = std::getenv(LOGIND_BUS_VARIABLE.data()); address != nullptr && address[0] != '\0') {
      logind_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    } else {
      logind_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (logind_ == nullptr) {
      // No system bus (a container, a test without one): the page simply gets no power events.
      if (error != nullptr) g_error_free(error);
      return;
    }
    // A shared bus connection ends the whole process by default when the bus goes away. Losing
    // power events must not take the window down with it.
    g_dbus_connection_set_exit_on_close(logind_, FALSE);
    sleep_subscription_ = g_dbus_connection_signal_subscribe(
        logind_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) {
          // Unpacking with a format that does not match the value is a programming error in GLib,
          // so a signal of another shape is ignored first.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean sleeping = FALSE;
          g_variant_get(parameters, "(b)", &sleeping);
          // The signal carries true just before the machine sleeps and false after it wakes, which
          // power() turns into "suspend" and "resume".
          static_cast<Shell*>(self)->power(sleeping != FALSE);
        },
        this, nullptr);
  }

  // Evaluates a script in the page; `done` learns whether it ran without error.
  void evaluate(const std::string& script, std::function<void(bool)> done = {}) {
    // Without a view `done` is called at once, before evaluate() returns. Otherwise it is called
    // on a later turn of the loop, so callers must cope with both.
    if (view_ == nullptr) {
      if (done) done(false);
      return;
    }
    // Ownership passes to the completion callback, which wraps the box in a unique_ptr and so
    // frees it on success and failure alike.
    auto* box = new std::function<void(bool)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          // A null value means the script threw or could not run. A script that returns undefined
          // still yields a value object, so it counts as success.
          if (*callback) (*callback)(value != nullptr);
        },
        box);
  }

  void open_external(const std::string& uri) {
    // The address is passed as one argument and no command shell is involved, so its special
    // characters are not interpreted. Success means only that xdg-open was started.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                       nullptr, &error)) {
      log_event(std::string("The default browser could not be opened: ") + (error ? error->message : ""));
      if (error != nullptr) g_error_free(error);
    }
  }

  // What a navigation or new-window request does: true when it may proceed.
  bool navigate(WebKitNavigationAction* action, bool new_window) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return false;
    // Only a real link click counts as the user's doing; redirects, reloads and script navigations
    // reach the policy with false.
    const bool user =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const std::string decision = navigation_policy(uri, origin_, user);
    if (decision == "external") {
      open_external(uri);
      return false;
    }
    if (decision == "allow" && new_window) {
      // A permitted new window opens in the existing view instead. False is still returned,
      // because the request itself must not go ahead as well.
      webkit_web_view_load_uri(view_, uri);
      return false;
    }
    return decision == "allow";
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    // Response decisions are not navigation decisions, so the cast below would be wrong for them;
    // the address was already judged when the navigation began.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (self.navigate(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit that the decision has been made here, so its default handling does not
    // run.
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // The result can be ignored: with new_window set, navigate() returns false on every path,
    // having loaded the address here, passed it on or refused it.
    static_cast<Shell*>(data)->navigate(action, true);
    return nullptr;  // never a second view
  }

  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    // The update handshake hears of the loss before recovery starts, since the page it may be
    // waiting on can no longer answer.
    if (self.termination_) self.termination_->renderer_lost();
    self.recovery_->terminated();
  }

  // The first page is fetched afresh, past the browser's cache, and stopped
  // when it has not finished loading in time: a local server that never
  // completes its answer must not leave the window loading for good.
  void load_first_page() {
    WebKitURIRequest* request = webkit_uri_request_new(url_.c_str());
    // The header list is null for requests that are not HTTP, which then load without these
    // fields.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
      soup_message_headers_replace(headers, "Cache-Control", "no-cache");
      soup_message_headers_replace(headers, "Pragma", "no-cache");
    }
    webkit_web_view_load_request(view_, request);
    g_object_unref(request);
    first_load_timer_ = g_timeout_add(
        static_cast<guint>(FIRST_LOAD_TIMEOUT_SECONDS * 1000),
        +[](gpointer data) -> gboolean {
          auto& self = *static_cast<Shell*>(data);
          // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten first. Otherwise
          // on_load_changed or the destructor would try to remove a source that no longer exists.
          self.first_load_timer_ = 0;
          if (self.view_ != nullptr) {
            self.log_event(fmt::format("The workspace page did not load within {} seconds; its load was stopped.",
                                       FIRST_LOAD_TIMEOUT_SECONDS));
            webkit_web_view_stop_loading(self.view_);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    // Every load ends with this event, a failed one too.
    if (event == WEBKIT_LOAD_FINISHED && self.first_load_timer_ != 0) {
      g_source_remove(self.first_load_timer_);
      self.first_load_timer_ = 0;
    }
    // Earlier load stages and pages elsewhere stop here, so recovery is told of a restored page
    // only when the workspace origin is showing.
    if (event != WEBKIT_LOAD_FINISHED || !self.on_origin()) return;
    self.recovery_->restored();
    // Runs after each finished load on the origin, reloads included, so NativeUpdater::start has
    // to tolerate repeated calls. Without a handshake the updater is never started from here.
    if (self.termination_) self.updater_->start();
    if (!self.hook_) return;
    if (auto script = self.hook_->page_script()) self.evaluate(*script);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value) || !self.on_origin()) return;
    gchar* raw = jsc_value_to_string(value);
    // A view into `raw`, which is freed at the end of this method, so the bridge must finish with
    // the text or copy it before receive() returns.
    const std::string_view text(raw);
    // Only the top frame's page script holds the key.
    if (text.starts_with(self.key_)) self.bridge_->receive(text.substr(self.key_.size()));
    g_free(raw);
  }

  // Returning TRUE keeps WebKit from showing its own dialog. For a page off the origin nothing is
  // shown: an alert is dropped, a confirmation counts as refused and a prompt gets no text.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool trusted = self.on_origin();
    const std::string message = cut(webkit_script_dialog_get_message(dialog), NOTICE_MAX_CHARS);
    GtkWindow* parent = self.window_ ? GTK_WINDOW(self.window_) : nullptr;
    switch (type) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        if (trusted) run_dialog(parent, self.hook_.get(), "alert", std::string(PANEL_TITLE), message, {"OK"}, 0);
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // Only button 0, "OK", confirms; "Cancel" gives 1 and closing the dialog gives -1. Off the
        // origin the && stops before any dialog opens. Leaving a page that asks for confirmation
        // takes the same path.
        webkit_script_dialog_confirm_set_confirmed(
            dialog, trusted && run_dialog(parent, self.hook_.get(), "confirm", std::string(PANEL_TITLE), message,
                                          {"OK", "Cancel"}, 0) == 0);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        if (!trusted) break;
        const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
        if (self.hook_) {
          self.hook_->record_dialog(Json{{"dialog", "prompt"}, {"title", PANEL_TITLE}, {"text", message}});
          // Under test a prompt answers with its default text, as if the user had pressed OK
          // straight away.
          webkit_script_dialog_prompt_set_text(dialog, initial ? initial : "");
          break;
        }
        GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                                "%s", PANEL_TITLE.data());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
        GtkWidget* field = gtk_entry_new();
        gtk_widget_set_size_request(field, 300, 24);
        gtk_entry_set_text(GTK_ENTRY(field), initial ? initial : "");
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), field, FALSE, FALSE, 0);
        gtk_widget_show(field);
        if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK) {
          // The entry owns the returned text, so it is handed over before the dialog is destroyed.
          // On cancel no text is set, which the page's script sees as null.
          webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(field)));
        }
        gtk_widget_destroy(box);
        break;
      }
    }
    return TRUE;
  }

  // Answers the page's file inputs. The request must be settled on each path, by selecting files
  // or by cancelling, or the page's input would be left waiting.
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    if (!self.on_origin()) {
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    std::vector<std::string> chosen;
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    if (self.hook_) {
      self.hook_->record_dialog(Json{{"dialog", "file-input"}, {"multiple", multiple}});
      if (auto path = self.hook_->next_file()) chosen.push_back(path->string());
    } else {
      GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", GTK_WINDOW(self.window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = names; it != nullptr; it = it->next) {
          // emplace_back copies the name into a string, so the list's own copy can be freed at
          // once; the list cells are freed separately after the loop.
          chosen.emplace_back(static_cast<char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(names);
      }
      gtk_widget_destroy(dialog);
    }
    if (chosen.empty()) {
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    // WebKit expects an array of C strings ended by a null pointer. The pointers refer into
    // `chosen`, which must not change or go away before the call below.
    std::vector<const gchar*> names;
    for (const auto& name : chosen) names.push_back(name.c_str());
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    return TRUE;
  }

  // TRUE vetoes the close and FALSE lets GTK destroy the window. A first attempt is normally
  // vetoed while a save is arranged; the later gtk_window_close, made after allow(), comes back
  // here and passes.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    if (self.transitions_->allowed()) return FALSE;
    if (self.updates_guard_close()) {
      self.close_after_update_save();
      return TRUE;
    }
    self.transition("close");
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    // Both pointers are cleared before did_close(), so any callback the controller triggers from
    // there already sees that window and view are gone.
    self.window_ = nullptr;
    if (self.view_) {
      g_object_unref(self.view_);
      self.view_ = nullptr;
    }
    self.transitions_->did_close();
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Shell*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static gboolean on_signal_check(gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    if (self.transitions_->closed()) return G_SOURCE_REMOVE;
    // exchange() reads and clears in one step, so a signal arriving in between is not lost.
    // Several signals within one poll interval become a single close request, and a later signal
    // can ask again.
    if (shutdown_requested.exchange(false)) self.transition("close");
    return G_SOURCE_CONTINUE;
  }

  std::string url_;
  std::string origin_;
  fs::path root_;
  ShellOptions options_;
  // Random for each Shell. It is placed in the injected script and in the save scripts, and
  // on_message drops messages that do not start with it.
  std::string key_;
  std::shared_ptr<ShellTestHook> hook_;
  WebKitUserContentManager* content_ = nullptr;
  // Null once on_destroy has run, as is window_ below. Callbacks can still fire after that, so
  // both are tested before use where a late call is possible.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool fullscreen_ = false;
  // Source id of the first-load timeout; 0 means none is pending.
  guint first_load_timer_ = 0;
  // Members are destroyed in reverse order of declaration, so the objects below go before the ones
  // they point to. Keep that in mind when moving a field.
  std::unique_ptr<WindowActions> actions_;
  std::unique_ptr<AlertNotificationService> alerts_;
  std::unique_ptr<SaveTransitionController> transitions_;
  std::unique_ptr<RendererRecoveryController> recovery_;
  std::unique_ptr<InitialPresentation> presentation_;
  std::unique_ptr<ScriptBridge> bridge_;
  std::shared_ptr<BackendFence> fence_;
  std::unique_ptr<NativeUpdater> updater_;
  std::unique_ptr<UpdateTermination> termination_;
  bool install_aborted_ = false;
  GDBusConnection* logind_ = nullptr;
  guint sleep_subscription_ = 0;
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};

  friend class Adapter;
};

// Defined down here because the bodies need the complete Shell, which is only declared ahead of
// Adapter.
std::string Adapter::current_url() { return shell_.current_url(); }
void Adapter::toggle_fullscreen() { shell_.toggle_fullscreen(); }
std::optional<fs::path> Adapter::file_dialog(FileDialogKind kind, const std::string& suggested_name,
                                             const std::vector<std::string>& filters) {
  return shell_.file_dialog(kind, suggested_name, filters);
}

// GTK is initialised once and the result kept for the whole process, so a failed first attempt is
// not repeated. The first call should come from the thread that will run the main loop.
bool display_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

}  // namespace

// Blocks until the window has closed. The Shell lives on this stack frame, so its destructor runs
// after the loop has ended, also when run() throws.
void run_native_shell(const std::string& url, const fs::path& data_root, const ProfileRecord& record,
                      const ShellOptions& options) {
  trusted_origin(url);  // refused before anything of the window exists
  if (!display_ready()) throw RuntimeFailure(std::string(NO_DISPLAY_MESSAGE));
  Shell shell(url, data_root, record, options);
  shell.run();
}

bool native_display_available() { return display_ready(); }

// False means that no display was available and nothing was shown, so the caller has to report the
// message another way. The answer given in the dialog does not matter.
bool show_refusal_alert(const std::string& message, const std::shared_ptr<ShellTestHook>& test_hook) {
  if (!display_ready()) return false;
  run_dialog(nullptr, test_hook.get(), "refusal", std::string(REFUSAL_TITLE), cut(message, NOTICE_MAX_CHARS), {"OK"}, 0);
  return true;
}

}  // namespace vexlo::desktop

// The toolkit's font, script engine, accessibility-bus and type caches live
// until the process ends and are never freed (their stacks end inside the
// libraries, which keep no frame pointers); the leak checker of the
// sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() {
  // Each entry matches a library name in a leak's stack, so leaks reported from these libraries
  // are ignored while those whose stacks name none of them still show. Only the leak checker's
  // runtime calls this function.
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n";
}

// C linkage gives the function a plain symbol name that can be looked up without C++ name
// mangling.
extern "C" const vexlo::desktop::WindowFunctions* vexlo_window_functions() {
  // The table is filled by position, so its order must follow the fields of WindowFunctions. Being
  // static, it stays valid after the return, and the caller must not free it.
  static constexpr vexlo::desktop::WindowFunctions functions{
      vexlo::desktop::run_native_shell, vexlo::desktop::native_display_available, vexlo::desktop::show_refusal_alert};
  return &functions;
}
