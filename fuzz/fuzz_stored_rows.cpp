// Arbitrary bytes as a stored row read back: a visual replay session's
// document, an order-event session's document (plain or order script), or an
// alert's stored state or definition, each beside a digest that matches, as if
// the row were damaged by another writer, not by the disk.
//
// The first byte picks the reader (its low two bits) and whether the digests
// inside the document are sealed too (bit 2 clear): the checkpoint's own
// digest and the engine identities are recomputed, so that the input reaches
// the restore behind them. Replay readers may refuse only with OxleErrors (the
// recovery refusals among them), the alert store only with its refusals
// (InvalidInputError) or SQLite's. Anything else, a crash or undefined
// behaviour is a fault.
//
// With VEXLO_FUZZ_WRITE_SEEDS=<folder> the target writes genuine rows of each
// reader there and exits: the seeds of fuzz/corpus/fuzz_stored_rows.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "replay/order_event_store.h"
#include "replay/order_script/order_script.h"
#include "replay/order_sim/order_events.h"
#include "replay/order_sim/order_validators.h"
#include "replay/replay_store.h"
#include "replay/visual_replay.h"
#include "research/alerts/store.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
namespace replay = vexlo::replay;
namespace order_sim = vexlo::replay::order_sim;

constexpr std::string_view OWNER = "fuzz-owner";
constexpr std::string_view ALERT_ID = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view ALERT_OPERATION = "00000000-0000-4000-8000-000000000101";
// Far above what a restore of one 4 KiB document needs, far below a stall.
constexpr int CONTROL_CALLS = 100000;

enum Reader : std::uint8_t { VISUAL = 0, ORDER_EVENTS = 1, ALERT_STATE = 2, ALERT_DEFINITION = 3 };

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::string VISUAL_SCRIPT =
    "script(name='v', kind=indicator, version=2)\n"
    "param k = float(1.0)\n"
    "bar:\n"
    "shown = sma(close, 2) * k\n"
    "draw(type=line, series=shown)\n";

Json order_config() {
  return order_sim::parse_order_json(R"({"profile":"oxle-order-events-1","positionMode":"hedged-legs",
    "instrument":{"exchange":"x","symbol":"BTC/USDT","market":"spot","baseUnit":"BTC","quoteUnit":"USDT","pointValue":"1"},
    "quantityStep":"1","minimumQuantity":"1","initialCapital":"100000","commissionPct":"0","maintenanceMarginPct":"0"})");
}

Json order_strategy() {
  Json s = Json::object();
  s["code"] = "script(name='S', kind=strategy, version=2)\nbar:\ntrade(when=close > 100, enter=long)\n";
  s["timeframeMs"] = 60000;
  s["ruleBindings"] = order_sim::parse_order_json(R"({"0":{"id":"a","quantity":"1"}})");
  return s;
}

Json candle(std::int64_t index, double close) {
  return Json{{"time", std::int64_t{1'700'000'040'000} + index * 60000},
              {"open", close},
              {"high", close + 1},
              {"low", close - 1},
              {"close", close},
              {"volume", 5},
              {"final", true}};
}

// The fuzz build writes no engine manifest or source listings beside its
// libraries: the process adopts a development identity over a listing of its
// own, as a worker child adopts its parent's.
bool adopt_identity() {
  const fs::path root = vexlo::fuzz::scratch_folder("stored-rows");
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "oxle.sources") << "fuzz\n";
  vexlo::oxle::adopt_engine_identity(vexlo::oxle::development_engine_identity(root));
  return true;
}

// The genuine documents, and what sealing takes from them.
struct Genuine {
  bool adopted = adopt_identity();
  std::string visual;
  std::string order_events;
  std::string order_script;
  Json order_engine_sha;
  Json script_identity;
  Json visual_engine_sha = vexlo::oxle::engine_identity()["engineSha256"];

