// Under Xvfb (the updater_display test): the GTK progress window, and the whole
// update through the library loaded by a stand-in host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <cairo.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "gtk/progress_window.h"
#include "mascot_view.h"
#include "net/tls_stub.h"
#include "signing_support.h"

namespace vexlo::updater {
namespace {

namespace fs = std::filesystem;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using market::net::testing::TempDir;
using market::net::testing::TestAuthority;
using market::net::testing::TlsStub;

// GTK starts once for the whole suite, and a test without a display is skipped rather than failed.
// EndToEnd derives from this class, so its suite runs the same start-up and display check.
class DisplayTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // whole process. The result must be stored before the first SetUp reads it.
  static void SetUpTestSuite() { have_display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    // GTEST_SKIP returns from this function only, so a derived SetUp that calls this one must test
    // IsSkipped() before it goes on.
    if (!have_display_) GTEST_SKIP() << "no display (run under xvfb-run)";
  }
  // Handles what is queued now and never blocks. Handling one event can queue others, hence the
  // repeated passes, but they follow each other without a pause. Work that arrives later, such as
  // the next frame, needs a loop with a sleep around this call.
  static void pump() {
    for (int i = 0; i < 50; ++i)
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  static inline bool have_display_ = false;
};

// Channels run from 0 to 1, so that they compare directly with the Rgb constants of the mascot.
struct Pixel {
  double r, g, b;
};

// CAIRO_FORMAT_ARGB32 keeps each pixel as one native-endian 32-bit word with alpha on top, so the
// shifts hold on any byte order: 0xffff8000 gives r = 1, g = 0.502, b = 0. Colour is premultiplied
// by alpha, so it reads true only where the pixel is opaque. Rows are a stride apart, which need
// not be width * 4.
Pixel pixel_at(cairo_surface_t* s, int x, int y) {
  auto* data = cairo_image_surface_get_data(s);
  std::uint32_t p = *reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(s) + x * 4);
  return {((p >> 16) & 0xff) / 255.0, ((p >> 8) & 0xff) / 255.0, (p & 0xff) / 255.0};
}

// The default tolerance of 0.03 allows a channel to be off by 7 steps of 255, enough for rounding
// and slight blending.
bool near(const Pixel& p, const Rgb& c, double tolerance = 0.03) {
  return std::fabs(p.r - c.r) <= tolerance && std::fabs(p.g - c.g) <= tolerance && std::fabs(p.b - c.b) <= tolerance;
}

// Draws the window's child, not the window, so (0, 0) is the top left of the content whatever the
// window manager adds. The widget must already have its allocation. The caller owns the surface
// and must destroy it.
cairo_surface_t* render(GtkWidget* window) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GtkProgressWindow::CONTENT_WIDTH,
                                                  GtkProgressWindow::CONTENT_HEIGHT);
  cairo_t* cr = cairo_create(s);
  gtk_widget_draw(gtk_bin_get_child(GTK_BIN(window)), cr);
  cairo_destroy(cr);
  // Pending drawing must reach the memory before pixel_at reads the raw data.
  cairo_surface_flush(s);
  return s;
}

