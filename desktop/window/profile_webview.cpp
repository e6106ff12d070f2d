/*
 * Builds a web view whose website data lives in folders derived from the profile record's
 * identifier, and hands it over only if that binding held. The identifier picks the folders, a
 * data manager is made on them and tagged with it, a context is made on the manager and the view
 * on the context. The manager goes through validate_store after each of these steps, and the
 * context and the view must also return the very same pointer. A failure at any step leaves as an
 * exception.
 */
#include "desktop/window/profile_webview.h"

#include <filesystem>
#include <string>

#include "common/errors.h"

namespace vexlo::desktop {

namespace {

// Written by create_profile_webview and read by ManagerStore; a manager without it reports no
// identifier.
constexpr const char* STORE_KEY = "vexlo-profile-store";

// The manager as validate_store reads it: its persistence, and the key the
// window recorded on it when it made it for an identifier.
class ManagerStore final : public WebsiteStore {
 public:
  // Borrows the manager without taking a reference, so this object must not outlive it; check()
  // keeps it on the stack.
  explicit ManagerStore(WebKitWebsiteDataManager* manager) : manager_(manager) {}
  bool persistent() const override { return manager_ != nullptr && !webkit_website_data_manager_is_ephemeral(manager_); }
  std::optional<std::string> identifier() const override {
    const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(manager_), STORE_KEY));
    if (key == nullptr) return std::nullopt;
    return std::string(key);
  }

 private:
  WebKitWebsiteDataManager* manager_;
};

void check(WebKitWebsiteDataManager* manager, const std::string& identifier) {
  if (manager == nullptr) {
    // A null manager is passed on as a null store, since reading the key needs a real object.
    validate_store(nullptr, identifier);
    return;
  }
  const ManagerStore store(manager);
  validate_store(&store, identifier);
}

}  // namespace

WebKitWebView* create_profile_webview(const ProfileRecord& record, WebKitUserContentManager* content) {
  const std::string identifier = profile_identifier(record.data_store_identifier);
  StoreDirectories dirs;
  try {
    dirs = store_directories(identifier);
    std::filesystem::create_directories(dirs.data);
    std::filesystem::create_directories(dirs.cache);
    // Replaces the mode outright, so a folder left from an earlier run also ends at 0700.
    std::filesystem::permissions(dirs.data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  } catch (const std::filesystem::filesystem_error& error) {
    // A folder that cannot be made is a failed start, not a refused profile.
    throw RuntimeFailure("The browser data folder could not be created: " + std::string(error.what()));
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dirs.data.c_str(), "base-cache-directory", dirs.cache.c_str(), nullptr);
  if (manager == nullptr) throw WebKitProfileError(std::string(STORE_UUID_MESSAGE));
  // The manager owns this copy and g_free releases it with the manager.
  g_object_set_data_full(G_OBJECT(manager), STORE_KEY, g_strdup(identifier.c_str()), g_free);
  WebKitWebContext* context = nullptr;
  try {
    check(manager, identifier);
    context = webkit_web_context_new_with_website_data_manager(manager);
    WebKitWebsiteDataManager* applied = webkit_web_context_get_website_data_manager(context);
    if (applied != manager) throw WebKitProfileError(std::string(CONFIGURATION_NOT_APPLIED_MESSAGE));
    check(applied, identifier);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitWebsiteDataManager* used = webkit_web_view_get_website_data_manager(view);
    if (used != manager) {
      // The new view's reference is floating: sinking it first makes it ours to drop. The handler
      // below releases the context and the manager.
      g_object_ref_sink(view);
      g_object_unref(view);
      throw WebKitProfileError(std::string(VIEW_CHANGED_STORE_MESSAGE));
    }
    check(used, identifier);
    g_object_unref(context);  // the view holds it
    g_object_unref(manager);  // the context holds it
    return view;
  } catch (...) {
    if (context != nullptr) g_object_unref(context);
    g_object_unref(manager);
    throw;
  }
}

}  // namespace vexlo::desktop
