#pragma once
// The replay tests' child: this binary, with the "replay" entry and a test
// entry that commits and then dies without replying.
#include <string>
#include <string_view>

namespace replay_test {

inline constexpr std::string_view COMMIT_THEN_DIE_ENTRY = "replay_commit_then_die";
const std::string& self_executable();

}  // namespace replay_test
