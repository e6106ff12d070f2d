/*
 * Holds the window's rules for addresses and file filters, and the state machines that gate
 * closing, reloading and recovery from a lost renderer. A close or reload first asks the page to
 * save under a fresh token, and goes ahead only when that token is acknowledged with true. After
 * the renderer is lost the page cannot answer, so RendererRecoveryController asks for a choice and
 * may bypass the gate. Tokens and generation numbers make late answers harmless; the state has no
 * lock, so calls must not overlap across threads.
 */
#include "desktop/shell_policy.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "desktop/url_parts.h"

namespace vexlo::desktop {

std::string trusted_origin(std::string_view url) {
  const std::optional<UrlParts> parts = split_url(url);
  if (!parts || parts->scheme != "http" || !parts->has_authority || parts->host != "127.0.0.1" || parts->userinfo ||
      !parts->port || *parts->port == 0) {
    throw WebKitProfileError(std::string(LOOPBACK_ORIGIN_MESSAGE));
  }
  return "http://127.0.0.1:" + std::to_string(*parts->port);
}

// User info is refused first, even on the window's own origin. Another http or https address
// leaves for an external program only after a user action; the rest is denied.
std::string navigation_policy(std::string_view url, std::string_view origin, bool user_activated) {
  const std::optional<UrlParts> parts = split_url(url);
  if (!parts || parts->userinfo) return "deny";
  if (parts->has_authority && parts->scheme + "://" + parts->authority == origin) return "allow";
  if (user_activated && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty()) {
    return "external";
  }
  return "deny";
}

// Collects lowercase extensions, sorted and without duplicates: "Images (*.PNG *.jpg)" gives "jpg"
// and "png". An extension ends at the first character that is not a letter or digit, so "*.tar.gz"
// gives "tar", and "*.*" alone yields none and throws.
std::vector<std::string> file_extensions(const std::vector<std::string>& filters) {
  std::set<std::string> found;
  for (const std::string& filter : filters) {
    bool any = false;
    for (std::size_t at = filter.find("*."); at != std::string::npos; at = filter.find("*.", at + 1)) {
      std::size_t end = at + 2;
      std::string extension;
      while (end < filter.size() && std::isalnum(static_cast<unsigned char>(filter[end]))) {
        extension += static_cast<char>(std::tolower(static_cast<unsigned char>(filter[end])));
        ++end;
      }
      if (extension.empty()) continue;
      found.insert(std::move(extension));
      any = true;
    }
    if (!any) throw InvalidInputError(std::string(UNSUPPORTED_FILTER_MESSAGE));
  }
  return {found.begin(), found.end()};
}

std::string random_uuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeFailure("No random source for a transition token");
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0F];
  }
  return out;
}

// ---- Save gate ----

SaveTransitionController::SaveTransitionController(SaveGateOperations operations) : ops_(std::move(operations)) {
  if (!ops_.new_token) ops_.new_token = random_uuid;
}

std::optional<std::string> SaveTransitionController::request(std::string_view kind) {
  if (kind != "close" && kind != "reload") throw InvalidInputError(std::string(UNKNOWN_TRANSITION_MESSAGE));
  if (pending_ || allowed_ || closed_) return std::nullopt;
  const std::string token = ops_.new_token();
  // Set before send(), so an acknowledgement that arrives during that call already matches.
  pending_ = Pending{token, std::string(kind)};
  try {
    ops_.send(token);
    // The time-out stays scheduled after the transition ends; its token is
    // stale by then and it does nothing.
    ops_.schedule(SAVE_TIMEOUT_SECONDS, [this, token] { fail(token, SAVE_TIMEOUT_NOTICE); });
  } catch (...) {
    fail(token, SAVE_UNCONFIRMED_NOTICE);
  }
  return token;
}

// Comparing tokens keeps an answer or time-out of an earlier request from settling a later one.
bool SaveTransitionController::stale(std::string_view token) const {
  return !pending_ || pending_->token != token || closed_;
}

