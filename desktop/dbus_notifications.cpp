/*
 * Implements NotificationCenter over GDBus with a private GLib main context that runs on its own
 * thread. Public methods may be called from other threads: they read or change the state under
 * lock_ and queue the bus call onto that thread. Answers and clicks arrive there as static
 * callbacks, which update the same state and complete the promise behind a submission. A
 * generation number ties each capability answer to the question that is still current.
 * Construction returns only after the bus connection is made or has failed.
 */
#include "desktop/dbus_notifications.h"

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "desktop/launcher.h"

namespace vexlo::desktop {

namespace {

const char* const INTERFACE = "org.freedesktop.Notifications";
// Upper bound of shown_ and of replaces_, each on its own.
constexpr std::size_t REMEMBERED_NOTIFICATIONS = 256;

// Strips GDBus's remote error prefix in place, so that the text is the server's own message, and
// caps its length. The error still belongs to the caller, who frees it.
std::string error_text(GError* error) {
  if (error == nullptr) return "Notification service error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "Notification service error";
  return text.substr(0, NOTIFICATION_ERROR_MAX_CHARS);
}

// lock_ guards authorization_, error_, settings_, generation_, shown_ and replaces_. bus_ and
// subscription_ are written on the adapter's thread before the constructor's wait ends and are not
// reassigned afterwards, so they are read without it.
class BusCenter final : public NotificationCenter {
 public:
  BusCenter(std::function<void(const Json&)> on_open, std::optional<std::string> address)
      : on_open_(std::move(on_open)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> connected;
    auto ready = connected.get_future();
    thread_ = std::thread([this, address, &connected] {
      // GDBus delivers answers and signals to the context that is the thread default where the
      // call or subscription was made. Without this push they would go to the global context,
      // which this loop does not run.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      gchar* bus = address ? g_strdup(address->c_str())
                           : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus != nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            bus,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(bus);
      }
      // Covers both a session address that could not be found and a connection that failed; error
      // then holds the reason from whichever step went wrong.
      if (bus_ == nullptr) {
        const std::string text = "Desktop notifications are unavailable: " + error_text(error);
        if (error != nullptr) g_error_free(error);
        connected.set_exception(std::make_exception_ptr(RuntimeFailure(text)));
        g_main_context_pop_thread_default(context_);
        return;
      }
      // With exit-on-close set, GLib would end the whole process when the bus closes the
      // connection.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, INTERFACE, "ActionInvoked",
                                                         NOTIFICATIONS_OBJECT_PATH.data(), nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_action, this, nullptr);
      // Releases the constructor only once the subscription exists, so no notification can be
      // submitted before clicks are listened for.
      connected.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    try {
      // Rethrows the connection failure in the constructing thread. The destructor does not run
      // for a constructor that throws, so the handler joins the finished thread and frees the loop
      // and context itself.
      ready.get();
    } catch (...) {
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      throw;
    }
    // Replaces the initial "checking" once the answer arrives; until then submit refuses.
    refresh();
  }

  // The thread is joined before anything is released, so no callback runs on a half-destroyed
  // object. A thread cannot join itself, so the last reference must not be dropped from within
  // on_open.
  ~BusCenter() override {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Json status() override {
    std::lock_guard guard(lock_);
    Json out{{"available", true},
             {"status", authorization_},
             {"error", error_ ? Json(*error_) : Json(nullptr)},
             {"applicationName", std::string(APP_NAME)}};
    // The settings entries sit beside the fixed ones at the top level; there are none until a
    // server has answered a refresh.
    for (const auto& [key, value] : settings_.items()) out[key] = value;
    return out;
  }

  bool offers_refresh() const override { return true; }

  void refresh() override {
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(lock_);
      // Raising the generation here would make the pending permission answer look outdated, and
      // the status would stay "requesting".
      if (authorization_ == "requesting") return;
      // Makes answers to earlier questions stale: if refreshes 1 and 2 are both under way, the
      // answer to 1 is dropped whenever it comes.
      generation = ++generation_;
    }
    ask_capabilities(generation, false);
  }