TEST_F(DisplayTest, ProgressWindowShowsTheTrackAndTheBar) {
  auto window = std::make_shared<GtkProgressWindow>(VEXLO_UPDATER_ASSET);
  auto driver = std::make_shared<ProgressDriver>(window);
  // The driver needs the window in its constructor, so the link back from window to driver can
  // only be made afterwards.
  window->set_driver(driver);
  EXPECT_FALSE(nlohmann::json::parse(driver->progress_snapshot())["windowVisible"].get<bool>());
  int cancelled = 0;
  driver->show_download_initiated([&] { ++cancelled; });
  // The window gets its size and its children their places while events are handled. The
  // allocations read below would not be settled without this.
  pump();
  ASSERT_NE(window->window(), nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window->window())), "Updating Vexlo Quant");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window->window())));
  EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(window->window())));
  GtkAllocation content;
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window->window())), &content);
  EXPECT_EQ(content.width, 420);
  EXPECT_EQ(content.height, 410);
  GtkAllocation mascot;
  gtk_widget_get_allocation(window->mascot_widget(), &mascot);
  // (420 - 228) / 2 = 96 centres the mascot across. A gap of 106 below it puts its top at 76, and
  // both numbers return in tx and ty.
  EXPECT_EQ(mascot.x, 96);
  EXPECT_EQ(mascot.y, 410 - 106 - 228);
  EXPECT_EQ(mascot.width, 228);
  EXPECT_TRUE(nlohmann::json::parse(driver->progress_snapshot())["windowVisible"].get<bool>());

  AtkObject* accessible = gtk_widget_get_accessible(window->mascot_widget());
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PROGRESS_BAR);
  EXPECT_STREQ(atk_object_get_name(accessible), "Update progress");
  // The text returned by ATK belongs to the caller, hence the copy and g_free. The -1 stays
  // visible if the call sets no value, and a null text becomes an empty string.
  auto value_text = [&] {
    gdouble value = -1;
    gchar* text = nullptr;
    atk_value_get_value_and_text(ATK_VALUE(accessible), &value, &text);
    std::string out = text ? text : "";
    g_free(text);
    return std::make_pair(value, out);
  };
  int notices = 0;
  // The unary plus turns the lambda into a plain function pointer, as G_CALLBACK needs. Such a
  // lambda cannot capture, so the counter travels through the user-data pointer.
  g_signal_connect(accessible, "value-changed", G_CALLBACK(+[](AtkObject*, gdouble, gchar*, gpointer n) {
                     ++*static_cast<int*>(n);
                   }),
                   &notices);
  EXPECT_EQ(value_text().second, "\u2026");

  // The track's point left of the text: dark while nothing is known, the bar once ready.
  const int tx = 96 + 104, ty = 76 + 64;
  // The sampled point is (200, 140) in the content, which is (104, 64) inside the mascot.
  cairo_surface_t* shot = render(window->window());
  EXPECT_TRUE(near(pixel_at(shot, tx, ty), TRACK_FILL)) << pixel_at(shot, tx, ty).r;
  cairo_surface_destroy(shot);

  driver->show_ready_to_install([](int) {});
  // The pixels on the X server's screen, as shown: once the window has drawn
  // the ready stage (every draw from here on does).
  int drawn = 0;
  // Connected "after", the counter runs once the widget's own drawing is done. Returning FALSE
  // lets the emission continue.
  const gulong draws = g_signal_connect_after(window->mascot_widget(), "draw",
                                              G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer n) -> gboolean {
                                                ++*static_cast<int*>(n);
                                                return FALSE;
                                              }),
                                              &drawn);
  // Waits at most 2000 * 5 ms = 10 s plus the time spent in pump(), and stops at the first draw.
  for (int i = 0; i < 2000 && drawn == 0; ++i) {
    pump();
    g_usleep(5000);
  }
  g_signal_handler_disconnect(window->mascot_widget(), draws);
  ASSERT_GT(drawn, 0);
  // Returns a new pixbuf that must be released. Using the same tx and ty as in render() relies on
  // the content starting at the window's top left corner.
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(gtk_widget_get_window(window->window()), 0, 0, 420, 410);
  ASSERT_NE(screen, nullptr);
  // Row length and bytes per pixel are the pixbuf's own choice and must be asked for: with 3
  // channels, x = 200 starts at byte 600 of its row.
  const guchar* px = gdk_pixbuf_get_pixels(screen) + ty * gdk_pixbuf_get_rowstride(screen) +
                     tx * gdk_pixbuf_get_n_channels(screen);
  EXPECT_NEAR(px[0] / 255.0, 1.0, 0.03);
  // Green differs between the top and the bottom of the bar, so at this height it is checked as a
  // range between the two ends.
  EXPECT_GE(px[1] / 255.0, BAR_BOTTOM.g - 0.03);
  EXPECT_LE(px[1] / 255.0, BAR_TOP.g + 0.03);
  g_object_unref(screen);
  shot = render(window->window());
  Pixel bar = pixel_at(shot, tx, ty);
  EXPECT_NEAR(bar.r, 1.0, 0.03);
  EXPECT_GE(bar.g, BAR_BOTTOM.g - 0.03);
  EXPECT_LE(bar.g, BAR_TOP.g + 0.03);
  cairo_surface_destroy(shot);
  EXPECT_EQ(value_text(), std::make_pair(1.0, std::string("\u2713")));
  // Both render() calls since then drew the mascot as well, so a draw that leaves the value
  // unchanged must not emit the signal.
  EXPECT_EQ(notices, 1);  // one paint since the handler was connected
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window->button())), "Install and Relaunch");

  driver->show_installing(false, [] {});
  pump();
  EXPECT_FALSE(nlohmann::json::parse(driver->progress_snapshot())["windowVisible"].get<bool>());
  // A second session after the window was hidden must bring the window back with a working button,
  // not the one left over from the ready stage.
  driver->show_download_initiated([&] { ++cancelled; });
  pump();
  EXPECT_TRUE(gtk_widget_get_visible(window->window()));
  EXPECT_TRUE(gtk_widget_is_sensitive(window->button()));
  gtk_button_clicked(GTK_BUTTON(window->button()));
  pump();
  // Both sessions' callbacks raise the same counter, so 1 also shows that the first session's
  // callback was not run again.
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(driver->stage_or_idle(), "cancelled");
  EXPECT_FALSE(gtk_widget_get_visible(window->window()));
}

