/*
 * Tests derive from ServiceTest, whose SetUp opens the service before each test body runs. The
 * fixture keeps shared pointers to the same clock, executor and gate it passes in the options, so
 * a test steers the service through them and reads back what they recorded. The helpers at the end
 * go around the service and work on its sessions map and database directly.
 */
#pragma once
// An action service on a real SQLite file in a temp folder, with a clock the
// test moves, an executor that records what it runs and a workflow gate that
// puts every call with an operationId into one workflow step.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/action_service.h"
#include "agent/store/canonical.h"
#include "agent/tools/catalogue.h"
#include "common/json.h"
#include "common/sha256.h"
#include "../temp_folder.h"

namespace vexlo::agent::testing {

// The two times are independent: moving now by 60 leaves wall_now where it was, so a test that
// needs both must set both.
class FakeClock : public AgentClock {
 public:
  double monotonic() override { return now; }
  double wall() override { return wall_now; }
  double now = 1000;
  double wall_now = 1767225600.0;  // 2026-01-01T00:00:00Z
};

class RecordingExecutor : public ToolExecutor {
 public:
  // The call is recorded before fail is checked, so a failed call still counts: one failure
  // followed by one success returns "call" 2. An unknown session throws from at() and records
  // nothing.
  Json execute(ActionService& service, const std::string& session_id, const std::string& tool,
               const Json& arguments) override {
    const auto& dispatch = service.sessions.at(session_id).workflow_dispatch;
    calls.push_back({session_id, tool, arguments, dispatch ? dispatch->operation_id : ""});
    if (fail) throw ActionError("Execution failed");
    return Json{{"ran", tool}, {"call", calls.size()}};
  }
  struct Call {
    std::string session;
    std::string tool;
    Json arguments;
    std::string dispatched;  // the operation id of the step the call ran for
  };
  std::vector<Call> calls;
  bool fail = false;
};

class StepWorkflows : public WorkflowGate {
 public:
  // An untracked tool or a call without operationId gets a default Reservation. Nothing is
  // remembered between calls, so the same operationId yields the same step again, always under
  // "wf".
  Reservation reserve(const std::string&, const std::string& tool, const Json& arguments) override {
    if (!tracked_phase(tool) || !arguments.contains("operationId")) return {};
    Reservation r;
    r.kind = Reservation::Kind::Step;
    r.ref = {"wf", arguments["operationId"].get<std::string>()};
    return r;
  }
  void failed(const std::string&, const WorkflowRef& step, const std::string& message) override {
    failures.emplace_back(step.operation_id, message);
  }
  void cancelled(const std::string&, const WorkflowRef& step, const std::string& checkpoint) override {
    cancellations.emplace_back(step.operation_id, checkpoint);
  }
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::pair<std::string, std::string>> cancellations;
};

inline JobEntry job_of(const std::string& session) {
  JobEntry job;
  job.session_id = session;
  return job;
}

// Only builds the value and stores nothing; record defaults to an empty object, not null.
inline Effect effect_of(const std::string& id, const std::string& session, const std::string& kind,
                        const std::string& status = "pending", Json record = Json::object()) {
  Effect effect;
  effect.id = id;
  effect.session_id = session;
  effect.kind = kind;
  effect.status = status;
  effect.record = std::move(record);
  return effect;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    open_service();
  }
  // Members are destroyed in reverse order, so folder_ would go before service; the reset here
  // closes the service while its folder still exists.
  void TearDown() override {
    service.reset();
  }
  // When called again, the new service is built before the old one is released, so reset service
  // first if they must not overlap. The fakes keep their state across a reopen.
  void open_service() {
    service = std::make_unique<ActionService>(root_ / "agent", ServiceOptions{clock, executor, workflows});
  }
  std::filesystem::path database_path() const { return root_ / "agent" / DATABASE_FILE; }

  Json open(const std::string& owner = "owner", const std::string& workspace = "research") {
    return service->session(owner, Json(workspace));
  }
  static std::string sid(const Json& receipt) { return receipt["sessionId"]; }
  static std::string cap(const Json& receipt) { return receipt["capability"]; }
  // The reference points into the current service, so fetch it again after a reopen.
  Session& record(const Json& receipt) { return service->sessions.at(sid(receipt)); }

  // The values are positional and must follow the column order of revisions. The hash is computed
  // from code, so the two always agree.
  void insert_revision(const std::string& workspace, const std::string& id, std::int64_t revision,
                       const std::string& code) {
    service->db().begin_write();
    SQLite::Statement q(service->db().connection(), "INSERT INTO revisions VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, workspace);
    q.bind(2, id);
    q.bind(3, revision);
    q.bind(4, "script");
    q.bind(5, code);
    q.bind(6, sha256_hex(code));
    q.exec();
    service->db().commit();
  }

  // COUNT(*) yields one row even without a match, so an unseen event gives 0.
  std::size_t audit_count(const std::string& event) {
    SQLite::Statement q(service->db().connection(), "SELECT COUNT(*) FROM audit WHERE event = ?");
    q.bind(1, event);
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  std::shared_ptr<StepWorkflows> workflows = std::make_shared<StepWorkflows>();
  std::unique_ptr<ActionService> service;

 private:
  vexlo::testing::TempFolder folder_;
  std::filesystem::path root_;
};

}  // namespace vexlo::agent::testing
