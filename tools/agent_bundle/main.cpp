// Writes the agent bundle's tool catalogue and its manifest:
//   agent_bundle FOLDER
// The folder already holds the client script and the helper archive; the
// catalogue is the listing of the tools, and the manifest records the size
// and SHA-256 of each of the three members.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/providers/discovery.h"
#include "agent/tools/catalogue.h"
#include "common/sha256.h"

namespace fs = std::filesystem;
using vexlo::Json;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: agent_bundle FOLDER\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const Json tools = vexlo::agent::tools_list();
  {
    std::ofstream out(folder / vexlo::agent::BUNDLE_TOOLS, std::ios::binary | std::ios::trunc);
    out << vexlo::write_json(tools, {.indent = 2}) << "\n";
    if (!out) return 1;
  }
  Json files = Json::object();
  for (const char* name : {vexlo::agent::BUNDLE_TOOLS, vexlo::agent::BUNDLE_CLIENT, vexlo::agent::BUNDLE_HELPER}) {
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) {
      std::cerr << "agent_bundle: missing member " << name << "\n";
      return 1;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[name] = Json{{"bytes", bytes.str().size()}, {"sha256", vexlo::sha256_hex(bytes.str())}};
  }
  std::ofstream manifest(folder / "manifest.json", std::ios::binary | std::ios::trunc);
  manifest << vexlo::write_json(
                  Json{{"kind", vexlo::agent::BUNDLE_KIND}, {"files", files}, {"tools", tools.size()}}, {.indent = 2})
           << "\n";
  return manifest ? 0 : 1;
}
