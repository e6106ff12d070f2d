#pragma once
// Headless Chromium as the tests drive it, and a page of another loopback
// origin for it to visit. The browser runs in a process group of its own with
// a fresh profile and home inside the test's temporary folder and a short
// temporary folder of its own; it and every helper process it started are
// ended by that group before the call returns, and that folder goes with them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../http/headless_server.h"
#include "../temp_folder.h"
#include "desktop/launcher.h"

namespace vexlo::desktop::testing {

inline bool chromium_installed() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The DOM of `url` once its scripts ran (within `virtual_ms` of the page's
// virtual time), written by a browser whose profile, home and output stay in
// `folder`; `flags` go before the address.
inline std::string chromium_dom(const std::filesystem::path& folder, const std::string& name, const std::string& url,
                                const std::vector<std::string>& flags = {}, int virtual_ms = 5000) {
  namespace fs = std::filesystem;
  const fs::path home = folder / (name + "-home");
  fs::create_directories(home);
  // At start Chromium binds its singleton socket at
  // $TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket and aborts before
  // loading anything when that passes sun_path's bound.
  const vexlo::testing::TempFolder scratch = vexlo::testing::short_temp_folder("vexlo-chromium");
  std::vector<std::string> arguments{"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + (folder / (name + "-browser")).string()};
  // Its sandbox refuses to start as root, and only there is it left out.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  arguments.insert(arguments.end(), {"--virtual-time-budget=" + std::to_string(virtual_ms), "--dump-dom", url});
  const fs::path dom = folder / (name + ".dom");
  const int out = ::open(dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = http::testing::spawn(arguments,
                                         http::testing::child_environment({{"HOME", home.string()},
                                                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                                           {"XDG_CACHE_HOME", (home / ".cache").string()},
                                                                           {"XDG_DATA_HOME", (home / ".local").string()},
                                                                           {"TMPDIR", scratch.path().string()}}),
                                         quiet, out, quiet, {}, http::testing::ProcessGroup::Own);
  ::close(out);
  ::close(quiet);
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Its helpers may outlive it; the group takes them all.
  ::kill(-pid, SIGKILL);
  if (!ended) ::waitpid(pid, nullptr, 0);
  return http::testing::read_text(dom);
}

// A page of another loopback origin, served from a thread of the test on its
// own reserved socket until the object goes.
class ForeignPage {
 public:
  explicit ForeignPage(std::string page) : socket_(reserve_port(0, false)), page_(std::move(page)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{socket_.fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept(socket_.fd, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(client, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  ~ForeignPage() {
    stop_ = true;
    thread_.join();
    ::close(socket_.fd);
  }
  ForeignPage(const ForeignPage&) = delete;
  ForeignPage& operator=(const ForeignPage&) = delete;
  int port() const { return socket_.port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port) + "/"; }

 private:
  Reservation socket_;
  std::string page_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vexlo::desktop::testing
