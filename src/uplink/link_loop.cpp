// The link loop. This body only holds the task's place until it is stopped;
// the loop proper (enrol, connect, back off, sleep with wake) replaces it.
#include "uplink/async_kit.h"
#include "uplink/node_link.h"

namespace vexlo::uplink {

boost::asio::awaitable<void> NodeLinkClient::_run() { co_await _stop->wait(); }

}  // namespace vexlo::uplink
