#pragma once
// The visual replay engine: a script's chart output (series, signals, alert
// conditions) replayed bar by bar as a client delivers bars or new frozen data
// contexts, each event under a client sequence number; and the execution
// contract that tells a client under which semantics such a result was made.
//
//   OxleVisualReplay session(code, 60000);
//   Json result = session.push(candle, 0);
//   Json saved = session.checkpoint();
//   OxleVisualReplay again = OxleVisualReplay::restore(saved, code);
//
// A failed call (invalid input, a script error, a control that raises) leaves
// the session as it was: the new state is assigned only once the result exists.
// Results and checkpoints are plain JSON; every digest is `digest` (canonical
// ASCII JSON), the source digest the plain SHA-256 of the source bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "replay/replay_session.h"

namespace vexlo::replay {

inline constexpr std::string_view VISUAL_PROFILE = "oxle-visual-prefix-1";
inline constexpr std::int64_t MAX_REPLAY_BARS = 100000;
inline constexpr std::int64_t MIN_REPLAY_TIMEFRAME_MS = 60000;
inline constexpr std::size_t MAX_REPLAY_CONTEXTS = 16;
inline constexpr std::size_t MAX_REPLAY_CONTEXT_ROWS = 500000;
inline constexpr std::size_t MAX_CONTEXT_KEY_CHARS = 128;
inline constexpr std::string_view MODE_BAR_CLOSE = "bar_close";
inline constexpr std::string_view MODE_LIVE_PREVIEW = "live_preview";
inline constexpr std::string_view OPTIMIZATION_RECONSTRUCT = "reconstruct";
inline constexpr std::string_view OPTIMIZATION_SCALAR = "scalar-append-1";
inline constexpr std::string_view OPTIMIZATION_INDICATOR = "common-indicator-append-1";

// The contract of a visual replay for a language version (a text or a number,
// compared as text; null when unknown). A new record on every call.
Json execution_contract(const Json& language_version = nullptr);

struct VisualReplayOptions {
  Json inputs = nullptr;           // input overrides; null: none
  std::string mode = std::string(MODE_LIVE_PREVIEW);
  Json max_bars = MAX_REPLAY_BARS;
  Json stream_contexts = nullptr;  // stream name -> context envelope
  Json libraries = nullptr;        // pinned library registry
  std::string optimization = std::string(OPTIMIZATION_RECONSTRUCT);
};

struct VisualRestoreOptions {
  Json inputs = nullptr;
  Json libraries = nullptr;        // when given, must equal the stored registry
  Json stream_contexts = nullptr;  // when given, must equal the stored contexts once admitted
  ReplayControl control{};
};

class OxleVisualReplay final : public ReplaySession {
 public:
  // OxleError for every refused parameter, and the parser's and input checks'
  // own errors.
  OxleVisualReplay(std::string code, const Json& timeframe_ms, const VisualReplayOptions& options = {});
  ~OxleVisualReplay() override;
  OxleVisualReplay(OxleVisualReplay&&) noexcept;
  OxleVisualReplay& operator=(OxleVisualReplay&&) noexcept;

  // One bar; the new result, or the last one for an exact retry (the
  // session's own, valid until its next event).
  const Json& push(const Json& candle, const Json& sequence, const ReplayControl& control = {});
  // A complete new set of context envelopes; the new result, or the last one
  // for an exact retry.
  Json update_contexts(const Json& contexts, const Json& sequence, const ReplayControl& control = {});
  // {payload, sha256}; the session is unchanged.
  Json checkpoint() const override;
  // Verifies `checkpoint` against the source and inputs the owner kept and
  // returns an equivalent session with its last result recomputed.
  static OxleVisualReplay restore(const Json& checkpoint, std::string code, const VisualRestoreOptions& options = {});

  const std::string& code() const noexcept;
  const Json& inputs() const noexcept;
  const std::string& mode() const noexcept;
  std::int64_t sequence() const noexcept override;
  const Json& last_result() const noexcept;  // null before the first event
  std::string optimization() const override;
  // The append cache's diagnostics for "common-indicator-append-1", else nothing.
  std::optional<Json> append_diagnostics() const override;

 private:
  struct State;
  explicit OxleVisualReplay(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vexlo::replay
