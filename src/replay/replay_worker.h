#pragma once
// The child end of a replay command: the worker entry "replay" opens the
// family's store under the host's state root, runs exactly one store
// operation and replies through the envelope
//   {"ok": true, "value": {...}}  or  {"ok": false, "error": {"kind", "message"}}
// with kind "conflict", "recovery" or "source". Any other failure goes out as
// the worker's error frame, which the server sees as a host failure.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "worker/host/protocol.h"

namespace vexlo::replay {

// The reply value of one command {operation, value, stateRoot, contextRoot}.
Json dispatch_replay(const Json& command);

// The read reply of `family` and `action` ("visual"/"status", "order"/"page"
// ...) built from the store's session view: the reads' shapes and bounds.
Json _read_reply(std::string_view family, std::string_view action, const Json& session_id, const Json& view,
                 const Json& value);

// The envelope of running `dispatch`: {ok, value}, or {ok: false, error} for
// the domain errors; any other failure propagates.
Json _reply_envelope(const std::function<Json()>& dispatch);

// The worker entry.
void replay_worker(worker::ResultChannel& send, const Json& command, std::int64_t output_limit);

}  // namespace vexlo::replay
