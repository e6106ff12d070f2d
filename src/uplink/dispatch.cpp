// What the node says and answers during a session: a heartbeat every 15
// seconds, and the dispatch of each inbound message. The dispatcher is the one
// place where remote jobs begin; it keeps at most one unfinished backtest and
// one unfinished download, each as a task of its own.
#include <boost/system/system_error.hpp>

#include <cmath>

#include "common/redaction.h"
#include "common/json_truth.h"
#include "common/text.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

constexpr std::string_view JOBS_DISABLED = "Remote jobs are disabled for this local workspace.";
constexpr std::string_view DOWNLOAD_BUSY = "Node is already downloading. Try again shortly.";
constexpr std::string_view BACKTEST_BUSY = "Node is already busy with another remote backtest.";
constexpr std::string_view KIND_DOWNLOAD = "download";
constexpr std::string_view KIND_BACKTEST = "backtest";

// A field of an inbound message as text: strings as they are, empty values
// (null, false, 0, "", [], {}) the default, anything else its JSON text.
std::string field_text(const Json& object, const char* key, std::string_view fallback) {
  const auto it = object.find(key);
  if (it == object.end() || !json_truthy(*it)) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return _json_dumps(*it);
}

std::string normalised(std::string_view text) { return text::to_lower(text::trim(text)); }

std::int64_t now_ms(const LinkClock& clock) {
  return static_cast<std::int64_t>(std::floor(wall_seconds(clock) * 1000.0));
}

bool any_unfinished(const NodeLinkClient::RemoteTasks& tasks) {
  for (const auto& [run_id, task] : tasks)
    if (!task->done()) return true;
  return false;
}

}  // namespace

asio::awaitable<void> NodeLinkClient::_heartbeat_loop(std::shared_ptr<NodeConnection> ws) {
  for (;;) {
    if (_stop->is_set()) co_return;
    co_await clock_->sleep(HEARTBEAT_INTERVAL);
    std::exception_ptr failure;
    try {
      Json beat = Json::object();
      beat["type"] = "heartbeat";
      beat["displayName"] = settings_.node_display_name;
      beat["engineVersion"] = settings_.engine_version;
      beat["schemaVersion"] = settings_.schema_version;
      beat["capabilities"] = _node_capabilities();
      beat["inventory"] = *_build_inventory();
      beat["ts"] = now_ms(*clock_);
      co_await ws->send_text(_json_dumps(beat));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure)) std::rethrow_exception(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log(LogLevel::Warning, "Failed to send Vexlo node heartbeat: " + redacted_exception(e));
      } catch (...) {
        log(LogLevel::Warning, "Failed to send Vexlo node heartbeat: unknown failure");
      }
      std::rethrow_exception(failure);
    }
  }
}

asio::awaitable<void> NodeLinkClient::_handle_message(std::shared_ptr<NodeConnection> ws, Json message) {
  if (!message.is_object()) throw InvalidInputError("Vexlo node message is not a JSON object");
  const std::string type = normalised(field_text(message, "type", ""));
  if (type == "hello.ack" || type == "heartbeat.ack") co_return;
  if (type == "request_inventory") {
    Json reply = Json::object();
    reply["type"] = "inventory";
    reply["inventory"] = *_build_inventory();
    reply["ts"] = now_ms(*clock_);
    co_await ws->send_text(_json_dumps(reply));
    co_return;
  }
  if (type != "job.start") co_return;
  Json payload;
  if (const auto it = message.find("payload"); it != message.end() && it->is_object()) payload = std::move(*it);
  co_await admit_job(std::move(ws), message, std::move(payload));
}

asio::awaitable<void> NodeLinkClient::admit_job(std::shared_ptr<NodeConnection> ws, const Json& message,
                                                Json payload) {
  if (!settings_.remote_jobs_enabled) {
    Json reply = Json::object();
    reply["type"] = "job.error";
    reply["runId"] = field_text(message, "runId", "");
    reply["message"] = JOBS_DISABLED;
    co_await ws->send_text(_json_dumps(reply));
    co_return;
  }
  const std::string run_id(text::trim(field_text(message, "runId", "")));
  if (!payload.is_object()) payload = Json::object();
  const std::string kind = normalised(field_text(payload, "kind", KIND_BACKTEST));
  if (run_id.empty() || payload.empty()) co_return;

  // Nothing below suspends between the busy test and the storing of the task.
  if (kind == KIND_DOWNLOAD) {
    if (any_unfinished(_active_remote_downloads)) {
      Json reply = Json::object();
      reply["type"] = "job.error";
      reply["runId"] = run_id;
      reply["kind"] = KIND_DOWNLOAD;
      reply["message"] = DOWNLOAD_BUSY;
      co_await ws->send_text(_json_dumps(reply));
      co_return;
    }
    start_remote_task(_active_remote_downloads, REMOTE_DOWNLOAD_TASK_PREFIX, run_id,
                      _run_remote_download(ws, run_id, std::move(payload)));
    co_return;
  }
  if (const auto it = _active_remote_jobs.find(run_id); it != _active_remote_jobs.end() && !it->second->done()) {
    Json reply = Json::object();
    reply["type"] = "job.accepted";
    reply["runId"] = run_id;
    co_await ws->send_text(_json_dumps(reply));
    co_return;
  }
  if (any_unfinished(_active_remote_jobs)) {
    Json reply = Json::object();
    reply["type"] = "job.error";
    reply["runId"] = run_id;
    reply["message"] = BACKTEST_BUSY;
    co_await ws->send_text(_json_dumps(reply));
    co_return;
  }
  start_remote_task(_active_remote_jobs, REMOTE_RUN_TASK_PREFIX, run_id, _run_remote_job(ws, run_id, std::move(payload)));
}

void NodeLinkClient::start_remote_task(RemoteTasks& tasks, std::string_view prefix, const std::string& run_id,
                                       asio::awaitable<void> body) {
  auto task = std::make_shared<LinkTask>(loop_, std::string(prefix) + run_id, std::move(body));
  tasks[run_id] = task;
  // Removes the entry only while it still holds this task: a start of the
  // same run id after the end but before this callback keeps its own entry.
  task->on_done([alive = std::weak_ptr<char>(alive_), &tasks, run_id, self = task.get()] {
    if (alive.expired()) return;
    const auto it = tasks.find(run_id);
    if (it != tasks.end() && it->second.get() == self) tasks.erase(it);
  });
}

}  // namespace vexlo::uplink
