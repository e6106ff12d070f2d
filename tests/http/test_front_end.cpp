// The front-end fall-back serve_spa and the static mount, over a copy of the
// repository's web/ fixture with links that lead out of it.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "http/front_end.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;

// Checks what the front end hands out and what it refuses. A fixture copies web/ into a temporary
// folder with links leading inside and outside it, a server runs over that copy, and a table of
// targets goes through one client, its answers compared with files read straight from disk. Two
// further tests check the token rule on unknown API paths and call resolve_inside and media_type
// directly, without a server.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// web/ copied into a temporary folder, beside a secret it must never serve.
struct WebFixture {
  // Must stay the first member: web and secret are initialised from dir.path(), and members are
  // initialised in declaration order.
  TempDir dir;
  fs::path web = dir.path() / "web";
  fs::path secret = dir.path() / "secret.txt";
  WebFixture() {
    fs::copy(fs::path(VEXLO_WEB_DIR), web, fs::copy_options::recursive);
    std::ofstream(secret) << "top secret";
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "file.txt") << "outside";
    fs::create_symlink(secret, web / "leak.txt");
    fs::create_directory_symlink(dir.path() / "outside", web / "static" / "outside");
    fs::create_symlink(web / "index.html", web / "home.html");  // a link that stays inside
  }
};

TEST(ServeSpa, FilesTheFallBackAndTheWayOut) {
  // Declared before the harness so that it is destroyed after it: the folder outlives the server
  // that reads from it.
  WebFixture fixture;
  AppHarness harness({.web_dir = fixture.web});
  auto client = harness.client();
  const std::string index = read_file(fixture.web / "index.html");
  const std::string pane = read_file(fixture.web / "static" / "research-pane.html");
  const struct {
    std::string target;
    int status;
    std::string body;  // "" with a 404: the detail below
    std::string detail;
  } cases[] = {
      {"/", 200, index, ""},
      {"/some/client/route", 200, index, ""},
      {"/index.html", 200, index, ""},
      {"/home.html", 200, index, ""},
      {"/static/research-pane.html", 200, pane, ""},
      {"/static/research-pane.html?v=3", 200, pane, ""},
      {"/static/missing.js", 404, "", "Not Found"},
      {"/../secret.txt", 404, "", "File not found"},
      {"/static/../../secret.txt", 404, "", "Not Found"},  // the static mount answers it
      {"/..%2Fsecret.txt", 200, index, ""},  // "%2F" names no separator: no such file
      {"/leak.txt", 404, "", "File not found"},
      {"/static/outside/file.txt", 404, "", "Not Found"},
      {"//etc/passwd", 404, "", "File not found"},
  };
  for (const auto& c : cases) {
    const ClientResponse response = client->get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target << ": " << response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.target;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(response.detail(), c.detail) << c.target;
    }
    // Both searches run on the 200 answers too, so index.html and research-pane.html must not
    // contain these words themselves.
    EXPECT_EQ(response.body.find("top secret"), std::string::npos) << c.target;
    EXPECT_EQ(response.body.find("outside"), std::string::npos) << c.target;
  }
  EXPECT_EQ(client->get("/").header("content-type"), "text/html; charset=utf-8");
}

TEST(ServeSpa, UnknownApiPathsNeedATokenThenGetTheFrontEnd) {
  AppHarness harness;
  auto client = harness.client();
  // The token check comes before the fall-back: without a token an unknown "/api/" path gives 401,
  // not the index page.
  EXPECT_EQ(client->get("/api/no/such/route").status, 401);
  const ClientResponse response = client->get("/api/no/such/route", bearer(std::string(MEMBER_TOKEN)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, read_file(fs::path(VEXLO_WEB_DIR) / "index.html"));
}

TEST(ServeSpa, ResolveInsideComparesWholeComponents) {
  WebFixture fixture;
  // "web2" begins with "web", so comparing the paths as plain strings would take web2/x.html for a
  // file inside web.
  fs::create_directories(fixture.dir.path() / "web2");
  std::ofstream(fixture.dir.path() / "web2" / "x.html") << "sibling";
  EXPECT_FALSE(resolve_inside(fixture.web, "../web2/x.html"));
  // ".." alone is no reason to refuse: this path resolves to web/index.html, which is still
  // inside.
  EXPECT_TRUE(resolve_inside(fixture.web, "static/../index.html"));
  // Joining an absolute path with fs::path's "/" operator drops the left side, so the result would
  // be /etc/passwd itself.
  EXPECT_FALSE(resolve_inside(fixture.web, "/etc/passwd"));
  EXPECT_EQ(media_type("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("a/b.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace vexlo::http::testing
