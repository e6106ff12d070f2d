#include "oxle/check/diagnostic_help.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxle/core/diagnostics.h"
#include "oxle/core/errors.h"
#include "oxle/core/unicode_regex.h"

namespace vexlo::oxle {
namespace {

// The code and documentation id of the help for `message`, or "-" when none.
std::string help_of(std::string_view message) {
  const Json help = diagnostic_help(message);
  if (help.is_null()) return "-";
  return help["code"].get<std::string>() + " " + help["documentationId"].get<std::string>();
}

struct DiagnosticHelpCase {
  std::string message;
  std::string expected;
};

TEST(DiagnosticHelp, OneMessagePerRule) {
  const std::vector<DiagnosticHelpCase> cases = {
      {"Unknown function: foo", "OXLE_UNKNOWN_FUNCTION errors"},
      {"ema got unexpected argument: length", "OXLE_CALL_ARGUMENTS ema"},
      {"Unknown identifier: fast", "OXLE_DRAW_REFERENCE syntax"},
      {"Unknown draw type: ribbon", "OXLE_DRAW_ARGUMENT plots"},
      {"Unsupported Oxle version: 3", "OXLE_V2_REQUIRED versions"},
      {"Nested htf intervals must not be finer than their parent.", "OXLE_TIMEFRAME requested-contexts"},
      {"Position-dependent outputs need a saved run.", "OXLE_ACCOUNT_HISTORY saved-account-plots"},
      {"Pinned library stats@1 is missing.", "OXLE_PINNED_LIBRARY libraries"},
      {"Evaluation exceeded its execution budget.", "OXLE_RESOURCE_LIMIT limits"},
      {"Unknown Oxle input: speed", "OXLE_INPUT_VALUE inputs"},
      {"size must use pct(...) or units(...).", "OXLE_ORDER_SIZE orders-risk"},
  };
  std::set<std::string> codes;
  for (const DiagnosticHelpCase& c : cases) {
    EXPECT_EQ(help_of(c.message), c.expected) << c.message;
    codes.insert(c.expected.substr(0, c.expected.find(' ')));
  }
  ASSERT_EQ(diagnostic_rules().size(), 11u);
  for (const DiagnosticRule& rule : diagnostic_rules()) EXPECT_EQ(codes.count(std::string(rule.code)), 1u);
}

TEST(DiagnosticHelp, EdgeCasesAndRuleOrder) {
  const std::vector<DiagnosticHelpCase> cases = {
      {"Unknown function: foo. Use a supported Oxle builtin or declare calc.", "OXLE_UNKNOWN_FUNCTION errors"},
      {"UNKNOWN FUNCTION: FOO", "OXLE_UNKNOWN_FUNCTION errors"},
      // The named builtin is the topic, lower-cased; a name that is no builtin is not.
      {"sma requires argument: period", "OXLE_CALL_ARGUMENTS sma"},
      {"SMA received too many arguments", "OXLE_CALL_ARGUMENTS sma"},
      {"Callback f requires exactly 2 parameters.", "OXLE_CALL_ARGUMENTS errors"},
      {"ref_write requires at least 2 arguments", "OXLE_CALL_ARGUMENTS ref_write"},
      {"Param length missing required value", "OXLE_CALL_ARGUMENTS errors"},
      // The name starts at a word boundary.
      {"call.rsi got an unknown argument", "OXLE_CALL_ARGUMENTS rsi"},
      // The reference rule comes before the wider draw rule.
      {"Unknown draw symbol: x.", "OXLE_DRAW_REFERENCE syntax"},
      {"Draw requires a scalar series; select a collection element or object field.",
       "OXLE_DRAW_ARGUMENT plots"},
      // "requires" alone is no argument-contract message.
      {"array_map requires Oxle version 2.", "OXLE_V2_REQUIRED versions"},
      {"x must be an integer.", "OXLE_INPUT_VALUE inputs"},
      {"color_rgb channels must be integers 0..255.", "-"},
      {"", "-"},
      // "." stops at a line feed, but not at a carriage return.
      {"draw line\nrequires", "-"},
      {"draw line\rrequires", "OXLE_DRAW_ARGUMENT plots"},
  };
  for (const DiagnosticHelpCase& c : cases) EXPECT_EQ(help_of(c.message), c.expected) << c.message;
}

TEST(DiagnosticHelp, OnlyTheFirst8192CharactersAreSearched) {
  const std::string words = "Unknown function:";
  // Two-byte characters: the cut counts characters, not bytes.
  std::string pad;
  for (std::size_t i = 0; i + words.size() < DIAGNOSTIC_HELP_MAX_CHARS; ++i) pad += "\xC3\xA9";
  EXPECT_EQ(help_of(pad + words), "OXLE_UNKNOWN_FUNCTION errors");
  EXPECT_EQ(help_of(pad + "\xC3\xA9" + words), "-");
  EXPECT_EQ(help_of(std::string(DIAGNOSTIC_HELP_MAX_CHARS, 'x') + words), "-");
  // A match that begins inside the kept text but ends past it is cut too.
  EXPECT_EQ(help_of(std::string(DIAGNOSTIC_HELP_MAX_CHARS - 5, 'x') + words), "-");
}

TEST(DiagnosticHelp, InvalidUtf8StillGetsHelp) {
  EXPECT_EQ(help_of("Unknown function: \xFF\xFE"), "OXLE_UNKNOWN_FUNCTION errors");
  EXPECT_EQ(help_of("\xC3 sma requires argument: period"), "OXLE_CALL_ARGUMENTS sma");
  EXPECT_EQ(help_of("\xED\xA0\x80"), "-");  // an encoded surrogate
  // Each bad byte counts as one character of the kept text.
  EXPECT_EQ(help_of(std::string(DIAGNOSTIC_HELP_MAX_CHARS, '\xFF') + "Unknown function:"), "-");
}

TEST(DiagnosticHelp, RecordHasFixedMembersAndLeavesTheTableAlone) {
  Json help = diagnostic_help("Unknown identifier: fast");
  std::vector<std::string> keys;
  for (const auto& item : help.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "documentationId", "summary", "fix"}));
  EXPECT_EQ(help["summary"], "The referenced value is not declared at this use.");
  EXPECT_EQ(help["fix"],
            "Check spelling and declaration order. Preserve the original source location, including a pinned "
            "library location when supplied.");
  help["summary"] = "changed";
  help["pattern"] = "x";
  EXPECT_EQ(diagnostic_help("Unknown identifier: fast")["summary"],
            "The referenced value is not declared at this use.");
  EXPECT_EQ(diagnostic_rules()[2].summary, "The referenced value is not declared at this use.");
}

