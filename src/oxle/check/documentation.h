#pragma once
// The public behaviour contract of every builtin (how much history it needs,
// what it does with missing input, how its work grows), the documentation topic
// of each language feature, and the identity of the shipped language reference.
//
// The editor, the offline reference, the capability catalogue and agents show
// the behaviour texts; the diagnostic help rules pick a function's topic by its
// name here. In the cost texts n counts bars, p is the period and k the number
// of elements of a collection: they state growth of work, not measured time.
//
// STAYS IN STEP with the signature table and the reference builtins:
// behavior_contract() refuses to hand out texts that do not cover both exactly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/json.h"

namespace vexlo::oxle {

struct BehaviorText {
  std::string warmup;
  std::string missing;
  std::string cost;

  friend bool operator==(const BehaviorText&, const BehaviorText&) = default;
};

// Builtin name (lower case) -> texts, sorted by name.
using BehaviorTable = std::map<std::string, BehaviorText, std::less<>>;

// BEHAVIOR: 159 names, the 155 ordinary builtins and ref_cell, ref_clone,
// ref_read, ref_write. Built once, on first use, and never changed; a fault in
// the assembly (a duplicate family member) is raised from every call.
const BehaviorTable& behavior_table();

// Gives each blank-separated name of `names` a new record with the three texts.
// A name that already has one: InvalidInputError "Duplicate documentation
// behavior: <name>".
void family(BehaviorTable& table, std::string_view names, std::string_view warmup, std::string_view missing,
            std::string_view cost);

// Refuses (InvalidInputError "Public behavior documentation coverage changed:
// ['abc', 'xyz']") when the two name sets differ, naming every name that is in
// only one of them, sorted.
void check_behavior_coverage(const std::set<std::string, std::less<>>& documented,
                             const std::set<std::string, std::less<>>& builtins);

// A copy of BEHAVIOR, after checking that its names are exactly the signature
// table's names and the reference builtins' names. Callers may change their copy.
BehaviorTable behavior_contract();

// FEATURE_TOPICS: the documentation topic of each of the 38 catalogue features,
// in the catalogue's feature order.
struct FeatureTopic {
  std::string_view feature;
  std::string_view topic;
};
std::span<const FeatureTopic> feature_topics();
// The topic of a feature name; nothing for a name that is no feature.
std::optional<std::string_view> feature_topic(std::string_view feature) noexcept;

// Where the language reference lives under the application root, and its bound.
inline constexpr std::string_view DOCUMENTATION_REFERENCE_PATH = application_files::DOCUMENTATION_REFERENCE;
inline constexpr std::uintmax_t DOCUMENTATION_MAX_BYTES = 4194304;

// The application root: the directory above the one holding the language
// library (in the build tree, the build directory, whose src/ holds it).
std::filesystem::path application_root();

// {schemaVersion: 1, referenceSha256, contentSha256, functionCount} of the
// reference file under `root`: the SHA-256 of its bytes and its members
// "documentationSha256" and "functions". Read afresh on every call. A file over
// DOCUMENTATION_MAX_BYTES: InvalidInputError "Packaged Oxle documentation
// exceeds its bound.", before reading. A missing or unreadable file or a missing
// member: RuntimeFailure; text that is no JSON: parse_json's InvalidInputError.
Json documentation_identity(const std::filesystem::path& root);
// The same under application_root().
Json documentation_identity();

// The content of the reference file as the build generates it from the tables:
// {"schemaVersion": 1, "functions": <count>, "documentationSha256": <digest of
// "entries">, "entries": [{name, params, required, warmup, missing, cost}, ...]},
// entries sorted by name. Fails as behavior_contract() does.
Json documentation_reference();

}  // namespace vexlo::oxle
