// Writes or checks the API reference from the server child's route table.
//
//   api_reference --write <docs/api.md>   writes it
//   api_reference --check <docs/api.md>   exits 1, naming what is wrong, when the
//                                         committed text is not what it would write
//
// The table is the one the server child serves: the application with its
// local replay, research and agent route sets and the owner-chat routes ahead
// of them, built over a scratch data root and never served.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/durable_file.h"
#include "http/router.h"
#include "reference.h"
#include "served_routes.h"
#include "texts.h"

namespace {

namespace fs = std::filesystem;
using namespace vexlo;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--write" && mode != "--check") {
    std::cerr << "usage: api_reference --write|--check <docs/api.md>\n";
    return 2;
  }
  const fs::path target = argv[2];
  try {
    const std::vector<http::RouteInfo> routes = api_reference::served_routes();
    const api_reference::Reference reference =
        api_reference::write_reference(routes, api_reference::route_models(), api_reference::route_texts(),
                                       api_reference::worked_examples(), api_reference::route_body_models(),
                                       api_reference::answer_probes());
    if (mode == "--write") {
      for (const std::string& problem : reference.problems) std::cerr << "api_reference: " << problem << '\n';
      vexlo::write_file_atomic(target, reference.text);
      return reference.problems.empty() ? 0 : 1;
    }
    const std::vector<std::string> problems = api_reference::check_reference(read_file(target), reference, routes);
    for (const std::string& problem : problems) std::cerr << "api_reference: " << problem << '\n';
    if (!problems.empty()) {
      std::cerr << "api_reference: rewrite it with `api_reference --write " << target.string() << "`\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "api_reference: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