  // Does not wait for the answer: the returned status normally still says "requesting", and
  // on_capabilities settles it later. When a request is under way or the matter is settled, the
  // current status comes back and no call is made.
  Json request_permission() override {
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(lock_);
      if (authorization_ == "requesting" || authorization_ == "denied" || deliverable(authorization_)) {
        // status() takes lock_ again on this thread, which is why the mutex is recursive.
        return status();
      }
      generation = ++generation_;
      authorization_ = "requesting";
    }
    ask_capabilities(generation, true);
    return status();
  }

  // Failures travel through the future too: a refusal for lack of authorization completes it at
  // once, and a bus error completes it in on_notified.
  std::future<std::string> submit(const NotificationContent& content) override {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    std::uint32_t replaces = 0;
    {
      std::lock_guard guard(lock_);
      if (!deliverable(authorization_)) {
        promise->set_exception(std::make_exception_ptr(RuntimeFailure(std::string(NOT_AUTHORIZED_MESSAGE))));
        return future;
      }
      // An identifier that was shown before passes its server id, so a retry updates that
      // notification instead of adding a second one. Zero asks for a new one.
      if (auto it = replaces_.find(content.identifier); it != replaces_.end()) replaces = it->second;
    }
    on_loop([this, content, promise, replaces] {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      // Actions are a flat list of key and label pairs. The key "default" stands for a click on
      // the notification itself and is the one on_action accepts.
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&hints, "{sv}", NOTIFICATION_IDENTIFIER_HINT.data(),
                            g_variant_new_string(content.identifier.c_str()));
      if (content.sound) {
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(NOTIFICATION_SOUND_NAME.data()));
      } else {
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
      }
      // Building the tuple consumes both builders, and the call below takes over the floating
      // result, so none of them is freed here. The final -1 leaves the expiry time to the server.
      GVariant* parameters = g_variant_new("(susssasa{sv}i)", std::string(APP_NAME).c_str(), replaces, "",
                                           content.title.c_str(), content.body.c_str(), &actions, &hints, -1);
      // Owned by the pending call; on_notified takes it back into a unique_ptr.
      auto* call = new Submission{this, content, promise};
      g_dbus_connection_call(bus_, NOTIFICATIONS_BUS_NAME.data(), NOTIFICATIONS_OBJECT_PATH.data(), INTERFACE,
                             "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             on_notified, call);
    });
    return future;
  }

 private:
  struct Submission {
    BusCenter* self;
    NotificationContent content;
    std::shared_ptr<std::promise<std::string>> promise;
  };
  struct Question {
    BusCenter* self;
    std::uint64_t generation;
    bool permission;
  };

