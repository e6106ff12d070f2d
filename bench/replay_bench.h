#pragma once
// What the replay push benchmarks share: a session whose store already holds
// many committed bars, written as that many durable pushes leave it without
// paying for them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/canonical.h"
#include "common/json.h"
#include "replay/replay_store.h"
#include "replay/visual_replay.h"

namespace vexlo::bench {

// Creates `session_id` in the store at `root` over `script` and replaces its
// stored revision and checkpoint with the empty session's checkpoint, its rows
// the first `bars` of `candles` and its sequence and last event filled in.
inline void seed_committed_session(const std::filesystem::path& root, const std::string& session_id,
                                   const std::string& operation_id, const std::string& script,
                                   std::int64_t timeframe_ms, const std::vector<Json>& candles, std::int64_t bars) {
  replay::OxleReplayStore store(root);
  store.create(session_id, operation_id,
               Json{{"code", script}, {"timeframe_ms", timeframe_ms}, {"optimization", "common-indicator-append-1"}});
  replay::OxleVisualReplay session(script, timeframe_ms, {.optimization = "common-indicator-append-1"});
  Json checkpoint = session.checkpoint();
  Json& payload = checkpoint["payload"];
  payload["rows"] = Json::array();
  for (std::int64_t i = 0; i < bars; ++i) payload["rows"].push_back(candles[static_cast<std::size_t>(i)]);
  payload["sequence"] = bars - 1;
  payload["lastEvent"] = Json{{"kind", "candle"}, {"sequence", bars - 1}, {"candle", payload["rows"].back()}};
  payload["lastEventHash"] = digest(payload["lastEvent"]);
  checkpoint["sha256"] = digest(payload);
  Json doc = Json::object();
  doc["source"] = session.code();
  doc["inputs"] = session.inputs();
  doc["checkpoint"] = checkpoint;
  const std::string text = replay::_json(doc);
  SQLite::Database db((root / "replay.sqlite3").string(), SQLite::OPEN_READWRITE);
  for (const char* sql : {"UPDATE sessions SET document = ?, sha = ?", "UPDATE checkpoints SET document = ?, sha = ?"}) {
    SQLite::Statement q(db, sql);
    q.bind(1, text);
    q.bind(2, replay::_sha(text));
    q.exec();
  }
}

}  // namespace vexlo::bench