bool SaveTransitionController::fail(std::string_view token, std::string_view message) {
  if (stale(token)) return false;
  // Cleared before notify(), so a new request made from there is not turned away.
  pending_.reset();
  ops_.notify(std::string(message));
  return true;
}

bool SaveTransitionController::acknowledge(std::string_view token, const Json& saved) {
  if (stale(token)) return false;
  const std::string kind = pending_->kind;
  pending_.reset();
  if (!(saved.is_boolean() && saved.get<bool>())) {
    ops_.notify(std::string(SAVE_NOT_ACKNOWLEDGED_NOTICE));
  } else if (kind == "reload") {
    ops_.reload();  // not allowed: a later close is gated again
  } else {
    // Set before close(), so a request made while closing gets no new save gate.
    allowed_ = true;
    ops_.close();
  }
  return true;
}

void SaveTransitionController::did_close() {
  if (closed_) return;
  closed_ = true;
  pending_.reset();
  ops_.shutdown();
}

// Drops the waiting save without a notice; its later answer or time-out is then stale.
void SaveTransitionController::renderer_lost() { pending_.reset(); }

// ---- Renderer recovery ----

RendererRecoveryController::RendererRecoveryController(SaveTransitionController& transitions,
                                                       RecoveryOperations operations)
    : transitions_(transitions), ops_(std::move(operations)) {}

void RendererRecoveryController::terminated() {
  if (transitions_.closed() || transitions_.allowed()) return;  // the window is going away
  // Must come before request(), which does nothing unless the renderer has failed.
  failed_ = true;
  transitions_.renderer_lost();
  request("reload");
}

void RendererRecoveryController::restored() {
  failed_ = false;
  pending_ = false;
  // Makes a choice that is still queued or open stale, so its answer can no longer reload or close
  // the window.
  ++generation_;
}

// False means the renderer has not failed and no recovery applies; true means recovery covers the
// request, even when no new choice is scheduled.
bool RendererRecoveryController::request(std::string_view kind) {
  if (kind != "close" && kind != "reload") throw InvalidInputError(std::string(UNKNOWN_TRANSITION_MESSAGE));
  if (!failed_) return false;
  if (pending_ || transitions_.closed() || transitions_.allowed()) return true;
  pending_ = true;
  const std::uint64_t generation = ++generation_;
  ops_.schedule([this, generation, kind = std::string(kind)] { run_choice(generation, kind); });
  return true;
}

bool RendererRecoveryController::choice_stale(std::uint64_t generation) const {
  return generation != generation_ || transitions_.closed() || !failed_;
}

void RendererRecoveryController::run_choice(std::uint64_t generation, const std::string& kind) {
  if (choice_stale(generation)) return;
  // Whatever happens below, a current choice is no longer pending afterwards.
  struct ClearPending {
    RendererRecoveryController& self;
    std::uint64_t generation;
    ~ClearPending() {
      // If choice 5 is still open when restored() moves to 6 and a new request to 7, the end of
      // choice 5 leaves the pending mark of 7 alone.
      if (generation == self.generation_) self.pending_ = false;
    }
  } clear{*this, generation};
  std::string answer;
  try {
    answer = ops_.choose(kind);
  } catch (...) {
    // Nowhere to report it on the main loop: the renderer stays failed and
    // the next request asks again.
    return;
  }
  // Checked again because the state can change while choose() runs.
  if (choice_stale(generation)) return;
  if (answer == "reload") {
    ops_.reload();  // failed stays set until a page on the origin finishes loading
  } else if (answer == "close") {
    // Opens the gate without a save, since the failed renderer cannot confirm one.
    transitions_.allow();
    ops_.close();
  }
}

void InitialPresentation::operator()() {
  if (started_) return;
  // Set before the calls, so a nested call does not present or load twice.
  started_ = true;
  present_();
  load_();
}

}  // namespace vexlo::desktop
