/*
 * Checks how Codex configuration files are turned into metadata, both from disk and from text in
 * memory. The fixture tests write files into a temp folder and read them back through
 * launch_mcp_inventory, which covers all layers at once, or read_metadata, which covers one path.
 * The projection tests hand text straight to project_metadata. Refusals arrive as ActionError and
 * are compared by exact text, so the wording of each message is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/providers/codex_config.h"
#include "../../temp_folder.h"

namespace fs = std::filesystem;
using vexlo::Json;
using namespace vexlo::agent;

namespace {

// The same literal is planted in the TOML text of NamesModesAndFlagsOnly. Change both together,
// since a search for a string that was never planted would pass without proving anything.
const std::string SECRET = "SECRET-VALUE";

// A client home and a system root of their own in a temp folder.
struct CodexConfigReview : ::testing::Test {
  vexlo::testing::TempFolder folder;
  fs::path root, home, system;

  void SetUp() override {
    root = folder.path();
    home = root / "home" / ".codex";
    system = root / "etc" / "codex";
    // Both folders exist but hold no files, so a test starts with every layer absent. The stream
    // in write() does not create parent folders, so they have to be here first.
    fs::create_directories(home);
    fs::create_directories(system);
  }

  // Binary mode keeps byte counts and invalid bytes exactly as given. An existing file is
  // replaced, and the temporary stream closes at the end of the statement, so the content is on
  // disk before the next read.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  LayerInventory inventory() const { return launch_mcp_inventory(home.string(), system.string()); }
  // The refusal text of the inventory, or "" when it was read.
  std::string refusal() const {
    // Only ActionError is turned into text; any other exception escapes and fails the test.
    try {
      inventory();
      return "";
    } catch (const ActionError& e) {
      return e.what();
    }
  }
};

// Names run over the half-open range from `from`, so servers_named(80, 48) gives s1080 to s1127.
// Overlapping ranges in two files produce the same names on purpose.
std::string servers_named(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += "[mcp_servers.s" + std::to_string(1000 + i) + "]\ncommand = \"x\"\n";
  return out;
}

std::string projection_refusal(const std::string& text, const std::string& source = "user") {
  try {
    project_metadata(text, source);
    return "";
  } catch (const ActionError& e) {
    return e.what();
  }
}

TEST_F(CodexConfigReview, NoFilesGiveAnEmptyInventory) {
  EXPECT_TRUE(inventory().empty());
  // A missing file is a normal result with a status, not a refusal, and the exact comparison also
  // rules out extra keys.
  const Json absent = read_metadata((home / "config.toml").string(), "user");
  EXPECT_EQ(absent, (Json{{"path", (home / "config.toml").string()}, {"source", "user"}, {"status", "absent"}}));
}

TEST_F(CodexConfigReview, ReadsTheThreeLayersInOrder) {
  // zeta is written before alpha but expected after it, so names come back sorted. alpha also
  // appears in the system file, which must not remove it from the user layer.
  write(home / "config.toml", "[mcp_servers.zeta]\ncommand = \"z\"\n[mcp_servers.alpha]\nurl = \"u\"\n");
  write(system / "config.toml", "[mcp_servers.alpha]\ncommand = \"a\"\n");
  write(system / "managed_config.toml", "[mcp_servers.managed]\ncommand = \"m\"\n");
  // This text is not valid TOML, so reading the file would turn the whole inventory into a
  // refusal.
  write(system / "requirements.toml", "this is not read");
  const LayerInventory layers = inventory();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].source, "user");
  EXPECT_EQ(layers[0].servers, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(layers[1].source, "system");
  EXPECT_EQ(layers[2].source, "legacy-managed");
  EXPECT_EQ(layers[2].servers, (std::vector<std::string>{"managed"}));
}

TEST_F(CodexConfigReview, FileSizeBoundIsExact) {
  const std::string head = "[mcp_servers.a]\ncommand = \"x\"\n#";
  // The head ends in a comment sign, so the padding never affects the parsed servers. The head is
  // 31 bytes: a request for 100 adds 68 fill characters and a newline. The size must be at least
  // 32, or the unsigned subtraction wraps.
  const auto sized = [&](std::size_t bytes) { return head + std::string(bytes - head.size() - 1, 'p') + "\n"; };
  write(home / "config.toml", sized(CONFIG_MAX_BYTES));
  ASSERT_EQ(fs::file_size(home / "config.toml"), CONFIG_MAX_BYTES);
  ASSERT_EQ(inventory().size(), 1u);
  EXPECT_EQ(inventory()[0].servers, (std::vector<std::string>{"a"}));
  // One byte over the bound shows up in three ways: read_metadata returns a status, the inventory
  // throws its fixed text, and the direct projection names the bound.
  write(home / "config.toml", sized(CONFIG_MAX_BYTES + 1));
  EXPECT_EQ(read_metadata((home / "config.toml").string(), "user")["status"], "unreadable-or-rejected");
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
  EXPECT_EQ(projection_refusal(sized(CONFIG_MAX_BYTES + 1)), "Configuration metadata input exceeds bound");
}

TEST_F(CodexConfigReview, UnreadableFilesRefuseWithTheFixedTextOnly) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text fails for a different reason yet must give the same message, so nothing about the
  // content leaks into it. In the control character case the file holds a TOML escape, and the tab
  // only exists once the name is parsed.
  const std::vector<Case> cases = {
      {"invalid UTF-8", "[mcp_servers.a]\ncommand = \"\xff\xfe\"\n"},
      {"invalid TOML", "[mcp_servers.a\ncommand = = 1\n"},
      {"duplicate key", "a = 1\na = 2\n"},
      {"enabled as a text", "[mcp_servers.a]\nenabled = \"yes\"\n"},
      {"approval mode outside the modes", "[mcp_servers.a.tools.t]\napproval_mode = \"always\"\n"},
      {"too many tool overrides",
       [] {
         std::string text = "[mcp_servers.a.tools]\n";
         // 257 is one more than the 256 overrides that RefusalTable accepts.
         for (int i = 0; i < 257; ++i) text += "t" + std::to_string(i) + " = {}\n";
         return text;
       }()},
      {"a control character in a name", "[mcp_servers.\"a\\tb\"]\ncommand = \"x\"\n"},
      {"a key nested past the parser", "a" +
                                           [] {
                                             std::string dots;
                                             // Builds one dotted key of 100001 parts, which must
                                             // end in a refusal and not exhaust the stack.
                                             for (int i = 0; i < 100000; ++i) dots += ".a";
                                             return dots;
                                           }() +
                                           " = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(home / "config.toml", c.text);
    EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
  }
  // The system layer is refused the same way, after a good user layer.
  write(home / "config.toml", "[mcp_servers.a]\ncommand = \"x\"\n");
  // One bad layer refuses the whole inventory; the good user layer is not returned on its own.
  write(system / "managed_config.toml", "[[[");
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
}

TEST_F(CodexConfigReview, LinkedConfigurationFileIsRefused) {
  write(root / "elsewhere.toml", "[mcp_servers.a]\ncommand = \"x\"\n");
  // The target is a valid file, so the refusal can only come from the link itself.
  fs::create_symlink(root / "elsewhere.toml", home / "config.toml");
  EXPECT_EQ(read_metadata((home / "config.toml").string(), "user")["status"], "unreadable-or-rejected");
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
  // A link among the folders above the file is followed.
  fs::remove(home / "config.toml");
  fs::create_directories(root / "real-home");
  write(root / "real-home" / "config.toml", "[mcp_servers.b]\ncommand = \"x\"\n");
  const fs::path linked_home = root / "linked-home";
  fs::create_directory_symlink(root / "real-home", linked_home);
  const LayerInventory layers = launch_mcp_inventory(linked_home.string(), system.string());
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].servers, (std::vector<std::string>{"b"}));
}

TEST_F(CodexConfigReview, SpecialFileIsRefusedWithoutBlocking) {
  // With no writer, an ordinary blocking open of a FIFO for reading would wait forever, so a
  // regression here appears as a hang.
  ASSERT_EQ(::mkfifo((home / "config.toml").c_str(), 0600), 0);
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
  fs::remove(home / "config.toml");
  fs::create_directory(home / "config.toml");
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
}

TEST_F(CodexConfigReview, OnlyApprovedPathsAreRead) {
  for (const std::string& path : {std::string("config.toml"), (home / ".." / "config.toml").string(),
                                  (home / "auth.json").string(), (home / "config.toml.bak").string()}) {
    SCOPED_TRACE(path);
    try {
      // None of these files exists, yet the call must throw and not report "absent": the path is
      // judged before the file is looked for.
      read_metadata(path, "user");
      ADD_FAILURE();
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), "Only explicitly approved configuration paths are accepted");
    }
  }
}

TEST_F(CodexConfigReview, DistinctNamesOverLayersAreBounded) {
  // 128 distinct names, 20 of them in both layers.
  write(home / "config.toml", servers_named(0, 100));
  // The user file holds s1000 to s1099 and this one s1080 to s1127, so 148 entries make 128
  // distinct names. The next write adds s1128, the 129th.
  write(system / "config.toml", servers_named(80, 48));
  EXPECT_EQ(refusal(), "");
  write(system / "config.toml", servers_named(80, 49));
  EXPECT_EQ(refusal(), CONFIG_TOO_MANY_SERVERS);
  // One file past 128 is refused by its own projection.
  write(system / "config.toml", "");
  write(home / "config.toml", servers_named(0, 129));
  EXPECT_EQ(refusal(), CONFIG_UNREADABLE);
}

TEST(CodexConfigProjection, RefusalTable) {
  std::string tools256 = "[mcp_servers.a.tools]\n";
  for (int i = 0; i < 256; ++i) tools256 += "t" + std::to_string(i) + " = {}\n";
  EXPECT_EQ(projection_refusal(tools256), "");
  struct Case {
    const char* text;
    const char* refusal;
  };
  // The shape cases put a wrong type at successive depths, from the mcp_servers table down to a
  // single tool.
  const std::vector<Case> cases = {
      {"mcp_servers = 1", "Invalid configuration metadata shape"},
      {"mcp_servers.a = \"x\"", "Invalid configuration metadata shape"},
      {"mcp_servers.a.tools = []", "Invalid configuration metadata shape"},
      {"mcp_servers.a.tools.t = 1", "Invalid configuration metadata shape"},
      {"mcp_servers.a.enabled = 1", "Invalid enabled flag"},
      {"mcp_servers.a.default_tools_approval_mode = \"never\"", "Invalid approval mode"},
      {"mcp_servers.a.default_tools_approval_mode = 1", "Invalid approval mode"},
      {"model_providers = []", "Invalid configuration metadata shape"},
      {"model_providers.openai = \"x\"", "Invalid configuration metadata shape"},
      {"features = true", "Invalid configuration metadata shape"},
      {"= 1", "Configuration metadata could not be parsed"},
  };
  for (const Case& c : cases) EXPECT_EQ(projection_refusal(c.text), c.refusal) << c.text;
  // The text is empty and valid, so only the layer name can cause this refusal.
  EXPECT_EQ(projection_refusal("", "cloud"), "Unknown configuration layer");
  EXPECT_EQ(projection_refusal(servers_named(0, 129)), "Too many configured servers");
}

TEST(CodexConfigProjection, NamesModesAndFlagsOnly) {
  // Top-level keys must stay above the first table header, or TOML would assign them to that
  // table. hooks appears both at the top level and under features, and the two are reported
  // separately.
  const std::string text = R"(
model_provider = "mine"
model = "SECRET-VALUE"
chatgpt_base_url = "SECRET-VALUE"
notify = []
hooks = { on = "SECRET-VALUE" }
marketplaces = ["SECRET-VALUE"]
[features]
shell_tool = true
hooks = "SECRET-VALUE"
[model_providers.openai]
base_url = "SECRET-VALUE"
env_key = "SECRET-VALUE"
[mcp_servers.local]
command = "SECRET-VALUE"
args = ["SECRET-VALUE"]
env = { TOKEN = "SECRET-VALUE" }
default_tools_approval_mode = "prompt"
[mcp_servers.local.tools.write]
approval_mode = "approve"
[mcp_servers.local.tools.read]
[mcp_servers.remote]
url = "SECRET-VALUE"
enabled = false
bearer_token = "SECRET-VALUE"
http_headers = { Authorization = "SECRET-VALUE" }
environment_id = "SECRET-VALUE"
)";
  const Json projection = project_metadata(text, "system");
  // Searching the serialized form covers every nested key and value at once.
  EXPECT_EQ(vexlo::write_json(projection).find(SECRET), std::string::npos);
  EXPECT_EQ(projection["source"], "system");
  // Tools are sorted too: read precedes write despite the order in the text. Left-out settings are
  // filled in, so local is enabled and read has the mode "unspecified".
  EXPECT_EQ(projection["servers"],
            Json::array({
                Json{{"name", "local"},
                     {"enabled", true},
                     {"transport", "stdio"},
                     {"approvalMode", "prompt"},
                     {"tools", Json::array({Json{{"name", "read"}, {"approvalMode", "unspecified"}},
                                            Json{{"name", "write"}, {"approvalMode", "approve"}}})},
                     {"hasTransportSecretsOrEnvironment", true},
                     {"hasRemotePlacement", false}},
                Json{{"name", "remote"},
                     {"enabled", false},
                     {"transport", "http"},
                     {"approvalMode", "unspecified"},
                     {"tools", Json::array()},
                     {"hasTransportSecretsOrEnvironment", true},
                     {"hasRemotePlacement", true}},
            }));
  // The provider name "mine" is reduced to "other", and the remaining entries only say whether
  // something is configured.
  EXPECT_EQ(projection["routing"], (Json{{"selectedProviderKind", "other"},
                                         {"modelExplicitlyConfigured", true},
                                         {"providerDefinitionsPresent", true},
                                         {"openaiProviderOverridePresent", true},
                                         {"openaiEndpointOverridePresent", true},
                                         {"openaiCredentialOrHeaderOverridePresent", true},
                                         {"topLevelEndpointOverridePresent", true}}));
  // A flag that is not a boolean is reported as such without its value, whereas a features entry
  // that is not a table is refused.
  EXPECT_EQ(projection["reviewedFeatureFlags"], (Json{{"shell_tool", true}, {"hooks", "nonboolean"}}));
  // notify is present but empty, so it is false here while its category below is true.
  EXPECT_EQ(projection["nonemptyConfiguredCategories"], (Json{{"hooks", true}, {"plugins", false}, {"notify", false}}));
  // The text has no plugins key; the marketplaces entry is what brings this category in.
  EXPECT_EQ(projection["categories"]["plugins"], true);
  EXPECT_EQ(projection["categories"]["notifications"], true);
  EXPECT_EQ(projection["categories"]["providerRouting"], true);
  EXPECT_EQ(projection["categories"]["execution"], false);
  EXPECT_EQ(projection["categories"].size(), 12u);
  EXPECT_EQ(projection["effectiveConfigVerified"], false);

  // Empty text is accepted and yields an empty array and an empty object, not missing entries.
  const Json plain = project_metadata("", "user");
  EXPECT_EQ(plain["routing"]["selectedProviderKind"], "default-openai");
  EXPECT_EQ(plain["servers"], Json::array());
  EXPECT_EQ(plain["reviewedFeatureFlags"], Json::object());
}

}  // namespace
