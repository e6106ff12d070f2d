#pragma once
// The entry of a test program whose tests need a Secret Service. Run plainly,
// the program starts a private message bus (dbus-run-session) with a private
// home and runs itself again on it; there it starts a keyring daemon of its
// own, unlocked with a test password, runs the tests and ends the daemon. The
// user's bus, home and keyring are never reached. Listing the tests starts
// nothing and writes nothing.

namespace vexlo::testing {

// Set in the environment of the program's run on the private bus.
inline constexpr const char* ON_PRIVATE_BUS = "VEXLO_TEST_ON_PRIVATE_BUS";

// Parses the test flags and runs the tests as above; returns the exit status.
int run_tests_on_private_secret_service(int argc, char** argv);

}  // namespace vexlo::testing
