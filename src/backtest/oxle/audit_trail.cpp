#include "backtest/oxle/audit_trail.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void emit_audit(OxleRun<N>&, std::string_view, std::int64_t, const N&, std::span<const book::AuditDetail<N>>,
                std::span<const JsonAuditDetail>) {
  throw RuntimeFailure("not built yet");
}

template void emit_audit(OxleRun<double>&, std::string_view, std::int64_t, const double&, std::span<const book::AuditDetail<double>>, std::span<const JsonAuditDetail>);
template void emit_audit(OxleRun<Exact>&, std::string_view, std::int64_t, const Exact&, std::span<const book::AuditDetail<Exact>>, std::span<const JsonAuditDetail>);

}  // namespace vexlo::backtest::oxle_driver
