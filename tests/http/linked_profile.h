#pragma once
// A data root whose profile is linked (by default with a link whose node
// socket the server never finds) and whose owner token is authorized, as
// after a sign-in, for the tests that serve it with `vexlo --headless`.
#include <filesystem>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "common/json.h"
#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "http/auth_layer.h"

namespace vexlo::http::testing {

inline void link_profile(const std::filesystem::path& root, std::string_view owner_token,
                         const Json& link = Json{{"nodeId", "node-1"}}) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "state");
  fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
  foundation::RuntimeSettings settings;
  settings.schema_version = "1";
  settings.data_dir = root / "data";
  settings.results_dir = root / "results";
  settings.state_dir = root / "state";
  foundation::StateDB db(settings);
  db.set_meta(std::string(LINK_META_KEY), link);
  db.set_meta(std::string(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(std::string(owner_token)));
}

}  // namespace vexlo::http::testing