  // Runs `operation` on the adapter's thread, where the bus answers arrive.
  void on_loop(std::function<void()> operation) {
    // Boxed on the heap because GLib carries only a pointer; the destroy callback deletes the box
    // after the operation has run.
    auto* boxed = new std::function<void()>(std::move(operation));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void ask_capabilities(std::uint64_t generation, bool permission) {
    on_loop([this, generation, permission] {
      // The expected reply type makes GDBus report any other reply as an error, so on_capabilities
      // can unpack an answer without checking its shape. The call gives up after 5000 ms.
      g_dbus_connection_call(bus_, NOTIFICATIONS_BUS_NAME.data(), NOTIFICATIONS_OBJECT_PATH.data(), INTERFACE,
                             "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                             nullptr, on_capabilities, new Question{this, generation, permission});
    });
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    BusCenter& self = *question->self;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Json capabilities = Json::array();
    if (answer != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(answer, "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &name)) capabilities.push_back(name);
      // The names are borrowed from the answer and copied into the JSON array, so the iterator and
      // the answer can go once the loop ends.
      g_variant_iter_free(iter);
      g_variant_unref(answer);
    }
    if (error != nullptr) g_error_free(error);
    bool follow_up = false;
    {
      std::lock_guard guard(self.lock_);
      if (question->permission) {
        if (question->generation != self.generation_) return;
        // The answer is already released here; only whether it was null still matters.
        self.authorization_ = answer != nullptr ? "authorized" : "not-determined";
        self.error_.reset();
        follow_up = true;
      } else {
        if (question->generation != self.generation_ || self.authorization_ == "requesting") return;
        // A server on the bus may notify; there is nobody to ask for more.
        self.authorization_ = answer != nullptr ? "authorized" : "not-determined";
        self.error_.reset();
        const auto has = [&](const char* name) {
          for (const Json& c : capabilities) {
            if (c == name) return true;
          }
          return false;
        };
        // Rebuilt from nothing, so entries of a server that has gone do not linger. For example,
        // the capabilities "body" and "persistence" give alertSetting "enabled", soundSetting
        // "not-supported" and notificationCenterSetting "enabled".
        self.settings_ = Json::object();
        if (answer != nullptr) {
          self.settings_["alertSetting"] = has("body") ? "enabled" : "disabled";
          self.settings_["soundSetting"] = has("sound") ? "enabled" : "not-supported";
          self.settings_["notificationCenterSetting"] = has("persistence") ? "enabled" : "not-supported";
        }
      }
    }
    // A permission answer sets only the authorization, so a refresh follows to fill the settings.
    // It has to come after "requesting" is cleared, since refresh does nothing in that state.
    if (follow_up) self.refresh();
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Submission> call(static_cast<Submission*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer == nullptr) {
      const std::string text = error_text(error);
      if (error != nullptr) g_error_free(error);
      call->promise->set_exception(std::make_exception_ptr(RuntimeFailure(text)));
      return;
    }
    guint32 id = 0;
    g_variant_get(answer, "(u)", &id);
    g_variant_unref(answer);
    {
      std::lock_guard guard(call->self->lock_);
      BusCenter& self = *call->self;
      // A full map gives up its lowest key, here the smallest server id; a click on that
      // notification is then ignored.
      if (self.shown_.size() >= REMEMBERED_NOTIFICATIONS) self.shown_.erase(self.shown_.begin());
      self.shown_[id] = call->content.user_info;
      if (self.replaces_.size() >= REMEMBERED_NOTIFICATIONS) self.replaces_.erase(self.replaces_.begin());
      self.replaces_[call->content.identifier] = id;
    }
    // Completed after both maps are updated, so a caller that has seen the result finds the id
    // when it submits the same identifier again.
    call->promise->set_value(call->content.identifier);
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto& self = *static_cast<BusCenter*>(data);
    // g_variant_get needs a matching type, and a signal's parameters are whatever its sender put
    // there.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (action == nullptr || std::string_view(action) != "default") return;
    Json payload;
    {
      std::lock_guard guard(self.lock_);
      const auto it = self.shown_.find(id);
      // The signal also reports clicks on other programs' notifications; an id not recorded here
      // is ignored.
      if (it == self.shown_.end()) return;
      // Copied so that the owner's callback runs without lock_ held and cannot hold up other
      // threads calling this object.
      payload = it->second;
    }
    try {
      if (self.on_open_) self.on_open_(payload);
    } catch (const std::exception&) {
      // The click is handled; a failing owner must not stop the adapter.
    }
  }

  std::function<void(const Json&)> on_open_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::thread thread_;

  std::recursive_mutex lock_;
  std::string authorization_ = "checking";
  std::optional<std::string> error_;
  Json settings_ = Json::object();
  std::uint64_t generation_ = 0;
  // Server id to the user_info that a click hands to on_open_.
  std::map<std::uint32_t, Json> shown_;
  // Notification identifier to the server id it was last shown under.
  std::map<std::string, std::uint32_t> replaces_;
};

}  // namespace

std::shared_ptr<NotificationCenter> make_session_bus_center(std::function<void(const Json&)> on_open,
                                                            std::optional<std::string> bus_address) {
  return std::make_shared<BusCenter>(std::move(on_open), std::move(bus_address));
}

}  // namespace vexlo::desktop