  Genuine() {
    replay::OxleVisualReplay session(VISUAL_SCRIPT, 60000);
    session.push(candle(0, 100), 0);
    session.push(candle(1, 102), 1);
    visual = replay::_json(Json{{"source", VISUAL_SCRIPT}, {"inputs", Json::object()},
                                {"checkpoint", session.checkpoint()}});

    order_sim::OxleOrderEvents events(order_config());
    const auto push = [&events](std::string_view text) {
      Json e = order_sim::parse_order_json(text);
      events.push(e, events.sequence() + 1);
    };
    push(R"({"kind":"submit","id":"e","action":"entry","side":"long","quantity":"2","revision":1,"orderType":"market","time":0})");
    push(R"({"kind":"observation","id":"o","price":"100","time":1})");
    push(R"({"kind":"execution","id":"x","orderId":"e","quantity":"2","price":"100","revision":1,"time":2})");
    const Json events_checkpoint = events.checkpoint();
    order_engine_sha = events_checkpoint["payload"]["engineSha256"];
    order_events = replay::_json(Json{{"adapter", replay::ADAPTER_ORDER_EVENTS}, {"checkpoint", events_checkpoint}});

    replay::order_script::OxleOrderScript script(order_config(), order_strategy());
    Json bar{{"kind", "bar"}, {"time", std::int64_t{1'700'000'040'000} + 60000}, {"candle", candle(0, 101)}};
    bar["candle"].erase("final");
    try {
      script.push(bar, 0);
    } catch (const vexlo::oxle::OxleError&) {
    }
    const Json script_checkpoint = script.checkpoint();
    script_identity = script_checkpoint["payload"]["identity"];
    order_script = replay::_json(Json{{"adapter", replay::ADAPTER_ORDER_SCRIPT}, {"checkpoint", script_checkpoint}});
  }
};

Json* object_member(Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || !it->is_object() ? nullptr : &*it;
}

// The document with the digests and identities a restore checks first made
// to match; the text unchanged when it is no such document.
std::string sealed(std::string_view text, Reader reader, const Genuine& genuine) {
  Json doc;
  try {
    doc = vexlo::parse_json(text);
  } catch (const std::exception&) {
    return std::string(text);
  }
  Json* checkpoint = object_member(doc, "checkpoint");
  Json* payload = checkpoint ? object_member(*checkpoint, "payload") : nullptr;
  if (payload == nullptr) return std::string(text);
  Json& p = *payload;
  try {
    if (reader == VISUAL) {
      const Json* source = doc.contains("source") && doc["source"].is_string() ? &doc["source"] : nullptr;
      if (source) p["sourceSha256"] = vexlo::sha256_hex(source->get<std::string>());
      const Json inputs = doc.contains("inputs") && !doc["inputs"].is_null() ? doc["inputs"] : Json::object();
      p["inputsSha256"] = vexlo::digest(inputs);
      p["engineSha256"] = genuine.visual_engine_sha;
      if (p.contains("libraries")) p["librariesSha256"] = vexlo::digest(p["libraries"]);
      if (p.contains("streamCandles")) p["contextsSha256"] = vexlo::digest(p["streamCandles"]);
      if (p.contains("lastEvent") && p["lastEvent"].is_object()) p["lastEventHash"] = vexlo::digest(p["lastEvent"]);
      (*checkpoint)["sha256"] = vexlo::digest(p);
    } else {
      if (p.contains("engineSha256")) p["engineSha256"] = genuine.order_engine_sha;
      if (p.contains("identity")) p["identity"] = genuine.script_identity;
      (*checkpoint)["sha256"] = order_sim::_digest(p);
    }
    return replay::_json(doc);
  } catch (const vexlo::Error&) {
    // Not finite or too large to be written: stored as it came.
    return std::string(text);
  }
}

replay::ReplayControl bounded_control() {
  auto calls = std::make_shared<int>(0);
  return [calls](const auto&, const auto&, const auto&) {
    if (++*calls > CONTROL_CALLS) throw vexlo::oxle::OxleError("fuzz: restore budget spent");
  };
}

void replay_row(Reader reader, const std::string& document) {
  replay::StoredRow row;
  row.document = document;
  row.sha = replay::_sha(document);
  try {
    if (reader == VISUAL) {
      replay::OxleReplayStore::decode_visual(row, bounded_control());
    } else {
      replay::OxleOrderEventsStore::decode_order_events(row, bounded_control());
    }
  } catch (const vexlo::oxle::OxleError&) {
  }
}

// An alert store with one alert, whose stored rows each input replaces.
struct Alerts {
  fs::path folder = vexlo::fuzz::scratch_root() / "alerts";
  std::unique_ptr<vexlo::research::AlertStore> store;
  std::string state;
  std::string state_sha;
  std::string definition;
  std::string definition_sha;

