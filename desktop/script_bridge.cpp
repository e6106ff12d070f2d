/*
 * Reads messages posted by the page, routes them to native services and builds the scripts that
 * run in the page. receive() filters a message, then treats it as a save acknowledgement, a
 * sign-in that runs in the background, or an action that dispatch() answers at once. Replies carry
 * the id of the request, by which the script from bridge_script() finds the waiting promise.
 * Scripts from save_script() post back through the same handler, with their token in place of the
 * id.
 */
#include "desktop/script_bridge.h"

#include <memory>

#include "common/errors.h"
#include "common/text.h"
#include "desktop/shell_policy.h"
#include "desktop/window_actions.h"

namespace vexlo::desktop {

namespace {

// The page script resolves its promise with "value" when "ok" is exactly true, and otherwise
// rejects it with "error"; both helpers must keep to that shape.
Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json failure(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

bool in_actions(std::string_view method) {
  for (std::string_view name : ACTIONS) {
    if (name == method) return true;
  }
  return false;
}

// Writes a value as JSON so that it can stand as an expression inside a script, with quotes and
// backslashes in strings escaped. NaN and infinities become null.
std::string literal(const Json& value) { return write_json(value, JsonWriteOptions{.non_finite = NonFinite::Null}); }

// Throws unless the count lies within low and high, both included. With 0 and 1 allowed and two
// given, the text reads "workspace_export takes 0 to 1 argument (2 given)"; the plural depends on
// high alone.
void arity(const std::string& method, const Json& args, std::size_t low, std::size_t high) {
  if (args.size() < low || args.size() > high) {
    const std::string wanted = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
    throw InvalidInputError(method + " takes " + wanted + " argument" + (high == 1 ? "" : "s") + " (" +
                            std::to_string(args.size()) + " given)");
  }
}

// The reference points into the given value, which must outlive its use; in dispatch() the
// argument list lives until the action returns.
const std::string& text_argument(const Json& value) {
  if (!value.is_string()) throw InvalidInputError(std::string(INVALID_REQUEST_MESSAGE));
  return value.get_ref<const std::string&>();
}

}  // namespace

// Text that is not JSON, is not an object or has no id is dropped silently, since no reply could
// be matched to a call. From there on, a request that fails is answered, so that the page's
// promise does not stay pending.
void ScriptBridge::receive(std::string_view text) {
  // The limit counts characters; bytes beyond it may still be fewer characters.
  // Over it (REQUEST_TOO_LONG_MESSAGE) no id has been read: nothing to answer.
  if (text.size() > BRIDGE_MAX_CHARS && (!text::is_valid_utf8(text) || text::length(text) > BRIDGE_MAX_CHARS)) return;
  Json message;
  try {
    message = parse_json(text);
  } catch (const std::exception&) {
    return;
  }
  if (!message.is_object() || !message.contains("id")) return;
  const Json id = message["id"];
  const auto answer = [&](const Json& reply) {
    // A null id is the page's way to get no reply; the message itself is still processed up to the
    // id check below.
    if (!id.is_null()) services_.deliver(id, reply);
  };
  if (!message.contains("method")) {
    answer(failure("'method'"));
    return;
  }
  const Json args = message.contains("args") ? message["args"] : Json::array();
  // Ids made by bridge_script() are a 36-character UUID, a colon and a counter, well below the
  // limit. An id refused here is still used to address the failure reply.
  if (!id.is_string() || id.get_ref<const std::string&>().size() > BRIDGE_ID_MAX_CHARS || !args.is_array()) {
    answer(failure(INVALID_REQUEST_MESSAGE));
    return;
  }
  const std::string token = id.get<std::string>();
  const Json& method_value = message["method"];
  const std::string method = method_value.is_string() ? method_value.get<std::string>() : std::string();
  // True only for exactly [true]; an empty list, [1] or [true, true] counts as not saved.
  const bool saved = args.size() == 1 && args[0].is_boolean() && args[0].get<bool>();
  // The two acknowledgements are tested before the action list because they are not in ACTIONS.
  // Their id is the transition token, and they get no reply.
  if (method_value.is_string() && method == CLOSE_READY) {
    if (services_.transitions) services_.transitions->acknowledge(token, Json(saved));
    return;
  }
  if (method_value.is_string() && method == UPDATE_SAVE_READY) {
    if (services_.update_acknowledge) services_.update_acknowledge(token, saved);
    return;
  }
  // ACTIONS is also the list that the page API is built from, so a name missing there is neither
  // offered nor accepted.
  if (!method_value.is_string() || !in_actions(method)) {
    answer(failure(UNSUPPORTED_ACTION_MESSAGE));
    return;
  }
  // Handled apart from dispatch() because the result comes later from another thread, so there is
  // nothing to answer yet.
  if (method == "auth_session" || method == "auth_recover" || method == "auth_logout") {
    if (!args.empty()) {
      answer(failure(SIGN_IN_ARGUMENTS_MESSAGE));
      return;
    }
    sign_in(id, method);
    return;
  }
  try {
    // An exception from an action becomes the error text of the reply, and the page's promise
    // rejects with it.
    answer(ok(dispatch(method, args)));
  } catch (const std::exception& error) {
    answer(failure(error.what()));
  }
}

// Update and notification calls come before the null check on actions, so they work without a
// WindowActions; everything after it needs one.
Json ScriptBridge::dispatch(const std::string& method, const Json& args) {
  if (method == "native_update_status" || method == "native_update_check") {
    if (!args.empty()) throw InvalidInputError(std::string(UPDATE_ARGUMENTS_MESSAGE));
    return method == "native_update_status" ? services_.update_status() : services_.update_check();
  }
  if (method == "alert_notification_status" || method == "alert_notification_permission") {
    if (!args.empty()) throw InvalidInputError(std::string(NOTIFICATION_ARGUMENTS_MESSAGE));
    return method == "alert_notification_status" ? services_.notification_status()
                                                 : services_.notification_permission();
  }
  if (services_.actions == nullptr) throw RuntimeFailure(std::string(LOCAL_WINDOW_MESSAGE));
  WindowActions& actions = *services_.actions;
  if (method == "workspace_load") {
    arity(method, args, 0, 0);
    return actions.workspace_load();
  }
  if (method == "workspace_commit") {
    arity(method, args, 1, 1);
    return actions.workspace_commit(args[0]);
  }
  if (method == "workspace_export") {
    arity(method, args, 0, 1);
    // No argument and null mean the same here, because the page's export() sends null when it was
    // called without records.
    if (args.empty() || args[0].is_null()) return actions.workspace_export(std::nullopt);
    return actions.workspace_export(args[0]);
  }
  if (method == "workspace_import") {
    arity(method, args, 2, 2);
    // Checked first because get<std::int64_t>() would silently convert a floating-point number.
    if (!args[1].is_number_integer()) throw InvalidInputError(std::string(INVALID_REQUEST_MESSAGE));
    return actions.workspace_import(text_argument(args[0]), args[1].get<std::int64_t>());
  }
  if (method == "workspace_recovery_options") {
    arity(method, args, 0, 0);
    return actions.workspace_recovery_options();
  }
  if (method == "workspace_recover") {
    arity(method, args, 1, 1);
    return actions.workspace_recover(text_argument(args[0]));
  }
  if (method == "toggle_fullscreen") {
    arity(method, args, 0, 0);
    return actions.toggle_fullscreen();
  }
  if (method == "save_chart_png") {
    arity(method, args, 2, 2);
    return actions.save_chart_png(args[0], text_argument(args[1]));
  }
  if (method == "open_history_folder") {
    arity(method, args, 0, 0);
    return actions.open_history_folder();
  }
  // Reached by a listed action that has no branch above: a new entry in ACTIONS also needs one
  // here, or a case of its own in receive().
  throw InvalidInputError(std::string(UNSUPPORTED_ACTION_MESSAGE));
}

// The operation is obtained on the calling thread, so a refusal at that point is answered
// directly; only running it moves to the background.
void ScriptBridge::sign_in(const Json& id, const std::string& method) {
  std::function<Json()> operation;
  try {
    if (services_.actions == nullptr) throw RuntimeFailure(std::string(LOCAL_WINDOW_MESSAGE));
    operation = services_.actions->auth_operation(method);
  } catch (const std::exception& error) {
    services_.deliver(id, failure(error.what()));
    return;
  }
  // The reply comes back through the main thread and is dropped once the
  // window began closing or left the origin: the page that asked is gone.
  auto deliver = services_.deliver;
  auto on_origin = services_.on_origin;
  auto post = services_.post;
  // The background work captures copies of the callables and not this object. The controller is
  // captured as a plain pointer, so it has to outlive the posted replies.
  SaveTransitionController* transitions = services_.transitions;
  services_.background([operation = std::move(operation), id, deliver, on_origin, post, transitions] {
    Json reply;
    try {
      // Exceptions are turned into a reply here, because one leaving a thread's function would end
      // the process.
      reply = ok(operation());
    } catch (const std::exception& error) {
      reply = failure(error.what());
    }
    post([id, reply = std::move(reply), deliver, on_origin, transitions] {
      // Tested when the reply is about to be delivered and not when the operation starts, since
      // the window can close or navigate in between. Without an on_origin service the second test
      // is skipped.
      if (transitions != nullptr && transitions->closed()) return;
      if (on_origin && !on_origin()) return;
      deliver(id, reply);
    });
  });
}

// Has the same keys as NativeUpdater::status(), so the page reads one shape whether or not an
// updater exists.
Json disabled_update_status() {
  return Json{{"enabled", false},
              {"reason", std::string(UPDATES_DISABLED_REASON)},
              {"updateAvailable", false},
              {"latestVersion", ""},
              {"canCheck", false}};
}

// Matches what NativeUpdater::check() returns while it is not enabled: the status with "queued"
// set to false.
Json disabled_update_check() {
  Json out = Json{{"queued", false}};
  const Json status = disabled_update_status();
  for (const auto& [key, value] : status.items()) out[key] = value;
  return out;
}

// The script stops early on another origin or without the message handler. Each run draws a new
// UUID, so its third call has the id "<uuid>:3" and a reply meant for an earlier page finds no
// entry. An entry is removed before its promise settles, so a second reply is ignored. The ready
// event fires last, when the API objects already exist.
std::string bridge_script(std::string_view origin, bool native_auth, std::string_view message_key) {
  Json actions = Json::array();
  for (std::string_view name : ACTIONS) actions.push_back(std::string(name));
  return "(() => {\n"
         "  const origin = " + literal(std::string(origin)) + ";\n"
         "  const actions = " + literal(actions) + ";\n"
         "  const nativeAuth = " + (native_auth ? "true" : "false") + ";\n"
         "  const key = " + literal(std::string(message_key)) + ";\n"
         "  if (window.location.origin !== origin) return;\n"
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  const handler = handlers && handlers.vexlo;\n"
         "  if (!handler) return;\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  let counter = 0;\n"
         "  const context = crypto.randomUUID();\n"
         "  const pending = new Map();\n"
         "  window.__vexloNativeCredentials = nativeAuth;\n"
         "  window.__vexloNativeReply = (id, reply) => {\n"
         "    const entry = pending.get(id);\n"
         "    if (!entry) return;\n"
         "    pending.delete(id);\n"
         "    if (reply && reply.ok === true) entry.resolve(reply.value);\n"
         "    else entry.reject(new Error(reply && reply.error));\n"
         "  };\n"
         "  const call = (method, args) => new Promise((resolve, reject) => {\n"
         "    counter += 1;\n"
         "    const id = context + ':' + counter;\n"
         "    pending.set(id, {resolve, reject});\n"
         "    post(key + JSON.stringify({id, method, args}));\n"
         "  });\n"
         "  const api = {};\n"
         "  for (const name of actions) api[name] = (...args) => call(name, args);\n"
         "  window.vexloDesktop = Object.freeze({native: Object.freeze(api)});\n"
         "  window.__vexloWorkspaceTransport = Object.freeze({\n"
         "    load: () => call('workspace_load', []),\n"
         "    commit: (operation) => call('workspace_commit', [operation]),\n"
         "    export: (records) => call('workspace_export', [records === undefined ? null : records]),\n"
         "    import: (operationId, expectedRevision) => call('workspace_import', [operationId, expectedRevision]),\n"
         "    recovery: () => call('workspace_recovery_options', []),\n"
         "    recover: (name) => call('workspace_recover', [name]),\n"
         "  });\n"
         "  window.dispatchEvent(new Event('vexlo:native-ready'));\n"
         "})();\n";
}

// Posts true only if prepareClose() yields exactly true; a missing persistence object, another
// value or a rejected promise posts false. The message has the form that receive() reads, with the
// token as its id.
std::string save_script(std::string_view message_key, std::string_view token, std::string_view method, bool inert) {
  return "(() => {\n"
         "  const post = (saved) => window.webkit.messageHandlers.vexlo.postMessage(" +
         literal(std::string(message_key)) + " + JSON.stringify({id: " + literal(std::string(token)) +
         ", method: " + literal(std::string(method)) +
         ", args: [saved === true]}));\n" + (inert ? "  document.documentElement.inert = true;\n" : "") +
         "  const persistence = window.VexloPersistence;\n"
         "  const result = persistence ? persistence.prepareClose() : false;\n"
         "  Promise.resolve(result).then((value) => post(value), () => post(false));\n"
         "  return true;\n"
         "})()";
}

// Calls the reply function that bridge_script() installs. The id must be the one the page sent,
// because it is the key into its pending map.
std::string reply_script(const Json& id, const Json& reply) {
  return "window.__vexloNativeReply(" + literal(id) + "," + literal(reply) + ")";
}

// Reading the origin of a foreign frame throws, and the try inside visit() limits that to this
// frame, so its siblings are still visited. Frames nested in a frame of another origin are not
// reached.
std::string recovery_event_script(std::string_view origin, std::string_view kind) {
  if (kind != "suspend" && kind != "resume") throw InvalidInputError(std::string(UNSUPPORTED_RECOVERY_MESSAGE));
  return "(() => {\n"
         "  const origin = " + literal(std::string(origin)) + ";\n"
         "  const name = " + literal("vexlo:" + std::string(kind)) + ";\n"
         "  const visit = (frame) => {\n"
         "    try {\n"
         "      if (frame.location.origin !== origin) return;\n"
         "      frame.dispatchEvent(new frame.CustomEvent(name, {detail: {reason: 'native-power'}}));\n"
         "      for (let i = 0; i < frame.frames.length; i += 1) visit(frame.frames[i]);\n"
         "    } catch (error) {}\n"
         "  };\n"
         "  visit(window);\n"
         "  return true;\n"
         "})()";
}

// The payload becomes the event's detail as a literal; the trailing true is the value the
// evaluated script yields.
std::string alert_open_script(const Json& payload) {
  return "window.dispatchEvent(new CustomEvent('vexlo:alert-open', {detail: " + literal(payload) + "}));true";
}

}  // namespace vexlo::desktop