// The whole road: a signed feed on a loopback HTTPS server, the library in a
// host process, the installer switching "current" and starting the new build.
class EndToEnd : public DisplayTest {
 protected:
  // Members are built in this order: the certificate and the paths below need dir and authority to
  // exist already.
  TempDir dir;
  testing::TestKey key;
  TestAuthority authority{"Updater E2E CA"};
  std::string ca_file = authority.write_certificate(dir.path());
  fs::path root = dir.path() / "install";
  fs::path marker = dir.path() / "relaunched";
  fs::path archive = dir.path() / "serve.tar.gz";
  // The server's handler reads these when a request comes in, so a test may change them after
  // SetUp, but only before run_host starts the host.
  std::string archive_body, feed_body;
  // Declared last and so destroyed first, while the bodies its handler refers to still exist.
  std::unique_ptr<TlsStub> stub;

  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(root / "1/bin");
    // The link's target is relative, so reading it back gives just the version folder's name.
    fs::create_symlink("1", root / "current");
    // The packed program is a shell script that writes the marker file, which is how the test
    // learns that the new build ran. The marker's path is absolute, so the working directory does
    // not matter.
    testing::write_tar_gz(archive, {{"bin", testing::TarEntry::directory, "", 0755},
                                    {"bin/vexlo", testing::TarEntry::file,
                                     "#!/bin/sh\necho started > '" + marker.string() + "'\n", 0755}});
    std::ifstream in(archive, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    archive_body = s.str();
    stub = std::make_unique<TlsStub>(authority.issue("DNS:localhost"), [this](const StubRequest& r, int) {
      StubReply reply;
      reply.body = r.target == "/feed.json" ? feed_body : archive_body;
      return reply;
    });
  }
  // Call this after any change to archive_body, as the length is taken here. The archive signature
  // comes from the caller, so a test can sign one body and serve another. With the flag off, a
  // fresh key signs the feed: the signature is well formed but does not match the manifest's key.
  void publish(const std::string& archive_signature, bool sign_feed_correctly = true) {
    nlohmann::ordered_json item = {{"version", "2"},
                                   {"displayVersion", "2.0 test"},
                                   {"url", stub->origin() + "/vexlo-2.tar.gz"},
                                   {"length", archive_body.size()},
                                   {"signature", archive_signature},
                                   {"notes", "Faster backtests."}};
    std::string json = nlohmann::ordered_json{{"items", {item}}}.dump();
    feed_body = sign_feed_correctly ? testing::signed_feed(key, json) : testing::signed_feed(testing::TestKey(), json);
    nlohmann::json manifest = {{"SUFeedURL", stub->origin() + "/feed.json"},
                               {"SUPublicEDKey", key.public_base64()},
                               {"VexloVersion", "1"},
                               {"VexloInstallRoot", root.string()},
                               {"VexloExecutable", "bin/vexlo"},
                               {"VexloFeedCAFile", ca_file}};
    std::ofstream(dir.path() / "manifest.json") << manifest.dump();
  }
  // Runs the host; returns its exit status and keeps its output.
  int run_host(std::string& output) {
    // The output goes to a file because this side only waits: a pipe that nobody reads could fill
    // up and block the host.
    fs::path log = dir.path() / "host.log";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VEXLO_UPDATER_MANIFEST", (dir.path() / "manifest.json").c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      execl(VEXLO_UPDATER_HOST, VEXLO_UPDATER_HOST, VEXLO_UPDATER_LIBRARY, "stable", static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit skips the exit handlers and buffered output
      // inherited from the test process.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    output = s.str();
    // Death by a signal is reported the way a shell does it, for example 128 + 11 = 139 for a
    // segmentation fault, and so cannot be taken for the exit codes 0 or 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(EndToEnd, InstallsAndRelaunchesTheSignedUpdate) {
  publish(key.sign(archive_body));
  std::string output;
  EXPECT_EQ(run_host(output), 0) << output;
  EXPECT_NE(output.find("check 1"), std::string::npos) << output;
  EXPECT_NE(output.find("clicked Install Update"), std::string::npos) << output;
  EXPECT_NE(output.find("\"stage\":\"ready\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"windowVisible\":true"), std::string::npos) << output;
  EXPECT_NE(output.find("kind 1"), std::string::npos) << output;
  EXPECT_EQ(output.find("kind 2"), std::string::npos) << output;
  // The new build is a separate process that may still be starting when the host has ended, so the
  // marker gets up to 200 * 50 ms = 10 s to appear.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::read_symlink(root / "current"), "2");
  EXPECT_TRUE(fs::exists(root / "2/bin/vexlo"));
  EXPECT_TRUE(fs::exists(root / "1/bin"));
}

TEST_F(EndToEnd, RefusesAnArchiveWithOneChangedByte) {
  std::string signature = key.sign(archive_body);
  // The signature is taken before the bit is flipped and the length stays the same, so neither the
  // feed check nor a length check can catch this, only the archive's signature.
  archive_body[archive_body.size() / 2] ^= 0x01;
  publish(signature);
  std::string output;
  EXPECT_EQ(run_host(output), 3) << output;
  EXPECT_NE(output.find("clicked Install Update"), std::string::npos) << output;
  EXPECT_EQ(output.find("\"stage\":\"preparing\""), std::string::npos) << output;
  EXPECT_EQ(fs::read_symlink(root / "current"), "1");
  EXPECT_FALSE(fs::exists(root / "2"));
}

TEST_F(EndToEnd, RefusesAFeedWithABadSignature) {
  // The archive's signature is right here, so the refusal can only come from the feed's.
  publish(key.sign(archive_body), false);
  std::string output;
  EXPECT_EQ(run_host(output), 3) << output;
  EXPECT_EQ(output.find("clicked Install Update"), std::string::npos) << output;
  EXPECT_EQ(stub->requests().size(), 1u);  // the archive was never asked for
  EXPECT_EQ(fs::read_symlink(root / "current"), "1");
  EXPECT_FALSE(fs::exists(root / "2"));
}

}  // namespace
}  // namespace vexlo::updater
