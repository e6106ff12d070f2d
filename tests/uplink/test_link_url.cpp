#include "uplink/link_url.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vexlo::uplink {
namespace {

constexpr std::string_view SUFFIX = ".vexlo.test";
// The host is written in mixed case on purpose of the comparison: the table accepts
// "service.example", so the API host is matched without regard to case.
constexpr std::string_view API = "https://Service.Example/api/";

// The address to connect to, or "error: " and the failure's message.
std::string checked(std::string_view ws_url, std::string_view api = API) {
  // Catching std::exception covers every failure type derived from it; the "error: " prefix keeps
  // a failure's message from being taken for an address.
  try {
    return _node_websocket_url(ws_url, api, SUFFIX);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(NodeWebSocketAddress, IsCheckedAndNormalisedStepByStep) {
  const std::string scheme = "error: wsUrl must use wss:// or ws://";
  const std::string user = "error: wsUrl must not contain user information or a fragment";
  const std::string untrusted = "error: wsUrl hostname not trusted";
  const std::string missing = "error: wsUrl hostname missing";
  const std::string custom_port = "error: Remote wsUrl requires an explicit wss:// endpoint for a custom port";
  // A row without a third value uses API. The rows that expect a missing host override it with a
  // base that has no host of its own.
  struct Case {
    const char* ws_url;
    std::string expected;
    std::string_view api = API;
  };
  const std::vector<Case> cases = {
      {"wss://ws.vexlo.test/node?v=2", "wss://ws.vexlo.test/node?v=2"},
      {"WSS://WS.Vexlo.TEST:8443/Node", "WSS://WS.Vexlo.TEST:8443/Node"},  // kept character for character
      {"ws://localhost:8123/x", "ws://localhost:8123/x"},
      {"ws://127.0.0.1:1/x", "ws://127.0.0.1:1/x"},
      {"ws://[::1]:9000/x", "ws://[::1]:9000/x"},
      {"ws://localhost:99999/x", "ws://localhost:99999/x"},  // the port is read only on upgrade
      {"ws://ws.vexlo.test/node?v=2", "wss://ws.vexlo.test/node?v=2"},
      {"ws://ws.vexlo.test:80/node?v=2", "wss://ws.vexlo.test/node?v=2"},
      {"ws://ws.vexlo.test:8080/node", custom_port},
      {"ws://ws.vexlo.test:0/node", custom_port},
      {"ws://ws.vexlo.test:99999/node", "error: Port out of range 0-65535"},
      {"wss://ws.vexlo.test:99999/node", "wss://ws.vexlo.test:99999/node"},
      {"ws://ws.vexlo.test/node#", "wss://ws.vexlo.test/node"},  // an empty fragment is not carried over
      {"ws://ws.vexlo.test/node?", "wss://ws.vexlo.test/node"},
      {"ws://service.example/n", "wss://service.example/n"},  // the API host is upgraded like any remote host
      {"wss://service.example:8443/n", "wss://service.example:8443/n"},
      {"https://ws.vexlo.test/", scheme},
      {"//ws.vexlo.test/", scheme},
      {"wss://user@ws.vexlo.test/", user},
      {"wss://@ws.vexlo.test/", user},  // an empty user-information part is enough
      {"wss://:pw@ws.vexlo.test/", user},
      {"wss://ws.vexlo.test/node#part", user},
      {"wss://ws.vexlo.test/node#", "wss://ws.vexlo.test/node#"},  // a bare "#" passes
      {"wss://vexlo.test/", untrusted},                            // the suffix without its dot
      {"wss://ws.vexlo.test.evil/", untrusted},
      {"wss://evil.example/", untrusted},
      {"wss:///node", untrusted},                        // no host, the API base has one
      {"wss:///node", missing, ""},                      // no host on either side
      {"wss:///node", missing, "file:///state"},
      {"wss://ws.vexlo.test/a b", "error: wsUrl is not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ws_url);
    EXPECT_EQ(checked(c.ws_url, c.api), c.expected);
  }
}

// A loopback address needs no suffix to pass. The remote host is neither loopback nor the API
// host, so with no suffix to match it is refused.
TEST(NodeWebSocketAddress, RefusesEverythingWithoutASuffix) {
  EXPECT_EQ(_node_websocket_url("ws://localhost:1/x", API, ""), "ws://localhost:1/x");
  EXPECT_THROW(_node_websocket_url("wss://anything.example/", API, ""), RuntimeFailure);
}

// The port and the IPv6 brackets stay, while the path and query go. Only the scheme is lowercased;
// the host keeps its spelling.
TEST(NodeWebSocketAddress, OriginKeepsSchemeAndAuthority) {
  EXPECT_EQ(ws_origin("wss://ws.vexlo.test:8443/node?v=2"), "wss://ws.vexlo.test:8443");
  EXPECT_EQ(ws_origin("WSS://WS.Vexlo.TEST/node"), "wss://WS.Vexlo.TEST");
  EXPECT_EQ(ws_origin("ws://[::1]:9000/x"), "ws://[::1]:9000");
}

// All trailing slashes of the base are dropped and its remaining path goes in front of the fixed
// one: "/v1//" becomes "/v1", which gives "/v1/backtester/nodes/enroll".
TEST(EnrollmentAddress, HasOneSlashBeforeThePathWhateverTheBaseEndsWith) {
  struct Case {
    const char* base;
    const char* origin;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"https://api.vexlo.test", "https://api.vexlo.test", "/backtester/nodes/enroll"},
      {"https://api.vexlo.test/", "https://api.vexlo.test", "/backtester/nodes/enroll"},
      {"https://api.vexlo.test:8443///", "https://api.vexlo.test:8443", "/backtester/nodes/enroll"},
      {"https://api.vexlo.test/v1//", "https://api.vexlo.test", "/v1/backtester/nodes/enroll"},
      {"http://api.vexlo.test", "http://api.vexlo.test", "/backtester/nodes/enroll"},  // the client refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const EnrollTarget target = enroll_target(c.base);
    EXPECT_EQ(target.origin, c.origin);
    EXPECT_EQ(target.path, c.path);
  }
  // A path appended after a query or fragment would become part of it, so such a base is refused.
  // A malformed host fails with the same exception type.
  EXPECT_THROW(enroll_target("https://api.vexlo.test/?x=1"), InvalidInputError);
  EXPECT_THROW(enroll_target("https://api.vexlo.test/#x"), InvalidInputError);
  EXPECT_THROW(enroll_target("https://api vexlo"), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::uplink