  Alerts() {
    store = std::make_unique<vexlo::research::AlertStore>(folder, [] { return std::int64_t{1'700'000'000'000}; });
    Json strategy{{"code",
                   "script(name='Alert Test', version=2, overlay=true)\nparam level = float(100, min=0)\nbar:\n"
                   "alert up = close > level\n"},
                  {"inputs", Json::object()},
                  {"libraries", Json::object()},
                  {"streamContextRefs", Json::object()}};
    Json raw{{"name", "Breakout"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
             {"strategy", strategy},  {"condition", "up"}};
    store->create(std::string(OWNER), std::string(ALERT_ID), std::string(ALERT_OPERATION), raw, true);
    SQLite::Database db(store->database().string(), SQLite::OPEN_READONLY);
    SQLite::Statement a(db, "SELECT document, sha FROM alerts WHERE id = ?");
    a.bind(1, std::string(ALERT_ID));
    check(a.executeStep());
    state = a.getColumn(0).getString();
    state_sha = a.getColumn(1).getString();
    SQLite::Statement r(db, "SELECT document, sha FROM alert_revisions WHERE alert = ? AND revision = 1");
    r.bind(1, std::string(ALERT_ID));
    check(r.executeStep());
    definition = r.getColumn(0).getString();
    definition_sha = r.getColumn(1).getString();
  }

  void put(SQLite::Database& db, bool is_state, const std::string& text, const std::string& sha) {
    SQLite::Statement q(db, is_state ? "UPDATE alerts SET document = ?, sha = ? WHERE id = ?"
                                     : "UPDATE alert_revisions SET document = ?, sha = ? WHERE alert = ? AND revision = 1");
    q.bind(1, text);
    q.bind(2, sha);
    q.bind(3, std::string(ALERT_ID));
    check(q.exec() == 1);
  }

  // The readers of the alert's views over the row as it is stored.
  void read_back(bool is_state, const std::string& text) {
    std::string sha = "0";
    try {
      sha = vexlo::digest(vexlo::parse_json(text));
    } catch (const std::exception&) {
    }
    {
      SQLite::Database db(store->database().string(), SQLite::OPEN_READWRITE);
      put(db, is_state, text, sha);
    }
    const Json owner(OWNER);
    const Json id(ALERT_ID);
    for (int view = 0; view < 4; ++view) {
      try {
        switch (view) {
          case 0: store->read(owner, id); break;
          case 1: store->read(owner, id, 1); break;
          case 2: store->listing(owner); break;
          default: store->events(owner, id); break;
        }
      } catch (const vexlo::InvalidInputError&) {
      } catch (const SQLite::Exception&) {
      }
    }
    SQLite::Database db(store->database().string(), SQLite::OPEN_READWRITE);
    put(db, is_state, is_state ? state : definition, is_state ? state_sha : definition_sha);
  }
};

Genuine& genuine() {
  static Genuine* g = new Genuine();
  return *g;
}

Alerts& alerts() {
  genuine();  // the engine identity the store's definitions freeze
  static Alerts* a = new Alerts();
  return *a;
}

void write_seeds(const fs::path& folder) {
  fs::create_directories(folder);
  const auto write = [&folder](const char* name, std::uint8_t selector, const std::string& text) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(selector));
    out << text;
  };
  const Genuine& g = genuine();
  write("visual", VISUAL, g.visual);
  write("order_events", ORDER_EVENTS, g.order_events);
  write("order_script", ORDER_EVENTS, g.order_script);
  write("alert_state", ALERT_STATE, alerts().state);
  write("alert_definition", ALERT_DEFINITION, alerts().definition);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("VEXLO_FUZZ_WRITE_SEEDS")) {
    write_seeds(seeds);
    std::exit(0);
  }
  genuine();
  alerts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto reader = static_cast<Reader>(data[0] & 3);
  const bool seal = (data[0] & 4) == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (reader == VISUAL || reader == ORDER_EVENTS) {
    replay_row(reader, seal ? sealed(text, reader, genuine()) : std::string(text));
  } else {
    alerts().read_back(reader == ALERT_STATE, std::string(text));
  }
  return 0;
}
