#pragma once
// The isolated secret-store access: a short-lived helper process (this
// executable started with the single argument --native-keychain-io) answers
// one JSON request on standard input with one JSON reply on standard output.
// The helper serves only a parent that runs the same executable and is not a
// helper itself, so no other local process can use it to reach the store.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "foundation/server/credential_vault.h"

namespace vexlo::foundation {

inline constexpr std::string_view KEYCHAIN_HELPER_FLAG = "--native-keychain-io";
inline constexpr std::size_t HELPER_IO_LIMIT = 100000;
inline constexpr double HELPER_TIMEOUT_SECONDS = 5;
inline constexpr double HELPER_INTERACTIVE_TIMEOUT_SECONDS = 90;

// The store a helper uses for one request.
using SecretStoreFactory = std::function<std::unique_ptr<SecretStore>(bool interactive)>;

// Whether the parent process runs this same executable (resolved paths) and
// its command line holds no helper flag.
bool helper_parent_trusted();

// The helper's main routine over the given descriptors; returns the exit
// status (0 whenever a reply was written). `factory` default: the platform store.
// A store failure's detail goes to standard error as one line, outside the reply.
int keychain_helper(int in_fd, int out_fd, const SecretStoreFactory& factory = {});
// The workbench's entry for the mode: runs the helper when the arguments are
// exactly the helper flag; -1 otherwise.
int run_keychain_helper_mode(int argc, const char* const* argv);

struct HelperCommand {
  std::vector<std::string> argv;  // program and arguments
  double timeout_seconds = HELPER_TIMEOUT_SECONDS;
  double interactive_timeout_seconds = HELPER_INTERACTIVE_TIMEOUT_SECONDS;
};

// This executable with the helper flag.
HelperCommand self_helper_command();

// One exchange with a helper: the request's JSON text in, the reply's text
// out. CredentialUnavailable "timeout" past the time budget, "helper-failed"
// when it cannot start, exits non-zero or writes more than HELPER_IO_LIMIT.
// `error_text`, when given, receives the start of what the helper wrote on
// standard error (a failing helper's store detail), at most
// CREDENTIAL_DETAIL_MAX_BYTES.
std::string helper_exchange(const HelperCommand& command, const std::string& request, double timeout_seconds,
                            std::string* error_text = nullptr);

// The store that starts one helper per access.
std::unique_ptr<SecretStore> make_helper_process_store(HelperCommand command = self_helper_command(),
                                                       bool interactive = false);

}  // namespace vexlo::foundation
