/*
 * Checks the record of a user study against the candidate it is meant to cover and returns a
 * receipt stating whether the study qualifies. The Strict models judge each field by itself;
 * qualify_learning then applies the rules that span records, in the order candidate, participants,
 * artifact files, attempts. A contradiction among these is refused at once, whereas a consistent
 * study that merely falls short comes back with `qualified` false and its figures. The evidence
 * directory is consulted only when the study lists artifacts.
 */
#include "research/experiments/learning_acceptance.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/file_digest.h"
#include "research/alerts/alert_json.h"

namespace vexlo::research {
namespace {

namespace fs = std::filesystem;

// Both the one accepted kind and the value filled in when the study names none.
constexpr std::string_view STUDY_KIND = "user-operated-trader-study-1";
constexpr std::string_view SCOPE =
    "Human-observed packaged usability only. Synthetic/automated fixtures cannot qualify representative traders; "
    "this receipt does not qualify provider, native performance or public release gates.";
constexpr std::string_view OTHER_CANDIDATE =
    "Learning evidence belongs to a different frozen candidate or documentation build.";
constexpr std::string_view INCONSISTENT_IDENTITY = "Candidate build/source identity is inconsistent.";
constexpr std::string_view DUPLICATE_PARTICIPANT = "Participant identities must be unique pseudonyms.";
constexpr std::string_view OUTSIDE = "Study artifacts must be inside the explicit evidence directory.";
// Shared by several causes, among them an unresolvable path, a path that leads outside the
// directory and a file that yields no digest, so the text does not tell them apart.
constexpr std::string_view UNAVAILABLE = "Study artifact is unavailable or outside its bound.";
constexpr std::string_view CHECKSUM_FAILED = "Study artifact checksum failed.";
// Also the answer when an attempt names someone who is not among the participants.
constexpr std::string_view ONE_ATTEMPT =
    "Each participant/task needs one final scored attempt; retries belong in its notes.";
constexpr std::string_view MISSING_EVIDENCE = "Attempt refers to missing evidence.";

using alert_json::refuse;

// An empty text passes, so the caller has to fix the length itself.
bool ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ^\d{8}T\d{6}Z-[a-f0-9]{12}$ with ASCII digits only: a timestamp, not any
// script's decimal digits.
std::optional<std::string> build_id_rule(const Json& value) {
  const std::string_view id = value.get_ref<const std::string&>();
  // The length comes first because the later tests index and slice by position: 8 digits, `T`, 6
  // digits, `Z-` and 12 hexadecimal characters add up to 29.
  const bool ok = id.size() == 29 && ascii_digits(id.substr(0, 8)) && id[8] == 'T' && ascii_digits(id.substr(9, 6)) &&
                  id.substr(15, 2) == "Z-" && is_lower_hex(id.substr(17), 12);
  if (ok) return std::nullopt;
  return "Input should be a UTC build timestamp, a hyphen and 12 lowercase hexadecimal characters";
}

std::optional<std::string> sha256_rule(const Json& value) {
  if (is_lower_hex(value.get_ref<const std::string&>(), 64)) return std::nullopt;
  return "Input should be 64 lowercase hexadecimal characters";
}

std::optional<std::string> pseudonym_rule(const Json& value) {
  const std::string_view id = value.get_ref<const std::string&>();
  // Explicit ranges keep the rule independent of the locale. Bytes outside ASCII fall in none of
  // them, so the size in bytes is also the number of characters.
  const bool ok = !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (ok) return std::nullopt;
  return "Input should be 1 to 32 characters from A-Z, a-z, 0-9, '_' and '-'";
}

// Sees one participant at a time; that ids do not repeat is checked in qualify_learning.
const Strict& participant() {
  static const Strict model{"Participant",
                            {
                                text("id").require().rule(pseudonym_rule),
                                text("experience").require().choice({"novice", "intermediate", "experienced"}),
                            }};
  return model;
}

const Strict& artifact() {
  static const Strict model{"Artifact",
                            {
                                text("path").require().length(1, 256),
                                text("sha256").require().rule(sha256_rule),
                            }};
  return model;
}

// The indices are only required to be one to eight integers here, because their upper bound
// depends on the study's artifact list. The longest duration, 14400 seconds, is four hours.
const Strict& attempt() {
  static const Strict model{
      "Attempt",
      {
          text("participant").require(),
          text("task").require().choice(std::vector<std::string>(LEARNING_TASKS.begin(), LEARNING_TASKS.end())),
          flag("success").require(),
          flag("developerAssistance").require(),
          integer("durationSeconds").require().range(1, 14400),
          list("artifactIndices").require().of(Kind::Integer).length(1, 8),
          text("notes").length(0, 1000).with_default(""),
      }};
  return model;
}

// True when `path` is `root` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& root) {
  // Comparing components instead of characters keeps `/data/study2` from counting as inside
  // `/data/study`. Both paths must be resolved beforehand, as `..` would be compared like any
  // other name.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Goes from the path's text to its resolved location and then to the file's content, so nothing is
// read until the location has been accepted.
void verify_artifact(const fs::path& root, const Json& entry) {
  const std::string& relative = entry["path"].get_ref<const std::string&>();
  const fs::path path(relative);
  // Decided on the text alone, before the file system is touched.
  if (path.is_absolute() || std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == ".."; })) {
    refuse(OUTSIDE);
  }
  // The operating system would stop reading a name at a NUL byte.
  if (relative.find('\0') != std::string::npos) refuse(UNAVAILABLE);
  std::error_code error;
  // Resolving follows symbolic links, so a link within the directory that points elsewhere shows
  // its real target to the containment test.
  const fs::path resolved = fs::weakly_canonical(root / path, error);
  if (error || !inside(resolved, root)) refuse(UNAVAILABLE);
  const std::optional<std::string> sha = bounded_file_sha256(resolved, {MAX_STUDY_ARTIFACT_BYTES});
  if (!sha) refuse(UNAVAILABLE);
  // sha256_rule has already held the recorded digest to lowercase, which allows a plain text
  // comparison.
  if (*sha != entry["sha256"].get_ref<const std::string&>()) refuse(CHECKSUM_FAILED);
}

