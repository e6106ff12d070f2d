// Arbitrary bytes on the standard input of the MCP tool facade: its line
// reader, the connection states and the JSON-RPC dispatch, over the real tool
// catalogue. A tool call is forwarded in process to the server's own
// admission checks (catalogue, size, operation identity, the tool's argument
// model), which then answer with the admitted arguments; nothing runs.
//
// Whatever arrives, every output line is one ASCII JSON-RPC reply to one
// input line, and the admission refuses only with the system's errors.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/action_service.h"
#include "agent/errors.h"
#include "agent/mcp/mcp.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/json_big_integers.h"

namespace {

using vexlo::Json;
namespace mcp = vexlo::agent::mcp;

int input_fd = -1;
int output_fd = -1;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The server's side of a forwarded call, without a session.
Json admit(std::string_view name, const Json& arguments) {
  Json admitted;
  try {
    admitted = vexlo::agent::admit_arguments(std::string(name), arguments);
  } catch (const vexlo::agent::ActionError&) {
    throw;
  } catch (const vexlo::InvalidInputError&) {
    throw;
  } catch (...) {
    // Any other failure would reach the owner as a server fault.
    __builtin_trap();
  }
  Json reply = Json::object();
  reply["ran"] = name;
  reply["arguments"] = std::move(admitted);
  return reply;
}

void rewind(int fd) {
  check(::ftruncate(fd, 0) == 0);
  check(::lseek(fd, 0, SEEK_SET) == 0);
}

std::string read_back(int fd) {
  check(::lseek(fd, 0, SEEK_SET) == 0);
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    check(n >= 0);
    if (n == 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

void check_reply(std::string_view line) {
  for (const char c : line) check(c >= 0x20 && c < 0x7f);
  // An id past the 64-bit range comes back as the request gave it.
  const Json reply = vexlo::parse_json_exact_integers(line);
  check(reply.is_object());
  check(reply.value("jsonrpc", "") == "2.0");
  check(reply.contains("id"));
  check(reply.contains("result") != reply.contains("error"));
  if (reply.contains("error")) {
    const Json& error = reply["error"];
    check(error.is_object() && error["code"].is_number_integer() && error["message"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_fd = ::memfd_create("mcp-input", MFD_CLOEXEC);
  output_fd = ::memfd_create("mcp-output", MFD_CLOEXEC);
  check(input_fd >= 0 && output_fd >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rewind(input_fd);
  rewind(output_fd);
  check(::write(input_fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  check(::lseek(input_fd, 0, SEEK_SET) == 0);
  mcp::serve(input_fd, output_fd, admit);

  const std::string output = read_back(output_fd);
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) +
                            (input.empty() || input.back() == '\n' ? 0 : 1);
  std::size_t replies = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    check(end != std::string::npos);
    check_reply(std::string_view(output).substr(start, end - start));
    ++replies;
    start = end + 1;
  }
  check(replies <= lines);
  return 0;
}
