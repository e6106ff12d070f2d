// The window actions over a recording window handle: the trusted-window
// check, chart pictures, the workspace store in a temporary profile, exports
// and imports through the panels, recovery, and the history folder opened by a
// recording xdg-open first on PATH.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include "common/json.h"
#include "desktop/native_auth.h"
#include "desktop/window_actions.h"
#include "desktop_test_support.h"
#include "foundation/server/base64.h"
#include "foundation/workspace/archive.h"
#include "foundation/workspace/records.h"

namespace vexlo::desktop {
namespace {

namespace fs = std::filesystem;
namespace ws = foundation::workspace;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view ORIGIN = "http://127.0.0.1:8123";
// The eight-byte PNG signature followed by filler that is no image data. Saving it succeeds, so
// the action looks at the signature and not at the rest.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "chart-bytes";

// A project archive with its entries' modification times zeroed: two archives
// of the same records written seconds apart differ only there.
std::string without_entry_times(std::string zip) {
  // Reads two bytes with the low one first: 34 12 gives 0x1234. The casts stop bytes above 0x7f
  // from being sign-extended, and at() throws when an offset runs past the end.
  const auto u16 = [&](std::size_t at) {
    return std::size_t(static_cast<unsigned char>(zip.at(at))) |
           std::size_t(static_cast<unsigned char>(zip.at(at + 1))) << 8;
  };
  // The shift binds tighter than the "or", so only the upper half is moved.
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t at = 0;
  while (zip.compare(at, 4, "PK\x03\x04") == 0) {  // local headers, then their data
    // Four bytes replace four bytes, the time and date fields, so the offsets that follow stay
    // valid.
    zip.replace(at + 10, 4, 4, '\0');
    // A local header has 30 fixed bytes, then the name, the extra field and the compressed data,
    // whose lengths stand at 26, 28 and 18. With a 9-byte name, no extra field and 100 bytes of
    // data, the next header starts 139 bytes on. This relies on the sizes being in the header and
    // not in a descriptor after the data.
    at += 30 + u16(at + 26) + u16(at + 28) + u32(at + 18);
  }
  while (zip.compare(at, 4, "PK\x01\x02") == 0) {  // the central directory
    zip.replace(at + 12, 4, 4, '\0');
    // A directory entry has 46 fixed bytes, then the name, the extra field and a comment.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  // The end record must follow at once. If the walk lost its place, this reports it, so that two
  // half-cleaned archives are not compared.
  EXPECT_EQ(zip.compare(at, 4, "PK\x05\x06"), 0) << "not a plain archive";
  return zip;
}

// Records every call and answers the panels from a queue (empty: cancelled).
class FakeWindow final : public WindowHandle {
 public:
  struct Panel {
    FileDialogKind kind;
    std::string suggested;
    std::vector<std::string> filters;
  };
  // Path, query and fragment are there to show that the window check looks at the origin, not at
  // the whole address.
  std::string url = "http://127.0.0.1:8123/app/index.html?tab=1#chart";
  std::deque<std::optional<fs::path>> answers;
  std::vector<Panel> panels;
  // Runs while a panel is open, which lets a test start a second action in the middle of the
  // first.
  std::function<void()> while_open;
  int fullscreen_toggles = 0;

  std::string current_url() override { return url; }
  void toggle_fullscreen() override { ++fullscreen_toggles; }
  std::optional<fs::path> file_dialog(FileDialogKind kind, const std::string& suggested,
                                      const std::vector<std::string>& filters) override {
    panels.push_back({kind, suggested, filters});
    // The hook is cleared before it runs, so a panel opened from inside it cannot run it again.
    if (while_open) std::exchange(while_open, nullptr)();
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Since a call that returns gives "(no error)", tests can also compare with EXPECT_NE to ask for a
// failure whose wording depends on the system.
template <class F>
std::string window_actions_error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::string png_url(const std::string& bytes) { return "data:image/png;base64," + foundation::base64_encode(bytes); }

std::string op_id(int n) {
  char buf[40];
  // The fixed part has 24 characters and the number is padded to 12, so op_id(7) ends in
  // 000000000007 and the text is 36 long, which fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "aaaaaaaa-bbbb-4ccc-8ddd-%012d", n);
  return buf;
}

Json theme_commit(int n, std::int64_t expected, bool checkpoint = false) {
  // Odd numbers set the dark theme and even ones the light theme, so consecutive commits always
  // change the record.
  Json op = {{"id", op_id(n)}, {"expectedRevision", expected}, {"changes", {{"theme", n % 2 ? "dark" : "light"}}}};
  if (checkpoint) op["checkpoint"] = true;
  return op;
}

// A small valid workspace: an index with one open tab, which is also the active one, and a theme.
// The index goes through ws::encode, while the theme is stored as plain text.
Json tab_records() {
  const Json index = {{"version", 1},
                      {"tabs", Json::array({Json{{"id", "00000000-0000-4000-8000-000000000001"}, {"title", "Tab 1"}}})},
                      {"closed", Json::array()},
                      {"active", "00000000-0000-4000-8000-000000000001"}};
  return Json{{std::string(ws::INDEX), ws::encode(index)}, {"theme", "dark"}};
}

// Names starting with a dot are listed too, so a temporary file left behind by a write would show
// up in the comparison.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the members matters: the paths are built from dir, and actions takes history and
// state in its initializer, so they have to come first. The restore function captures this, so a
// fixture must stay where it was built and not be copied or moved.
struct ActionsFixture {
  TempDir dir;
  fs::path history = dir.path() / "data" / "backfills";
  fs::path state = dir.path() / "state";
  fs::path files = dir.path() / "files";
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::vector<std::string> sign_in_calls;
  // sign_out is left empty, and signing out then works on the state folder's real database, as the
  // sign-in test shows. restore only notes its arguments and returns a fixed answer.
  WindowActions actions{std::string(ORIGIN), history, state,
                        SignInFunctions{.restore =
                                            [this](std::string_view origin, const fs::path& profile, bool interactive) {
                                              sign_in_calls.push_back(std::string(origin) + " " + profile.string() +
                                                                      (interactive ? " interactive" : " silent"));
                                              return Json{{"valid", false}, {"signedOut", false}};
                                            },
                                        .sign_out = {}}};
  ActionsFixture() {
    // history and state are deliberately not created here; their absence lets tests prove that an
    // action did not touch the disk.
    fs::create_directories(files);
    actions.set_window(window);
  }
};

TEST(WindowActions, EveryActionNeedsTheLocalWindow) {
  ActionsFixture f;
  WindowActions& a = f.actions;
  // Several arguments are invalid on purpose. If an action looked at its arguments before the
  // window, its own message, such as "Unknown native sign-in operation.", would appear in place of
  // the refusal.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"auth_session", [&] { a.auth_session(); }},
      {"auth_recover", [&] { a.auth_recover(); }},
      {"auth_logout", [&] { a.auth_logout(); }},
      {"auth_operation", [&] { a.auth_operation("nonsense"); }},
      {"open_history_folder", [&] { a.open_history_folder(); }},
      {"toggle_fullscreen", [&] { a.toggle_fullscreen(); }},
      {"save_chart_png", [&] { a.save_chart_png(Json("nonsense"), "x"); }},
      {"workspace_load", [&] { a.workspace_load(); }},
      {"workspace_commit", [&] { a.workspace_commit(Json::object()); }},
      {"workspace_export", [&] { a.workspace_export(tab_records()); }},
      {"workspace_import", [&] { a.workspace_import(op_id(1), 0); }},
      {"workspace_recovery_options", [&] { a.workspace_recovery_options(); }},
      {"workspace_recover", [&] { a.workspace_recover("nonsense"); }},
  };
  // Each address differs from the trusted origin in some way: another port, localhost for the
  // numeric address, https, a user name, or no usable origin at all. An empty optional stands for
  // having no window.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional<std::string>("http://127.0.0.1:8124/"),
        std::optional<std::string>("http://localhost:8123/"), std::optional<std::string>("https://127.0.0.1:8123/"),
        std::optional<std::string>("http://user@127.0.0.1:8123/"), std::optional<std::string>("about:blank"),
        std::optional<std::string>("")}) {
    if (url) {
      f.window->url = *url;
      // Has to be set again, because the first round took the window away.
      a.set_window(f.window);
    } else {
      a.set_window(nullptr);
    }
    for (const auto& [name, call] : calls) {
      // Only the refusal type is caught. An error of another kind escapes and fails the test, so a
      // wrong order of checks cannot pass unnoticed.
      try {
        call();
        ADD_FAILURE() << name << " ran for " << url.value_or("no window");
      } catch (const ForbiddenError& e) {
        EXPECT_STREQ(e.what(), "Local chart window required") << name;
      }
    }
  }
  // Nothing reached the disk, a panel or the window.
  EXPECT_FALSE(fs::exists(f.state));
  EXPECT_FALSE(fs::exists(f.history));
  EXPECT_TRUE(f.window->panels.empty());
  EXPECT_EQ(f.window->fullscreen_toggles, 0);
  EXPECT_TRUE(f.sign_in_calls.empty());
}

TEST(WindowActions, SignInOperationsAndTheirProfile) {
  ActionsFixture f;
  const std::string expected = std::string(ORIGIN) + " " + f.state.string();
  // The name is checked at once, but the work waits in the returned function: the recording is
  // still empty until later() is called.
  const auto later = f.actions.auth_operation("auth_recover");
  EXPECT_TRUE(f.sign_in_calls.empty());  // deferred
  later();
  f.actions.auth_session();
  // Recovery asks with interaction allowed, while a plain session check stays silent. Both get the
  // origin and the state folder as the profile.
  EXPECT_EQ(f.sign_in_calls, (std::vector<std::string>{expected + " interactive", expected + " silent"}));
  // The unknown name throws from auth_operation itself, before there is a function to run.
  EXPECT_EQ(window_actions_error_of([&] { f.actions.auth_operation("auth_login"); }), "Unknown native sign-in operation.");

  // The real sign-out on the profile's state database.
  fs::create_directories(f.state);
  {
    // The inner block closes this connection before the sign-out uses the same file.
    SQLite::Database db((f.state / "vexlo_node.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  EXPECT_EQ(f.actions.auth_logout(), (Json{{"signedOut", true}}));
  EXPECT_EQ(metadata(f.state, "vexloDesktopSignedOut"), Json(true));

  WindowActions bare{std::string(ORIGIN)};
  bare.set_window(f.window);
  // These names are valid and the window is the right one, so the refusal comes from the missing
  // profile, and it comes before any function is returned.
  for (const std::string name : {"auth_session", "auth_recover", "auth_logout"}) {
    EXPECT_EQ(window_actions_error_of([&] { bare.auth_operation(name); }), "No native sign-in profile.") << name;
  }
}

TEST(WindowActions, FullScreenAndTheHistoryFolder) {
  ActionsFixture f;
  EXPECT_EQ(f.actions.toggle_fullscreen(), (Json{{"ok", true}}));
  EXPECT_EQ(f.window->fullscreen_toggles, 1);

  // A recording xdg-open, first on PATH.
  const fs::path bin = f.dir.path() / "bin";
  const fs::path log = f.dir.path() / "xdg-open.log";
  fs::create_directories(bin);
  // Each argument is logged in brackets on a line of its own, so a path split at a space or an
  // extra argument would be visible. The exit status comes from the environment, which lets the
  // test make the opener fail later on.
  write_text(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + log.string() +
                                   "'; done\nexit ${XDG_OPEN_STATUS:-0}\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The old PATH is kept behind the new folder, so other programs are still found.
  const ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  ASSERT_FALSE(fs::exists(f.history));
  EXPECT_EQ(f.actions.open_history_folder(), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(f.history));
  // One line means one call with one argument. The log can be read right away only because the
  // action waits for the opener to end.
  EXPECT_EQ(read_text(log), "[" + fs::weakly_canonical(f.history).string() + "]\n");
  // An existing folder is fine; a failing opener fails the action.
  const ScopedEnv status("XDG_OPEN_STATUS", "3");
  // The opener's exit status is part of the error, so the action does not report success when the
  // folder could not be shown.
  EXPECT_NE(window_actions_error_of([&] { f.actions.open_history_folder(); }).find("status 3"), std::string::npos);

  WindowActions bare{std::string(ORIGIN)};
  bare.set_window(f.window);
  // Without a history folder the action answers with a message for the page and does not throw.
  EXPECT_EQ(bare.open_history_folder(),
            (Json{{"ok", false}, {"message", "Open the standalone desktop app to manage its history folder."}}));
}

TEST(ChartPng, DataUrlLimitsAndChecks) {
  ActionsFixture f;
  const std::string required = "PNG image required (maximum 24 MiB)";
  const std::string prefix = "data:image/png;base64,";
  // The largest data URL strict Base64 allows under the limit is saved.
  const std::size_t largest_body = (PNG_DATA_URL_MAX_CHARS - prefix.size()) / 4 * 4;
  std::string big = std::string("\x89PNG\r\n\x1a\n", 8);
  // The size is a multiple of three, so the encoding needs no padding and fills largest_body
  // exactly.
  big.resize(largest_body / 4 * 3, 'z');
  const std::string largest = png_url(big);
  ASSERT_LE(largest.size(), PNG_DATA_URL_MAX_CHARS);
  f.window->answers.push_back(f.files / "big.png");
  EXPECT_EQ(f.actions.save_chart_png(Json(largest), "big"), (Json{{"ok", true}, {"filename", "big.png"}}));
  EXPECT_EQ(fs::file_size(f.files / "big.png"), big.size());
  // Exactly at the limit the text passes the size check and reaches the
  // decoder (its length cannot be whole Base64); one more is refused first.
  std::string at_limit = largest + "AA";
  // Holds as long as the limit leaves two characters beyond whole groups of four. If the limit
  // changes, this stops the test before the checks below become misleading.
  ASSERT_EQ(at_limit.size(), PNG_DATA_URL_MAX_CHARS);
  EXPECT_EQ(window_actions_error_of([&] { f.actions.save_chart_png(Json(at_limit), "x"); }), "Invalid Base64 image data");
  at_limit += "A";
  EXPECT_EQ(window_actions_error_of([&] { f.actions.save_chart_png(Json(at_limit), "x"); }), required);

  // The checks run in stages: the value must be text with the exact prefix, then strict Base64,
  // then start with the PNG signature. Each row fails at one stage and expects its message. For
  // the missing padding, 20 bytes encode to 28 characters with one "=", and cutting two leaves 26,
  // which is no whole number of groups.
  const struct {
    std::string name;
    Json data_url;
    std::string error;
  } cases[] = {
      {"a JPEG data URL", Json("data:image/jpeg;base64," + foundation::base64_encode(PNG_BYTES)), required},
      {"no text", Json(12), required},
      {"null", Json(), required},
      {"another case", Json("DATA:image/png;base64," + foundation::base64_encode(PNG_BYTES)), required},
      {"not a PNG", Json(png_url("GIF89a and more")), "Invalid PNG"},
      {"too short for the signature", Json(png_url("\x89PNG")), "Invalid PNG"},
      {"missing padding", Json(png_url(PNG_BYTES + "x").substr(0, png_url(PNG_BYTES + "x").size() - 2)),
       "Invalid Base64 image data"},
      {"URL-safe alphabet", Json(prefix + "iVBORw0KGgo-_w=="), "Invalid Base64 image data"},
      {"white space", Json(prefix + "iVBORw0K Ggo="), "Invalid Base64 image data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_actions_error_of([&] { f.actions.save_chart_png(c.data_url, "x"); }), c.error) << c.name;
  }
  // The one panel is that of the large picture saved at the start.
  EXPECT_EQ(f.window->panels.size(), 1u);  // no panel for a refused picture
}

TEST(ChartPng, SuggestedNames) {
  // Runs are not merged: the colon and the space after it give two hyphens.
  EXPECT_EQ(chart_png_name("BTC/USDT 1h: chart"), "BTC-USDT-1h--chart.png");
  // The extension is recognized in either case, so no second one is added.
  EXPECT_EQ(chart_png_name("Report.PNG"), "Report.PNG");
  EXPECT_EQ(chart_png_name("a_b-c.d"), "a_b-c.d.png");
  EXPECT_EQ(chart_png_name("größe"), "gr--e.png");  // one hyphen per character
  EXPECT_EQ(chart_png_name(""), ".png");
  const std::string cut = chart_png_name(std::string(200, 'n'));
  EXPECT_EQ(cut.size(), 124u);
  EXPECT_EQ(cut, std::string(120, 'n') + ".png");
  // Cut before the extension test: a long name's own ".png" past 120 is lost.
  EXPECT_EQ(chart_png_name(std::string(118, 'n') + ".png"), std::string(118, 'n') + ".p.png");
}

TEST(ChartPng, SaveOneAtATimeCancelAndFailure) {
  ActionsFixture f;
  f.window->answers.push_back(f.files / "first.png");
  Json second;
  // The second save starts on the same thread while the first one's panel is open. It has to
  // answer busy at once; waiting for the first to finish would never end.
  f.window->while_open = [&] { second = f.actions.save_chart_png(Json(png_url(PNG_BYTES)), "second"); };
  EXPECT_EQ(f.actions.save_chart_png(Json(png_url(PNG_BYTES)), "My chart"),
            (Json{{"ok", true}, {"filename", "first.png"}}));
  EXPECT_EQ(second, (Json{{"ok", false}, {"busy", true}}));
  // Just one panel was recorded, so the busy call returned before asking for a file.
  ASSERT_EQ(f.window->panels.size(), 1u);
  EXPECT_EQ(f.window->panels[0].kind, FileDialogKind::Save);
  EXPECT_EQ(f.window->panels[0].suggested, "My-chart.png");
  EXPECT_EQ(f.window->panels[0].filters, std::vector<std::string>{"PNG image (*.png)"});
  EXPECT_EQ(read_text(f.files / "first.png"), PNG_BYTES);

  // Replaces a file; a cancelled panel and a failed write release the lock.
  write_text(f.files / "old.png", "old");
  // The answer queue is empty, which the fake window reports as a cancelled panel.
  EXPECT_EQ(f.actions.save_chart_png(Json(png_url(PNG_BYTES)), "x"), (Json{{"ok", false}, {"cancelled", true}}));
  f.window->answers.push_back(f.files / "missing-folder" / "x.png");
  EXPECT_NE(window_actions_error_of([&] { f.actions.save_chart_png(Json(png_url(PNG_BYTES)), "x"); }), "(no error)");
  f.window->answers.push_back(f.files / "old.png");
  // Succeeds after both a cancelled and a failed save, so neither of them left the action marked
  // as busy.
  EXPECT_EQ(f.actions.save_chart_png(Json(png_url(PNG_BYTES)), "x")["ok"], true);
  EXPECT_EQ(read_text(f.files / "old.png"), PNG_BYTES);
  // Also shows that neither the replaced file nor the failed write left a temporary file behind.
  EXPECT_EQ(folder_names(f.files), (std::vector<std::string>{"first.png", "old.png"}));
}

TEST(Workspace, CommitBackupsAtTheirRevisions) {
  ActionsFixture f;
  EXPECT_EQ(f.actions.workspace_load()["revision"], 0);
  std::vector<std::int64_t> backed_up;
  for (int n = 1; n <= 40; ++n) {
    // Each commit names the revision it builds on, n - 1, and moves the store to n. The seventh
    // asks for a checkpoint.
    const Json receipt = f.actions.workspace_commit(theme_commit(n, n - 1, n == 7));
    ASSERT_EQ(receipt["revision"], n);
    EXPECT_FALSE(receipt.contains("backupWarning")) << n;
    if (receipt.contains("backup")) {
      backed_up.push_back(n);
      EXPECT_TRUE(fs::exists(f.state / "workspace-backups" / receipt["backup"].get<std::string>())) << n;
    }
  }
  // Backups come with the first revision, with the requested checkpoint at 7 and at multiples of
  // 20.
  EXPECT_EQ(backed_up, (std::vector<std::int64_t>{1, 7, 20, 40}));
  // The same operation again answers its stored receipt and is not backed up anew.
  const Json retry = f.actions.workspace_commit(theme_commit(2, 1));
  EXPECT_EQ(retry["revision"], 2);
  EXPECT_FALSE(retry.contains("backup"));
}

TEST(Workspace, FailingBackupBecomesAWarningAndTheCommitStands) {
  ActionsFixture f;
  fs::create_directories(f.state);
  // A plain file under the folder's name makes the backup fail whatever rights the test runs with,
  // while the store beside it stays writable.
  write_text(f.state / "workspace-backups", "a file where the folder goes");
  const Json receipt = f.actions.workspace_commit(theme_commit(1, 0));
  EXPECT_EQ(receipt["revision"], 1);
  EXPECT_EQ(receipt["backupWarning"], "Workspace saved, but recovery snapshot could not be written.");
  EXPECT_FALSE(receipt.contains("backup"));
  EXPECT_EQ(f.actions.workspace_load()["records"], (Json{{"theme", "dark"}}));
  // The store's own refusals pass through.
  EXPECT_EQ(window_actions_error_of([&] { f.actions.workspace_commit(theme_commit(2, 0)); }),
            "Workspace changed in another writer; unsaved edits retained");
}

TEST(Workspace, ExportWritesAPrivateArchiveAtomically) {
  ActionsFixture f;
  // Records given: validated and written without opening the store.
  f.window->answers.push_back(f.files / "mine.vexlo");
  const Json saved = f.actions.workspace_export(tab_records());
  const std::string expected = ws::project_bytes(tab_records());
  // The byte count can be compared directly, since entry times have a fixed width and do not
  // change the length.
  EXPECT_EQ(saved, (Json{{"saved", true}, {"filename", "mine.vexlo"}, {"bytes", expected.size()}}));
  EXPECT_FALSE(fs::exists(f.state));
  EXPECT_EQ(without_entry_times(read_text(f.files / "mine.vexlo")), without_entry_times(expected));
  struct stat info {};
  ASSERT_EQ(::stat((f.files / "mine.vexlo").c_str(), &info), 0);
  // Group and others get no access, whatever the umask of the test run is.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(f.window->panels.size(), 1u);
  EXPECT_EQ(f.window->panels[0].suggested, "Vexlo workspace.vexlo");
  EXPECT_EQ(f.window->panels[0].filters, std::vector<std::string>{"Vexlo project (*.vexlo)"});

  // A write that cannot be published leaves no partial or temporary file.
  fs::create_directory(f.files / "taken.vexlo");
  f.window->answers.push_back(f.files / "taken.vexlo");
  EXPECT_NE(window_actions_error_of([&] { f.actions.workspace_export(tab_records()); }), "(no error)");
  EXPECT_TRUE(fs::is_empty(f.files / "taken.vexlo"));
  EXPECT_EQ(folder_names(f.files), (std::vector<std::string>{"mine.vexlo", "taken.vexlo"}));

  // Cancelled: nothing on disk; invalid records refused before any panel.
  EXPECT_EQ(f.actions.workspace_export(tab_records()), (Json{{"cancelled", true}}));
  EXPECT_EQ(folder_names(f.files), (std::vector<std::string>{"mine.vexlo", "taken.vexlo"}));
  const std::size_t panels = f.window->panels.size();
  // The records are checked before the user is asked for a place, so the number of panels stays
  // the same.
  EXPECT_EQ(window_actions_error_of([&] { f.actions.workspace_export(Json{{"not-a-record-key", "x"}}); }),
            "Unsupported workspace record");
  EXPECT_EQ(f.window->panels.size(), panels);

  // Without records: the stored document.
  f.actions.workspace_commit(Json{{"id", op_id(1)}, {"expectedRevision", 0}, {"changes", tab_records()}});
  f.window->answers.push_back(f.files / "stored.vexlo");
  EXPECT_EQ(f.actions.workspace_export()["saved"], true);
  EXPECT_EQ(without_entry_times(read_text(f.files / "stored.vexlo")), without_entry_times(expected));
}

TEST(Workspace, ImportThroughTheOpenPanel) {
  ActionsFixture f;
  write_text(f.files / "project.vexlo", ws::project_bytes(tab_records()));
  // Cancelled: nothing changes.
  EXPECT_EQ(f.actions.workspace_import(op_id(1), 0), (Json{{"cancelled", true}}));
  EXPECT_EQ(f.actions.workspace_load()["revision"], 0);
  ASSERT_EQ(f.window->panels.size(), 1u);
  EXPECT_EQ(f.window->panels[0].kind, FileDialogKind::Open);
  EXPECT_EQ(f.window->panels[0].filters, std::vector<std::string>{"Vexlo project (*.vexlo)"});

  f.window->answers.push_back(f.files / "project.vexlo");
  // The id and the expected revision are used as in a commit, so the import moves the store from 0
  // to 1.
  const Json receipt = f.actions.workspace_import(op_id(2), 0);
  EXPECT_EQ(receipt["revision"], 1);
  EXPECT_EQ(f.actions.workspace_load()["revision"], 1);

  // One byte over the limit is refused on its size, before it is read: the
  // file is write-only here (an unprivileged reader could not open it).
  const fs::path large = f.files / "large.vexlo";
  { std::ofstream(large, std::ios::binary).put('x'); }
  // Growing the file sets its size without having to write 16 MiB of content.
  fs::resize_file(large, ws::MAX_BYTES + 1);
  fs::permissions(large, fs::perms::owner_write);
  f.window->answers.push_back(large);
  // The expected revision is the current one, so the size is the only reason left for a refusal.
  EXPECT_EQ(window_actions_error_of([&] { f.actions.workspace_import(op_id(3), 1); }), "Project exceeds 16 MiB");
  // The archive's own refusals pass through.
  write_text(f.files / "junk.vexlo", "not a zip");
  f.window->answers.push_back(f.files / "junk.vexlo");
  EXPECT_EQ(window_actions_error_of([&] { f.actions.workspace_import(op_id(4), 1); }), "Invalid project archive");
  // Neither refused import changed the store.
  EXPECT_EQ(f.actions.workspace_load()["revision"], 1);
}

TEST(Workspace, RecoverClosesTheStoreAndTheNextLoadOpensTheRecoveredOne) {
  ActionsFixture f;
  f.actions.workspace_commit(theme_commit(1, 0));  // revision 1: backed up
  f.actions.workspace_commit(theme_commit(2, 1));
  f.actions.workspace_commit(theme_commit(3, 2));
  const Json options = f.actions.workspace_recovery_options();
  // Of the three commits only the first was backed up: the other two are neither checkpoints nor
  // multiples of 20.
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["revision"], 1);
  const Json recovered = f.actions.workspace_recover(options[0]["name"].get<std::string>());
  EXPECT_EQ(recovered["revision"], 1);
  // The store that was replaced is not deleted; it is kept in a folder under state whose name the
  // result gives.
  EXPECT_TRUE(fs::is_directory(f.state / recovered["originalArchive"].get<std::string>()));
  const Json loaded = f.actions.workspace_load();
  // The revision is what proves the recovery, because the third commit had set the dark theme as
  // well.
  EXPECT_EQ(loaded["revision"], 1);
  EXPECT_EQ(loaded["records"], (Json{{"theme", "dark"}}));
  // A failed recovery leaves the store closed; the next operation reopens it.
  EXPECT_EQ(window_actions_error_of([&] { f.actions.workspace_recover("workspace-nonsense.sqlite3"); }), "Invalid snapshot identity");
  EXPECT_EQ(f.actions.workspace_load()["revision"], 1);
}

TEST(Workspace, WithoutAProfile) {
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  WindowActions bare{std::string(ORIGIN)};
  // The window passes the origin check, so the refusals below are due to the missing profile.
  bare.set_window(window);
  const std::string durable = "This window has no durable workspace profile";
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_load(); }), durable);
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_commit(theme_commit(1, 0)); }), durable);
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_import(op_id(1), 0); }), durable);
  // Export needs the profile here because no records are passed and it would have to read the
  // stored ones.
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_export(); }), durable);
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_recovery_options(); }), "No workspace profile");
  EXPECT_EQ(window_actions_error_of([&] { bare.workspace_recover("x"); }), "No workspace profile");
  // Import and export were refused before a file was asked for, so the user never picks one in
  // vain.
  EXPECT_TRUE(window->panels.empty());
}

}  // namespace
}  // namespace vexlo::desktop