// Makes the directory absolute and resolves it, because inside compares it component by component
// with resolved artifact paths. An empty last component would match no file name, so it is cut
// off, except where the path is the file system root itself.
fs::path evidence_root(const fs::path& directory) {
  std::error_code error;
  const fs::path absolute = fs::absolute(directory, error);
  if (error) refuse(UNAVAILABLE);
  fs::path root = fs::weakly_canonical(absolute, error);
  if (error) refuse(UNAVAILABLE);
  // A directory named with a trailing separator that does not exist keeps an
  // empty last component; no file lies below that.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

}  // namespace

// Serves both the candidate named in the study and the expected one, so the two are held to the
// same form before they are compared.
const Strict& study_candidate() {
  static const Strict model{"Candidate",
                            {
                                text("buildId").require().rule(build_id_rule),
                                text("sourceDigest").require().rule(sha256_rule),
                                text("documentationSha256").require().rule(sha256_rule),
                            }};
  return model;
}

// At least one participant is needed, but attempts and artifacts may be empty lists, which lets an
// unfinished study be reported on instead of rejected.
const Strict& learning_study() {
  static const Strict model{"LearningStudy",
                            {
                                integer("schemaVersion").one_of({1}).with_default(1),
                                text("kind").choice({std::string(STUDY_KIND)}).with_default(STUDY_KIND),
                                record("candidate", study_candidate()).require(),
                                flag("synthetic").require(),
                                list("participants").require().of(participant()).length(1, 50),
                                list("attempts").require().of(attempt()).at_most(200),
                                list("artifacts").require().of(artifact()).at_most(400),
                                list("unresolvedCriticalFailures").of(Kind::Text).at_most(100),
                            }};
  return model;
}

