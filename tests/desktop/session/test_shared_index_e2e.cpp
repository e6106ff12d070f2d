// End to end: another program damages the state database's shared-memory
// index ("-shm") while `vexlo --headless` serves a signed-in member, a writer
// saves backtests and the native shell signs out from its own process. The
// server may stop (with a line in desktop.log and a failure status), but no
// ticket issued before that sign-out is let in afterwards, and after a
// restart every acknowledged row is there in a sound database.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "desktop/launcher.h"
#include "desktop/loopback_client.h"
#include "desktop/native_auth.h"
#include "../../file_edits.h"
#include "headless_server.h"
#include "member_service.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
using ::vexlo::testing::replace_with_copy;
using ::vexlo::testing::zero_file_range;

constexpr std::string_view MEMBER = "member-token-index-0123456789";

std::optional<LoopbackAnswer> post_json(int port, const std::string& path, std::string_view token, const Json& body) {
  testing::Headers headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return testing::exchange(port, "POST", path, std::move(headers), write_json(body));
}

// A new ticket for the member; empty when the server gave none.
std::string sign_in(int port) {
  const std::optional<LoopbackAnswer> answer =
      post_json(port, "/api/auth/validate", "", Json{{"token", std::string(MEMBER)}});
  if (!answer || answer->status != 200) return {};
  const Json body = parse_json(answer->body);
  if (!body.contains("localSession")) return {};
  return body["localSession"]["token"].get<std::string>();
}

Json hourly_candles() {
  Json candles = Json::array();
  for (int i = 0; i < 48; ++i) {
    const double close = 100.0 + (i % 12 < 6 ? i % 12 : 12 - i % 12) * 1.5;
    candles.push_back(Json{{"time", 1704067200000LL + i * 3600000LL},
                           {"open", close - 0.5},
                           {"high", close + 1.0},
                           {"low", close - 1.0},
                           {"close", close},
                           {"volume", 10}});
  }
  return Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"candles", candles}};
}

