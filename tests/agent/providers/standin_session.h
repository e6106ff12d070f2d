#pragma once
// The transport driven as a provider session would drive it, against the
// stand-in of the app-server: a launch, "initialize", "initialized" and a
// thread, then turns.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../temp_folder.h"
#include "agent/providers/discovery.h"
#include "agent/providers/transport.h"
#include "common/sha256.h"

namespace standin_test {

using vexlo::Json;
namespace fs = std::filesystem;

// Real time plus an offset that a test moves forward by hand.
struct OffsetClock {
  std::atomic<double> offset{0};
  double now() const { return vexlo::agent::steady_seconds() + offset.load(); }
  void advance(double seconds) { offset = offset.load() + seconds; }
};

// The user's home is resolved once per process, so every provider suite of the
// test program takes this one folder, whichever runs first. It is made on first
// use and removed as the program exits, after a failure too.
inline const fs::path& test_home() {
  static const vexlo::testing::TempFolder home("vexlo-codex-home");
  return home.path();
}

// HOME as it was before enter_test_home, for leave_test_home to put back.
inline std::optional<std::string>& home_before_tests() {
  static std::optional<std::string> home;
  return home;
}

// A suite's SetUpTestSuite: HOME names the shared home while its tests run.
inline const fs::path& enter_test_home() {
  const char* old = std::getenv("HOME");
  home_before_tests() = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", test_home().c_str(), 1);
  return test_home();
}

// A suite's TearDownTestSuite: HOME is put back, and the next suite finds the
// shared home empty, as this one did.
inline void leave_test_home() {
  if (const auto& old = home_before_tests()) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  for (fs::directory_iterator it(test_home(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

inline void write_bundle(const fs::path& folder) {
  using namespace vexlo::agent;
  fs::create_directories(folder);
  const std::map<std::string, std::string> members = {
      {BUNDLE_TOOLS, "[]"}, {BUNDLE_CLIENT, "// client\n"}, {BUNDLE_HELPER, "helper"}};
  Json files = Json::object();
  for (const auto& [name, text] : members) {
    std::ofstream(folder / name, std::ios::binary) << text;
    files[name] = Json{{"bytes", text.size()}, {"sha256", vexlo::sha256_hex(text)}};
  }
  std::ofstream(folder / "manifest.json") << vexlo::write_json(Json{{"kind", BUNDLE_KIND}, {"files", files}, {"tools", 31}});
}

class StandinSession : public vexlo::agent::CodexReviewAdapter {
 public:
  using CodexReviewAdapter::CodexReviewAdapter;

  // Launches the stand-in with exactly these variables and nothing else.
  void launch_only(std::vector<std::string> env) {
    env_ = std::move(env);
    set_state("starting");
    launch({VEXLO_CODEX_STANDIN});
  }
  Json start(std::vector<std::string> env) {
    launch_only(std::move(env));
    request("initialize", Json{{"clientInfo", {{"name", "vexlo"}}}});
    send(Json{{"method", "initialized"}});
    const Json thread = request("thread/start", Json::object());
    set_thread(thread["thread"]["id"].get<std::string>());
    set_state("ready");
    emit("ready", Json{{"profile", "standin"}});
    return snapshot();
  }
  void set_maximum_turns(int turns) { maximum_turns_ = turns; }
};

}  // namespace standin_test
