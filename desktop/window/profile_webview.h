#pragma once
// Inside the window library only: the web view on the profile's own website
// data manager, checked before and after the view exists.
#include <webkit2/webkit2.h>

#include "desktop/webkit_profile.h"

namespace vexlo::desktop {

// A new web view (a floating reference) on the record's persistent store,
// with `content` as its user content manager. WebKitProfileError otherwise.
WebKitWebView* create_profile_webview(const ProfileRecord& record, WebKitUserContentManager* content);

}  // namespace vexlo::desktop