// Backtests saved one after another with the member token, each answered file
// noted; `gate` is held around each request, so that holding it pauses them.
class Writer {
 public:
  Writer(int port, std::mutex& gate)
      : thread_([this, port, &gate] {
          const Json body{{"exchange", "okx"},
                          {"symbol", "BTC-USDT"},
                          {"bar", "1H"},
                          {"strategy", {{"type", "ema_cross"}, {"fast", 3}, {"slow", 8}}}};
          while (!stop_) {
            // A mutex is not fair: a short rest outside it lets the pause in.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard hold(gate);
            if (stop_) break;
            const std::optional<LoopbackAnswer> answer = post_json(port, "/api/backtest/run", MEMBER, body);
            if (!answer || answer->status != 200) continue;
            std::lock_guard guard(lock_);
            files_.insert(parse_json(answer->body)["result"]["file"].get<std::string>());
          }
        }) {}
  ~Writer() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> files() {
    std::lock_guard guard(lock_);
    return files_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::set<std::string> files_;
  std::thread thread_;
};

enum class Ends { always, maybe, never };

struct FileState {
  const char* name;
  std::function<void(const fs::path& shm)> apply;
  Ends ends;                  // whether the server must stop on its own
  std::string_view refusal;   // the shell's, when it opens nothing over the file
};

void cut(const fs::path& shm, std::uintmax_t bytes) { fs::resize_file(shm, bytes); }

void run_states(std::span<const FileState> states);

TEST(SharedIndexEndToEnd, NoStateOfTheFileLosesARowOrLetsASignedOutTicketIn) {
  const FileState states[] = {
      {"cut to 100 bytes", [](const fs::path& shm) { cut(shm, 100); }, Ends::always, DAMAGED_INDEX_MESSAGE},
      {"cut to 0 bytes", [](const fs::path& shm) { cut(shm, 0); }, Ends::maybe, {}},
      {"cut to 16,384 bytes", [](const fs::path& shm) { cut(shm, 16384); }, Ends::always, DAMAGED_INDEX_MESSAGE},
      {"zero-filled", [](const fs::path& shm) { zero_file_range(shm, 0); }, Ends::never, {}},
      {"deleted", [](const fs::path& shm) { fs::remove(shm); }, Ends::always, {}},
      {"replaced", [](const fs::path& shm) { replace_with_copy(shm); }, Ends::always, {}},
  };
  run_states(states);
}

// The old file keeps a name while the path names a copy that every other
// process opens; or the header survives over zeroed entries.
TEST(SharedIndexEndToEnd, AReplacedFileThatKeepsANameOrAHeaderOverZerosIsSeen) {
  const FileState states[] = {
      {"moved aside and copied back",
       [](const fs::path& shm) {
         const fs::path aside = shm.string() + ".bak";
         fs::rename(shm, aside);
         fs::copy_file(aside, shm);
       },
       Ends::always, {}},
      {"copied over by cp --backup",
       [](const fs::path& shm) {
         const fs::path copy = shm.parent_path() / "index-copy";
         fs::copy_file(shm, copy);
         const std::string command = "cp --backup=simple '" + copy.string() + "' '" + shm.string() + "'";
         ASSERT_EQ(std::system(command.c_str()), 0);
         ASSERT_TRUE(fs::exists(shm.string() + "~"));
       },
       Ends::always, {}},
      {"hard-linked, then replaced",
       [](const fs::path& shm) {
         fs::create_hard_link(shm, shm.string() + ".link");
         replace_with_copy(shm);
       },
       Ends::always, {}},
      {"cut to 100 bytes and grown back",
       [](const fs::path& shm) {
         const std::uintmax_t size = fs::file_size(shm);
         cut(shm, 100);
         cut(shm, size);
       },
       Ends::always, ZEROED_INDEX_MESSAGE},
      {"zeroed behind its header in place", [](const fs::path& shm) { zero_file_range(shm, 96); }, Ends::always,
       ZEROED_INDEX_MESSAGE},
  };
  run_states(states);
}

void run_states(std::span<const FileState> states) {
  for (const FileState& state : states) {
    SCOPED_TRACE(state.name);
    testing::MemberService service;
    market::net::testing::TempDir dir;
    const fs::path root = dir.path() / "profile";
    const fs::path profile = root / "state";
    const fs::path database = profile / "vexlo_node.db";
    const fs::path shm = database.string() + "-shm";
    const auto log = [&] { return http::testing::read_text(root / std::string(LOG_FILE)); };
    auto environment = service.environment(dir.path(), MEMBER);
    // A fault in SQLite's mapping ends the server by its signal, as in a
    // build without sanitizers.
    environment.emplace("ASAN_OPTIONS", "handle_sigbus=0");

    auto server = std::make_unique<http::testing::HeadlessServer>(root, dir.path() / "first.out", environment);
    const std::optional<int> port = server->port();
    ASSERT_TRUE(port.has_value()) << server->output() << log();
    ASSERT_TRUE(testing::member_accepted(*port, MEMBER)) << log();
    const std::optional<LoopbackAnswer> upload = post_json(*port, "/api/data/upload", MEMBER, hourly_candles());
    ASSERT_TRUE(upload && upload->status == 200) << (upload ? upload->body : "no answer");
    const std::string ticket = sign_in(*port);
    ASSERT_FALSE(ticket.empty()) << log();

    std::mutex gate;
    Writer writer(*port, gate);
    // Sign-ins beside the writer until the damage (each one writes too).
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(sign_in(*port).empty()) << log();
    ASSERT_TRUE(http::testing::eventually([&] { return writer.files().size() >= 3; }, 30)) << log();

    bool signed_out = false;
    {
      // The damage, the shell's sign-out and the first request after them,
      // with the writer held between two of its requests: that request is
      // the server's first look at the file since.
      std::lock_guard pause(gate);
      ASSERT_TRUE(fs::exists(shm));
      state.apply(shm);
      try {
        sign_out(profile);
        signed_out = true;
      } catch (const UnavailableError& refused) {
        EXPECT_EQ(refused.what(), std::string(state.refusal));
      }
      EXPECT_EQ(signed_out, state.refusal.empty());
      if (signed_out) {
        // Refused, or not answered by a server that stopped.
        for (int probe = 0; probe < 5; ++probe) {
          EXPECT_NE(testing::bearer_status(*port, "/api/jobs", ticket, 5), 200) << "probe " << probe;
        }
      } else {
        testing::bearer_status(*port, "/api/jobs", ticket, 5);
      }
    }
    if (state.ends == Ends::never) {
      // A member read looks at the index first: its answer shows the server
      // went on past the damage, not merely that it has not ended yet.
      EXPECT_EQ(testing::bearer_status(*port, "/api/jobs", MEMBER, 5), 200) << log();
    }
    std::optional<int> status = server->ended(state.ends == Ends::always ? 20 : state.ends == Ends::maybe ? 2 : 0);
    writer.finish();
    if (state.ends == Ends::always) {
      EXPECT_TRUE(status.has_value()) << log();
    }
    if (state.ends == Ends::never) {
      EXPECT_FALSE(status.has_value()) << log();
    }
    if (status) {
      EXPECT_EQ(*status, EXIT_ENGINE_ENDED);
      const std::string text = log();
      const bool damage_line = text.find("ERROR The state database's shared-memory index " + shm.string()) !=
                               std::string::npos;
      const bool signal_line = text.find("ERROR The local engine ended by SIG") != std::string::npos;
      EXPECT_TRUE(damage_line || signal_line) << text;
    } else {
      EXPECT_TRUE(server->stop()) << log();
    }
    server.reset();
    const std::set<std::string> acknowledged = writer.files();

    // The restart: the first connection rebuilds the index from the log.
    server = std::make_unique<http::testing::HeadlessServer>(root, dir.path() / "second.out", environment);
    const std::optional<int> again = server->port();
    ASSERT_TRUE(again.has_value()) << server->output() << log();
    EXPECT_TRUE(testing::member_accepted(*again, MEMBER)) << log();
    EXPECT_NE(testing::bearer_status(*again, "/api/jobs", ticket), 200);
    EXPECT_TRUE(server->stop()) << log();
    server.reset();

    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    std::set<std::string> indexed;
    SQLite::Statement rows(db, "SELECT file FROM result_index");
    while (rows.executeStep()) indexed.insert(rows.getColumn(0).getString());
    for (const std::string& file : acknowledged) EXPECT_EQ(indexed.count(file), 1U) << file;
    EXPECT_GE(acknowledged.size(), 3U);
    SQLite::Statement meta(db, "SELECT key FROM meta WHERE key IN ('vexloLink', 'vexloAuthorizedTokenHash')");
    int kept = 0;
    while (meta.executeStep()) ++kept;
    EXPECT_EQ(kept, 2);
    if (signed_out) {
      SQLite::Statement flag(db, "SELECT value FROM meta WHERE key = 'vexloDesktopSignedOut'");
      ASSERT_TRUE(flag.executeStep());
      EXPECT_EQ(flag.getColumn(0).getString(), "true");
    }
  }
}

// Whatever the first request after the damage is (a member-token read, a
// sign-in, a write no ticket check precedes), the server ends with the line
// that names the file and the way back, not by a fault in SQLite's mapping.
TEST(SharedIndexEndToEnd, TheFirstRequestOfAnyKindAfterTheDamageEndsTheServerWithItsLine) {
  const Json backtest{{"exchange", "okx"},
                      {"symbol", "BTC-USDT"},
                      {"bar", "1H"},
                      {"strategy", {{"type", "ema_cross"}, {"fast", 3}, {"slow", 8}}}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& shm)> damage;
    const char* what;
    std::function<void(int port)> request;
  };
  const auto member_read = [](int port) { testing::bearer_status(port, "/api/jobs", MEMBER, 5); };
  const Case cases[] = {
      {"a member-token read after a cut to 0 bytes", [](const fs::path& shm) { cut(shm, 0); }, "was cut short",
       member_read},
      {"a member-token read after a cut to 100 bytes", [](const fs::path& shm) { cut(shm, 100); }, "was cut short",
       member_read},
      {"a sign-in after a cut to 0 bytes", [](const fs::path& shm) { cut(shm, 0); }, "was cut short",
       [](int port) { sign_in(port); }},
      {"a backtest saved after a removal", [](const fs::path& shm) { fs::remove(shm); }, "was removed or replaced",
       [&backtest](int port) { post_json(port, "/api/backtest/run", MEMBER, backtest); }},
      {"a member-token read after zeros behind the header", [](const fs::path& shm) { zero_file_range(shm, 96); },
       "was overwritten with zeros under its header", member_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemberService service;
    market::net::testing::TempDir dir;
    const fs::path root = dir.path() / "profile";
    const fs::path shm = root / "state" / "vexlo_node.db-shm";
    const auto log = [&] { return http::testing::read_text(root / std::string(LOG_FILE)); };
    auto environment = service.environment(dir.path(), MEMBER);
    environment.emplace("ASAN_OPTIONS", "handle_sigbus=0");
    http::testing::HeadlessServer server(root, dir.path() / "server.out", environment);
    const std::optional<int> port = server.port();
    ASSERT_TRUE(port.has_value()) << server.output() << log();
    ASSERT_TRUE(testing::member_accepted(*port, MEMBER)) << log();
    const std::optional<LoopbackAnswer> upload = post_json(*port, "/api/data/upload", MEMBER, hourly_candles());
    ASSERT_TRUE(upload && upload->status == 200) << (upload ? upload->body : "no answer");
    // The last write before the damage leaves frames in the log, which a
    // header kept over zeros then still counts.
    const std::optional<LoopbackAnswer> saved = post_json(*port, "/api/backtest/run", MEMBER, backtest);
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
    ASSERT_TRUE(fs::exists(shm));
    c.damage(shm);
    c.request(*port);
    EXPECT_EQ(server.ended(20), std::optional<int>(EXIT_ENGINE_ENDED)) << log();
    const std::string text = log();
    EXPECT_NE(text.find("ERROR The state database's shared-memory index " + shm.string() + " " + c.what),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ended by SIG"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vexlo::desktop
