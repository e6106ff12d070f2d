// Stands in for the workbench executable in the helper tests.
//   --native-keychain-io            the helper mode itself
//   --client [--native-keychain-io] reads a request on stdin, starts this
//                                   program as a helper, prints its reply; with
//                                   the flag its own command line looks like a
//                                   helper's
//   --probe-store                   probes the store through a helper of its
//                                   own; prints the failure's reason and detail
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>

#include "foundation/server/credential_vault.h"
#include "foundation/server/vault_helper.h"

int main(int argc, char** argv) {
  using namespace vexlo::foundation;
  const int helper = run_keychain_helper_mode(argc, argv);
  if (helper >= 0) return helper;
  if (argc >= 2 && std::string(argv[1]) == "--client") {
    const std::string request{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
      std::cout << helper_exchange(self_helper_command(), request, HELPER_TIMEOUT_SECONDS);
    } catch (const CredentialUnavailable& e) {
      std::cout << "failed: " << e.reason();
    }
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--probe-store") {
    try {
      make_helper_process_store()->probe();
      std::cout << "reached";
    } catch (const CredentialUnavailable& e) {
      std::cout << e.reason() << "\n" << e.detail();
    }
    return 0;
  }
  return 2;
}