Json qualify_learning(const Json& study_input, const Json& expected_input, const fs::path& evidence_dir) {
  const Json study = learning_study().complete(study_input);
  const Json expected = study_candidate().complete(expected_input);
  const Json& candidate = study["candidate"];
  for (const char* key : {"buildId", "sourceDigest", "documentationSha256"}) {
    if (candidate[key] != expected[key]) refuse(OTHER_CANDIDATE);
  }
  const std::string& build_id = candidate["buildId"].get_ref<const std::string&>();
  const std::string& source = candidate["sourceDigest"].get_ref<const std::string&>();
  // The build id has to end in the first 12 characters of the source digest: a digest starting
  // `0123456789ab` needs an id ending `-0123456789ab`.
  if (!build_id.ends_with(std::string_view(source).substr(0, 12))) refuse(INCONSISTENT_IDENTITY);

  std::set<std::string> ids;
  for (const Json& p : study["participants"]) {
    if (!ids.insert(p["id"].get<std::string>()).second) refuse(DUPLICATE_PARTICIPANT);
  }

  const Json& artifacts = study["artifacts"];
  // With no artifacts listed, any attempt is refused further down, since it must carry at least
  // one index and none can be in range.
  if (!artifacts.empty()) {
    const fs::path root = evidence_root(evidence_dir);
    // Every listed artifact is verified, whether or not an attempt refers to it.
    for (const Json& entry : artifacts) verify_artifact(root, entry);
  }

  std::set<std::pair<std::string, std::string>> recorded;
  std::size_t unassisted = 0;
  for (const Json& a : study["attempts"]) {
    const std::string& who = a["participant"].get_ref<const std::string&>();
    // The membership test comes first, so a pair is only recorded for a listed participant; a
    // failed insertion means the same participant and task came up before.
    if (!ids.contains(who) || !recorded.emplace(who, a["task"].get<std::string>()).second) refuse(ONE_ATTEMPT);
    for (const Json& index : a["artifactIndices"]) {
      const std::int64_t i = index.get<std::int64_t>();
      // Indices count from zero: with three artifacts, 0 to 2 are accepted.
      if (i < 0 || static_cast<std::size_t>(i) >= artifacts.size()) refuse(MISSING_EVIDENCE);
    }
    // A success with developer help still counts towards coverage but not towards the rate.
    if (a["success"].get<bool>() && !a["developerAssistance"].get<bool>()) ++unassisted;
  }
  // Every recorded pair is a listed participant's and unique, so coverage is
  // a matter of count.
  const std::size_t participants = ids.size();
  const std::size_t required = participants * LEARNING_TASKS.size();
  const bool coverage = recorded.size() == required;
  // Divides by the attempts required, not by those recorded, so missing attempts lower the rate.
  // If 40 are required and 30 were recorded, all unassisted successes, the rate is 0.75. The
  // model's minimum of one participant keeps that factor of the divisor above zero.
  const double rate = static_cast<double>(unassisted) / static_cast<double>(required);
  const bool synthetic = study["synthetic"].get<bool>();
  const std::size_t failures = study["unresolvedCriticalFailures"].size();
  // All the conditions have to hold together; a synthetic study does not qualify however good its
  // figures are.
  const bool qualified =
      !synthetic && participants >= MIN_STUDY_PARTICIPANTS && coverage && rate >= MIN_UNASSISTED_SUCCESS_RATE &&
      failures == 0;

  Json out = Json::object();
  out["schemaVersion"] = 1;
  out["qualified"] = qualified;
  out["status"] = qualified ? "passed" : "external-acceptance-incomplete";
  out["candidate"] = expected;
  // Participants and unresolved failures enter the receipt as counts, without the ids or the
  // texts.
  out["participants"] = participants;
  out["requiredAttempts"] = required;
  out["recordedAttempts"] = study["attempts"].size();
  out["unassistedSuccesses"] = unassisted;
  out["unassistedSuccessRate"] = rate;
  out["completeTaskCoverage"] = coverage;
  out["verifiedArtifacts"] = artifacts.size();
  out["synthetic"] = synthetic;
  out["unresolvedCriticalFailures"] = failures;
  out["scope"] = SCOPE;
  return out;
}

}  // namespace vexlo::research