// The help service is process-wide: every test leaves it as it found it.
class DiagnosticWithHelp : public ::testing::Test {
 protected:
  void SetUp() override { install_diagnostic_help(&diagnostic_help); }
  void TearDown() override { install_diagnostic_help(nullptr); }
};

TEST_F(DiagnosticWithHelp, ErrorDiagnosticCarriesTheHelp) {
  OxleErrorFields fields;
  fields.line = 4;
  fields.col = 9;
  fields.hint = "check the call";
  const Json record = diagnostic(OxleError("sma requires argument: period", std::move(fields)));
  ASSERT_TRUE(record.contains("help"));
  EXPECT_EQ(record["help"], diagnostic_help("sma requires argument: period"));
  EXPECT_EQ(record["help"]["documentationId"], "sma");
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "severity", "line", "column", "endLine", "endColumn",
                                            "help", "hint"}));

  EXPECT_FALSE(diagnostic(OxleError("color_rgb channels must be integers 0..255.")).contains("help"));
}

// The patterns are searched in a rewritten form that cannot backtrack
// quadratically; on messages made of the rules' own words it must find exactly
// what the written pattern finds.
TEST(DiagnosticHelp, SearchedPatternsMatchLikeTheWrittenOnes) {
  const std::vector<std::string> words = {"draw", "Draw", "requires", "invalid", "unsupported", "requested",
                                          "context", "position", "history", "Library ", "library", "hash",
                                          "series", "limit", "source", "byte", "risk", "size", "excludes",
                                          "requires explicit", "stream", "broker", "x", " ", "\n", "."};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (const DiagnosticRule& rule : diagnostic_rules()) {
    const UnicodeRegex written("(*LF)" + std::string(rule.pattern), true);
    const UnicodeRegex searched("(*LF)" + searched_pattern(rule.pattern), true);
    for (int n = 0; n < 400; ++n) {
      std::string message;
      const int count = static_cast<int>(next() % 8);
      for (int k = 0; k < count; ++k) message += words[next() % words.size()];
      EXPECT_EQ(written.search(message).has_value(), searched.search(message).has_value())
          << rule.code << " on \"" << message << "\"";
    }
  }
  // The slow case of the written form: many openings of «draw.*...» and no ending.
  std::string long_message;
  while (long_message.size() < DIAGNOSTIC_HELP_MAX_CHARS - 100) long_message += "draw";
  EXPECT_TRUE(diagnostic_help(long_message).is_null());
  EXPECT_FALSE(diagnostic_help(long_message + "\ndraw requires").is_null());
}

}  // namespace
}  // namespace vexlo::oxle
