// The vault tests run against a real Secret Service of their own, on a
// private bus with a private home; the user's bus and keyring are never touched.
#include "../secret_service/private_secret_service.h"

int main(int argc, char** argv) { return vexlo::testing::run_tests_on_private_secret_service(argc, argv); }
