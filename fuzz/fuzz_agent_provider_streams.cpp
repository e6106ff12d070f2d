// Arbitrary bytes as the standard output of an agent program, taken by the
// provider sessions' own reader: the line framing, the JSON decoding, the
// envelope check and each dialect's handling (the newline-delimited JSON-RPC
// of the transport and the app-server client, the stream-json of the other
// client). No program runs: a session whose program would be asked something
// fails there, as it does when its program is gone.
//
// The first byte picks the dialect (bits 0-1: the transport's own twice as
// often, its sessions being the cheapest to make) and whether a turn is open
// (bit 2), with the session's tools admitted; the second sets the chunk size
// of the reads. Whatever arrives, the reader takes or refuses it with the
// system's errors, and the session's records stay readable.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/providers/claude_session.h"
#include "agent/providers/codex_plan.h"
#include "agent/providers/discovery.h"
#include "common/sha256.h"
#include "scratch.h"

namespace {

using vexlo::Json;
namespace agent = vexlo::agent;
namespace fs = std::filesystem;

constexpr const char* ORIGIN = "http://127.0.0.1:8765";
constexpr const char* CAPABILITY = "cap-fuzz-SECRET";
constexpr const char* THREAD = "thread-1";
constexpr const char* TURN = "turn-1";

fs::path folder;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void write_bundle(const fs::path& bundle) {
  fs::create_directories(bundle);
  const std::map<std::string, std::string> members = {
      {agent::BUNDLE_TOOLS, "[]"}, {agent::BUNDLE_CLIENT, "// client\n"}, {agent::BUNDLE_HELPER, "helper"}};
  Json files = Json::object();
  for (const auto& [name, text] : members) {
    std::ofstream(bundle / name, std::ios::binary) << text;
    files[name] = Json{{"bytes", text.size()}, {"sha256", vexlo::sha256_hex(text)}};
  }
  std::ofstream(bundle / "manifest.json")
      << vexlo::write_json(Json{{"kind", agent::BUNDLE_KIND}, {"files", files}, {"tools", 31}});
}

// Each dialect with its turn opened as a started session opens it.
template <class Adapter>
class Opened : public Adapter {
 public:
  using Adapter::Adapter;
  void open() {
    this->set_thread(THREAD);
    this->open_turn(TURN);
    if constexpr (std::is_base_of_v<agent::CodexPersonalAdapter, Adapter>) this->admission_ = Json::object();
  }
};

agent::CodexSessionOptions session_options() {
  agent::CodexSessionOptions o;
  o.root = folder / "agent-processes";
  o.bundle = folder / "bundle";
  o.url = ORIGIN;
  o.sid = "session-1";
  o.capability = CAPABILITY;
  o.prompt = "Review the chart";
  const fs::path client = folder / "bin" / "client";
  o.executables = std::make_pair(client, client);
  o.frozen_mcp_executable = folder / "bin" / "vexlo";
  o.pins = agent::Pins{std::string(64, '0'), std::string(64, '0'), std::string(64, '0')};
  return o;
}

std::unique_ptr<agent::CodexReviewAdapter> make(int dialect, bool in_turn) {
  if (dialect == 0) {
    const agent::CodexSessionOptions o = session_options();
    auto session = std::make_unique<Opened<agent::CodexReviewAdapter>>(
        agent::AdapterOptions{o.root, o.bundle, o.url, o.sid, o.capability});
    if (in_turn) session->open();
    return session;
  }
  if (dialect == 1) {
    auto session = std::make_unique<Opened<agent::CodexPersonalAdapter>>(session_options());
    if (in_turn) session->open();
    return session;
  }
  auto session =
      std::make_unique<Opened<agent::ClaudePersonalAdapter>>(session_options(), folder / "bin" / "client");
  if (in_turn) session->open();
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = vexlo::fuzz::scratch_folder("providers");
  // The client's home is resolved once per process, here: nothing of the user's.
  fs::create_directories(folder / "home");
  ::setenv("HOME", (folder / "home").c_str(), 1);
  agent::set_chatgpt_base_url("https://backend.test/api");
  write_bundle(folder / "bundle");
  fs::create_directories(folder / "agent-processes");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr int DIALECTS[] = {0, 0, 1, 2};
  const int dialect = DIALECTS[data[0] & 3];
  const bool in_turn = (data[0] & 4) != 0;
  const std::size_t chunk = data[1] == 0 ? agent::READ_CHUNK : data[1];
  std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

  fs::path scratch;
  {
    std::unique_ptr<agent::CodexReviewAdapter> session = make(dialect, in_turn);
    scratch = session->scratch();
    while (!output.empty()) {
      const std::string_view piece = output.substr(0, chunk);
      output.remove_prefix(piece.size());
      if (!session->take_output(piece)) break;
    }
    // A failed reading closes the session on a thread of its own; this close
    // waits for that one, so that the records below are final.
    session->close("fuzz input ended");
    const Json record = session->snapshot();
    check(record.is_object());
    // The oldest events may have been dropped; the rest are in order.
    const long long oldest = std::max(0LL, session->sequence() - static_cast<long long>(agent::EVENT_LIMIT));
    const Json events = session->after(oldest);
    long long previous = oldest;
    for (const Json& event : events) {
      const long long sequence = event["sequence"].get<long long>();
      check(sequence == previous + 1);
      previous = sequence;
    }
    check(previous == session->sequence());
    // The capability never leaves in the session's records.
    check(vexlo::write_json(record).find(CAPABILITY) == std::string::npos);
    check(vexlo::write_json(events).find(CAPABILITY) == std::string::npos);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
