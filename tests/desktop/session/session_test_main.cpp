// The saved sign-in suite runs against a real Secret Service of its own, on a
// private bus with a private home. It is also its own credential helper
// (--native-keychain-io), as the workbench executable is, so the vault's helper
// processes trust it.
#include "../../secret_service/private_secret_service.h"
#include "foundation/server/vault_helper.h"

int main(int argc, char** argv) {
  const int helper = vexlo::foundation::run_keychain_helper_mode(argc, argv);
  if (helper >= 0) return helper;
  return vexlo::testing::run_tests_on_private_secret_service(argc, argv);
}
