/*
 * Locates Codex and Claude Code executables on this machine and reports on them without running
 * either. Candidate paths are built in order of preference from the home folder, the search path
 * and app folders, and the first regular executable file wins. discover() turns those results into
 * rows, and provider_state() adds earlier evidence to a row only while the files on disk still
 * hash to the recorded digests. Separately, inspect_pin() compares a Codex install with the
 * digests that read_pins() loads, and bundle_check() compares a bundle folder with its own
 * manifest. The only state kept between calls is the pins cached by build_pins().
 */
#include "agent/providers/discovery.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/sha256.h"

#ifndef VEXLO_AGENT_PINS_FILE
#define VEXLO_AGENT_PINS_FILE ""
#endif

namespace vexlo::agent {
namespace fs = std::filesystem;
namespace {

// Package-relative paths of the native executable, per platform package.
constexpr std::array<const char*, 2> NATIVE_RELATIVE = {
    "node_modules/@openai/codex-darwin-arm64/vendor/aarch64-apple-darwin/bin/codex",
    "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
};
#if defined(__APPLE__)
// An index into NATIVE_RELATIVE, so reordering that array means changing these two values with it.
constexpr std::size_t HOST_NATIVE = 0;
#else
constexpr std::size_t HOST_NATIVE = 1;
#endif

// Lowercase only: a digest written with A to F is refused, because digests are later compared as
// plain text.
bool is_hex_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// An unset and an empty HOME are treated alike: the password database is asked next, and "/" is
// the last resort. weakly_canonical resolves links in the part that exists, so a home that is not
// there yet still gives a usable path; if resolving fails, the unresolved path is returned.
fs::path user_home() {
  const char* env = std::getenv("HOME");
  std::string text = env != nullptr ? env : "";
  if (text.empty())
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
      text = entry->pw_dir;
  const fs::path home = text.empty() ? fs::path("/") : fs::path(text);
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(home, ec);
  return ec ? home : canonical;
}

namespace {

fs::path resolved_home(const DiscoveryPlaces& places) {
  if (!places.home) return user_home();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(*places.home, ec);
  return ec ? *places.home : canonical;
}

// An override that is present but empty means "no folders"; the environment's PATH is read only
// when no override was given.
std::string search_text(const DiscoveryPlaces& places) {
  if (places.path) return *places.path;
  const char* env = std::getenv("PATH");
  return env != nullptr ? env : "";
}

// Children in byte order of their names, since directory iteration itself promises no order and
// candidate preference must not vary between runs. A folder that is missing or cannot be opened
// gives an empty list, so callers need no check of their own.
std::vector<fs::path> sorted_children(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// A repeated path keeps its first, and so most preferred, position.
void push_unique(std::vector<fs::path>& list, const fs::path& candidate) {
  if (std::find(list.begin(), list.end(), candidate) == list.end()) list.push_back(candidate);
}

// Links must be resolved before climbing two levels. A link /usr/local/bin/codex to
// /usr/local/lib/node_modules/@openai/codex/bin/codex.js gives
// /usr/local/lib/node_modules/@openai/codex, where the platform packages are looked for; climbing
// from the link itself would give /usr/local.
fs::path package_of(const fs::path& wrapper) {
  std::error_code ec;
  fs::path real = fs::canonical(wrapper, ec);
  if (ec) real = wrapper;
  return real.parent_path().parent_path();
}

// The native executable beside a wrapper: the first platform package that
// holds an executable, else the host's.
fs::path native_of(const fs::path& wrapper) {
  const fs::path package = package_of(wrapper);
  for (const char* relative : NATIVE_RELATIVE)
    if (is_executable_file(package / relative)) return package / relative;
  // This path may not exist; it only names where the host's executable is expected, so callers
  // test it before use.
  return package / NATIVE_RELATIVE[HOST_NATIVE];
}

// Dotted decimal version folder names, newest first.
std::vector<unsigned long> version_parts(const std::string& name) {
  std::vector<unsigned long> parts;
  std::stringstream in(name);
  std::string piece;
  // A part too long for a number compares as the largest.
  while (std::getline(in, piece, '.')) parts.push_back(piece.size() > 18 ? ~0UL : std::stoul(piece));
  // Vectors compare part by part as numbers: "2.1.10" becomes {2,1,10} and ranks above {2,1,9},
  // which a text comparison would reverse.
  return parts;
}
// The guard for version_parts(), whose std::stoul throws on an empty or non-numeric piece. "2.1.9"
// passes, while "2..1", ".2", "2." and "2.1.x" do not.
bool is_dotted_decimal(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

struct Candidate {
  fs::path path;
  const char* source;
};

// Candidate order decides both the executable and the source label, because the scan stops at the
// first hit. With no hit the row keeps its nulls and "installed" false. The path is stored as the
// candidate spelled it, links unresolved, and provider_state() later compares that same spelling
// with its evidence.
Json discovery_row(const char* id, const std::vector<Candidate>& candidates) {
  Json row{{"id", id}, {"installed", false}, {"executable", nullptr}, {"source", nullptr},
           {"authStatus", "not_checked"}, {"enabled", false},
           {"reason", "Client discovery does not establish a Vexlo connection."}};
  for (const Candidate& c : candidates) {
    if (is_executable_file(c.path)) {
      row["installed"] = true;
      row["executable"] = c.path.string();
      row["source"] = c.source;
      break;
    }
  }
  return row;
}

}  // namespace

Pins read_pins(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw InvalidInputError("Agent pins file is unreadable");
  std::stringstream text;
  text << in.rdbuf();
  const Json value = parse_json(text.str());
  Pins pins;
  // One missing or malformed digest rejects the whole file, so a caller never receives partly
  // filled pins.
  const auto take = [&](const char* key, std::string& into) {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string() ||
        !is_hex_digest(value[key].get<std::string>()))
      throw InvalidInputError("Agent pins file is invalid");
    into = value[key].get<std::string>();
  };
  take("codexWrapperSha256", pins.wrapper_sha256);
  take("codexNativeSha256", pins.native_sha256);
  take("claudeSha256", pins.claude_sha256);
  return pins;
}

const Pins& build_pins() {
  // A function-local static is initialised once, even with concurrent first callers. The variable
  // and the file are therefore read on the first call only, and later changes to either go
  // unnoticed until the process restarts.
  static const Pins pins = [] {
    try {
      // A deployment may name its own pins file; an unreadable one qualifies nothing.
      const char* deployed = std::getenv(std::string(AGENT_PINS_VARIABLE).c_str());
      // A variable set to nothing counts as unset and falls back to the built-in path.
      return read_pins(deployed != nullptr && *deployed != '\0' ? deployed : VEXLO_AGENT_PINS_FILE);
    } catch (const std::exception&) {
      return Pins{};  // no file: nothing is qualified
    }
  }();
  return pins;
}

// The regular-file test is needed as well as access(), because a directory one may enter also
// passes X_OK. Links are followed, so a link to an executable file counts.
bool is_executable_file(const fs::path& path) noexcept {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Only absolute entries are kept. A shell reads an empty or relative entry against the current
// directory, which would make the result depend on where the process was started:
// "/usr/bin::bin:/opt/bin" gives /usr/bin and /opt/bin.
std::vector<fs::path> search_path_folders(const std::string& path_text) {
  std::vector<fs::path> out;
  std::stringstream in(path_text);
  std::string entry;
  while (std::getline(in, entry, ':'))
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
  return out;
}

// Returns the first wrapper whose native executable is also present; a wrapper alone is passed
// over and the search goes on. When no pair is complete, the default Node folder's paths come back
// as a placeholder, so a returned pair is no proof of an install and discover() tests both files
// again.
std::pair<fs::path, fs::path> codex_paths(const DiscoveryPlaces& places) {
  const fs::path home = resolved_home(places);
  const fs::path nvm = home / ".nvm/versions/node";
  std::vector<fs::path> candidates;
  // Added unconditionally and first, which keeps the list non-empty for front() below and ranks
  // this folder ahead of the search path. When the folder listing meets it again, push_unique()
  // drops the repeat.
  push_unique(candidates, nvm / DEFAULT_NODE_FOLDER / "bin/codex");
  for (const fs::path& folder : search_path_folders(search_text(places))) push_unique(candidates, folder / "codex");
  push_unique(candidates, home / ".local/bin/codex");
  std::vector<fs::path> versions = sorted_children(nvm);
  std::reverse(versions.begin(), versions.end());
  for (const fs::path& version : versions) push_unique(candidates, version / "bin/codex");
  push_unique(candidates, "/opt/homebrew/bin/codex");
  push_unique(candidates, "/usr/local/bin/codex");
  for (const fs::path& wrapper : candidates) {
    if (!is_executable_file(wrapper)) continue;
    const fs::path native = native_of(wrapper);
    if (is_executable_file(native)) return {wrapper, native};
  }
  return {candidates.front(),
          nvm / DEFAULT_NODE_FOLDER / "lib/node_modules/@openai/codex" / NATIVE_RELATIVE[HOST_NATIVE]};
}

fs::path claude_path(const DiscoveryPlaces& places, const std::string& version) {
  const fs::path home = resolved_home(places);
  std::vector<fs::path> candidates;
  push_unique(candidates, home / ".local/share/claude/versions" / version);
  push_unique(candidates, home / ".local/bin/claude");
  for (const fs::path& folder : search_path_folders(search_text(places))) push_unique(candidates, folder / "claude");
  const fs::path app_version = home / "Library/Application Support/Claude/claude-code" / version;
  push_unique(candidates, app_version / "claude.app/Contents/MacOS/claude");
  for (const fs::path& sub : sorted_children(app_version))
    push_unique(candidates, sub / "claude.app/Contents/MacOS/claude");
  for (const fs::path& c : candidates)
    if (is_executable_file(c)) return c;
  // As in codex_paths(), the fallback is merely the preferred location and may not exist.
  return candidates.front();
}

Json discover(const DiscoveryPlaces& places) {
  const fs::path home = resolved_home(places);
  const std::vector<fs::path> folders = search_path_folders(search_text(places));
  const std::vector<fs::path> apps =
      places.application_dirs ? *places.application_dirs : std::vector<fs::path>{"/Applications", home / "Applications"};
  const auto start = [&](const char* id) {
    std::vector<Candidate> list;
    for (const fs::path& folder : folders) list.push_back({folder / id, "PATH"});
    const auto known = places.known_executables.find(id);
    // A remembered location ranks after the search path folders and is used only if absolute.
    if (known != places.known_executables.end() && known->second.is_absolute())
      list.push_back({known->second, "previously checked location"});
    return list;
  };

  std::vector<Candidate> codex = start("codex");
  const auto [wrapper, native] = codex_paths(places);
  // Stricter than "installed": a codex inside an app folder can make the row installed while this
  // stays false, because launching needs both the wrapper and its native executable.
  const bool launchable = is_executable_file(wrapper) && is_executable_file(native);
  // Goes in front of the search path entries, so that the row names the same wrapper that was
  // tested for launching whenever that wrapper is executable.
  codex.insert(codex.begin(), {wrapper, "per-user install"});
  for (const fs::path& folder : apps)
    for (const char* app : {"Codex.app", "ChatGPT.app"}) {
      codex.push_back({folder / app / "Contents/Resources/codex", "app"});
      codex.push_back({folder / app / "Contents/Resources/codex-cli/bin/codex", "app"});
    }
  Json codex_row = discovery_row("codex", codex);
  codex_row["launchSupported"] = launchable;
  if (!launchable) codex_row["reason"] = SETUP_MESSAGE;

  std::vector<Candidate> claude = start("claude");
  claude.push_back({claude_path(places), "per-user install"});
  claude.push_back({home / ".local/bin/claude", "native install"});
  std::vector<std::pair<std::vector<unsigned long>, fs::path>> versions;
  for (const fs::path& folder : sorted_children(home / "Library/Application Support/Claude/claude-code")) {
    const std::string name = folder.filename().string();
    if (is_dotted_decimal(name)) versions.emplace_back(version_parts(name), folder);
  }
  // Highest version first. Names that parse to equal parts, such as "1.2" and "1.02", keep their
  // sorted name order because the sort is stable.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [parts, folder] : versions) {
    (void)parts;
    claude.push_back({folder / "claude.app/Contents/MacOS/claude", "app"});
    for (const fs::path& sub : sorted_children(folder))
      if (sub.filename() != "claude.app") claude.push_back({sub / "claude.app/Contents/MacOS/claude", "app"});
  }
  return Json::array({codex_row, discovery_row("claude", claude)});
}

std::string file_digest(const fs::path& path) { return sha256_file_hex(path); }

ActionError setup_error(const std::string& message) { return ActionError(message, "provider_setup_required"); }

// Passes silently or throws. A file that is missing or unreadable gives the setup error, while a
// file whose bytes differ from the pin gives the "changed" refusal, so the two cases stay
// distinct. The version is compared first, before any file is touched.
void inspect_pin(const fs::path& wrapper, const fs::path& native, const std::string& version, const Pins& pins) {
  if (version != CODEX_VERSION) throw ActionError("Installed Codex version has not been qualified");
  fs::path real_wrapper, real_native;
  std::string wrapper_digest;
  try {
    // canonical() throws on a missing path, which the last handler turns into the setup error.
    // Hashing the resolved target means the pin covers the file's contents and not the link
    // leading to it.
    real_wrapper = fs::canonical(wrapper);
    real_native = fs::canonical(native);
    if (!fs::is_regular_file(real_wrapper) || !fs::is_regular_file(real_native)) throw setup_error();
    wrapper_digest = file_digest(real_wrapper);
  } catch (const ActionError&) {
    throw;
  } catch (const std::exception&) {
    throw setup_error();
  }
  const auto changed = [] { return ActionError("Installed Codex changed since offline schema qualification"); };
  // Checked before the native executable is read, so a changed wrapper is reported without hashing
  // the second file.
  if (!constant_time_equals(wrapper_digest, pins.wrapper_sha256)) throw changed();
  std::string native_digest;
  try {
    native_digest = file_digest(real_native);
  } catch (const std::exception&) {
    throw setup_error();
  }
  if (!constant_time_equals(native_digest, pins.native_sha256)) throw changed();
}

// Every failure, including a missing file or an empty path, counts as "not the same", so evidence
// lacking a path or digest cannot match. The size is checked before hashing to bound how much is
// read.
bool same_binary(const fs::path& path, const std::string& digest) noexcept {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const auto size = fs::file_size(path, ec);
    if (ec || size > SAME_BINARY_LIMIT) return false;
    return file_digest(path) == digest;
  } catch (...) {
    return false;
  }
}

Json provider_state(const Json& row, const Json& evidence) {
  Json state = row;
  const std::string id = row.value("id", std::string());
  const Json entry = evidence.is_object() && evidence.contains(id) && evidence[id].is_object() ? evidence[id]
                                                                                             : Json::object();
  const bool installed = row.value("installed", false);
  const auto text_of = [&](const char* key) {
    return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
  };
  // Evidence counts only if it names the same executable as the row and both recorded files still
  // have their recorded digests. After an update replaces a binary, the verified fields below fall
  // back to their unverified values.
  const bool matched = installed && row.contains("executable") && row["executable"].is_string() &&
                       entry.contains("executable") && entry["executable"] == row["executable"] &&
                       same_binary(text_of("executable"), text_of("sha256")) &&
                       same_binary(text_of("nativeExecutable"), text_of("nativeSha256"));
  const bool auth = entry.contains("auth") && entry["auth"].is_boolean() && entry["auth"].get<bool>();
  const std::string checked = text_of("checkedDate");
  state["installation"] = installed ? "detected" : "not_found";
  state["authStatus"] = matched && auth ? "previously_verified" : "not_checked";
  state["authLabel"] = matched && auth && !checked.empty() ? "ChatGPT login verified earlier · " + checked
                                                           : std::string("Login not checked");
  state["protocolStatus"] = matched && entry.value("schemaVerified", false) == true ? "schema_verified" : "not_verified";
  state["version"] = matched && entry.contains("version") ? entry["version"] : Json();
  state["runtimeStatus"] = "disabled";
  state["enabled"] = false;
  if (!installed)
    state["reason"] = "No executable was found in the supported locations.";
  else if (id == "codex")
    state["reason"] = "Codex is installed. Vexlo connection awaits a corrected startup check.";
  else
    state["reason"] = "Claude Code is installed. Its Vexlo adapter is not connected.";
  state["lastStartup"] = matched && entry.contains("lastStartup") ? entry["lastStartup"] : Json();
  // True when evidence was recorded but no longer applies, including after an uninstall; with no
  // evidence at all there is nothing to be stale.
  state["verificationStale"] = !entry.empty() && !matched;
  state["models"] = Json::array();
  state["modelStatus"] = "not_loaded";
  state["currentAuthChecked"] = false;
  // Must come after the reasons set above, since it puts back the setup message discover() gave
  // for a Codex that cannot be launched. Rows without the field are unaffected.
  if (row.contains("launchSupported") && row["launchSupported"] == false) state["reason"] = row["reason"];
  return state;
}

Json bundle_check(const fs::path& folder) {
  const auto refused = [](const std::string& reason) { return Json{{"valid", false}, {"reason", reason}}; };
  Json manifest;
  try {
    std::ifstream in(folder / "manifest.json", std::ios::binary);
    if (!in) return refused("Build the isolated review bundle first");
    std::stringstream text;
    text << in.rdbuf();
    manifest = parse_json(text.str());
  } catch (const std::exception&) {
    return refused("Build the isolated review bundle first");
  }
  const std::set<std::string> members{BUNDLE_TOOLS, BUNDLE_CLIENT, BUNDLE_HELPER};
  std::set<std::string> listed;
  if (manifest.is_object() && manifest.value("kind", Json()) == BUNDLE_KIND && manifest.contains("files") &&
      manifest["files"].is_object())
    for (const auto& [name, record] : manifest["files"].items()) listed.insert(name);
  // The names must match exactly: one extra entry is refused just like a missing one. This also
  // guarantees that the lookup by name in the loop finds an existing record.
  if (listed != members || !manifest.is_object()) return refused("Unexpected bundle manifest");
  for (const std::string& name : members) {
    const fs::path member = folder / name;
    std::error_code ec;
    // Tested on the link itself, because is_regular_file() below follows links and would accept
    // one that points to an ordinary file.
    if (fs::is_symlink(member, ec)) return refused("Bundle members must be ordinary files");
    const Json& record = manifest["files"][name];
    std::string bytes;
    {
      std::ifstream in(member, std::ios::binary);
      if (!in || !fs::is_regular_file(member, ec)) return refused("Missing bundle member: " + name);
      std::stringstream text;
      text << in.rdbuf();
      if (in.bad()) return refused("Missing bundle member: " + name);
      bytes = text.str();
    }
    // Size and digest are both taken from the bytes read once above, so they describe the same
    // contents. A record of the wrong shape counts as a mismatch and does not throw.
    const bool same_size = record.is_object() && record.contains("bytes") && record["bytes"].is_number_integer() &&
                           record["bytes"].get<long long>() == static_cast<long long>(bytes.size());
    const bool same_digest = record.is_object() && record.contains("sha256") && record["sha256"].is_string() &&
                             record["sha256"].get<std::string>() == sha256_hex(bytes);
    if (!same_size || !same_digest) return refused("Bundle hash mismatch: " + name);
  }
  std::error_code ec;
  const fs::path directory = fs::canonical(folder, ec);
  // toolCount is copied from the manifest as written, or null when absent; it is not counted here.
  return Json{{"valid", true},
              {"directory", (ec ? folder : directory).string()},
              {"helper", ((ec ? folder : directory) / BUNDLE_HELPER).string()},
              {"toolCount", manifest.value("tools", Json())},
              {"providerBinariesIncluded", false},
              {"providerACPAdaptersIncluded", false}};
}

}  // namespace vexlo::agent
