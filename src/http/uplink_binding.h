#pragma once
// The application's node link (UPLINK) over the uplink library's
// NodeLinkClient. The binding is built into the library together with the
// uplink library (see src/CMakeLists.txt); until then the application is given
// its node link by the caller.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "http/node_link.h"

namespace vexlo::foundation {
struct RuntimeSettings;
class StateDB;
}  // namespace vexlo::foundation

namespace vexlo::uplink {
class NodeLinkClient;
struct NodeLinkOptions;
}

namespace vexlo::http {

// A NodeLinkClient on the settings and the state database, owned by the binding.
std::unique_ptr<NodeLink> make_node_link(boost::asio::any_io_executor loop, const foundation::RuntimeSettings& settings,
                                         foundation::StateDB& state_db);
// The same with the client's options.
std::unique_ptr<NodeLink> make_node_link_with(boost::asio::any_io_executor loop,
                                              const foundation::RuntimeSettings& settings,
                                              foundation::StateDB& state_db, uplink::NodeLinkOptions options);
// A binding over a client the caller owns and keeps alive.
std::unique_ptr<NodeLink> bind_node_link(uplink::NodeLinkClient& client);

}  // namespace vexlo::http
