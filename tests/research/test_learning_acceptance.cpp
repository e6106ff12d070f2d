// Learning-study acceptance over real evidence files in a temporary folder:
// the qualification rule, the attempt bookkeeping, and every way an artifact
// can leave its directory or its bound.
#include "research/experiments/learning_acceptance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../refusal.h"
#include "common/sha256.h"
#include "foundation/request_model.h"
#include "../temp_folder.h"

namespace vexlo::research {
namespace {

namespace fs = std::filesystem;
using vexlo::testing::refusal;

// Twelve distinctive characters plus 52 nines make 64, the length of a hexadecimal SHA-256. The
// first twelve reappear as the tail of the default build id below, which is what ties the build to
// its source.
const std::string SOURCE = "abcdef012345" + std::string(52, '9');
const std::string DOCS(64, 'd');

// The default argument yields a consistent candidate. Tests pass another build id to break that
// link or the id's format while both digests stay valid.
Json candidate(std::string build_id = "20250101T120000Z-abcdef012345") {
  return {{"buildId", std::move(build_id)}, {"sourceDigest", SOURCE}, {"documentationSha256", DOCS}};
}

// Gives each test a fresh evidence folder with one real file in it. A test starts from a
// well-formed study, changes one thing and checks the receipt or the refusal message, so the
// change under test is the one that decides the outcome.
class LearningStudy : public ::testing::Test {
 protected:
  LearningStudy()
      : root_(folder_.path()), evidence_(root_ / "evidence") {
    fs::create_directories(evidence_);
    // Becomes artifact 0 of each study, the one the attempts point to. Its record keeps the hash
    // of "notes", so rewriting the file later makes the record stale.
    recording_ = artifact("session/recording.txt", "notes");
  }

  // Writes an evidence file and returns its artifact record.
  Json artifact(const std::string& relative, const std::string& bytes) {
    const fs::path path = evidence_ / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it back. Binary mode keeps the bytes on disk equal to the bytes
    // hashed on the next line.
    std::ofstream(path, std::ios::binary) << bytes;
    return {{"path", relative}, {"sha256", sha256_hex(bytes)}};
  }

  // `participants` pseudonyms with one attempt at each task; the first
  // `successes` attempts succeed unaided, the rest fail.
  Json study(int participants, int successes) {
    Json out = {{"candidate", candidate()}, {"synthetic", false}, {"participants", Json::array()},
                {"attempts", Json::array()}, {"artifacts", Json::array({recording_})}};
    // Counts attempts across all participants instead of restarting for each one. With four tasks,
    // study(5, 17) gives successes to attempts 0 to 16, so the three failures are the last three
    // attempts of trader-4.
    int n = 0;
    for (int p = 0; p < participants; ++p) {
      const std::string id = "trader-" + std::to_string(p);
      out["participants"].push_back({{"id", id}, {"experience", "novice"}});
      for (std::string_view task : LEARNING_TASKS) {
        out["attempts"].push_back({{"participant", id},
                                   {"task", task},
                                   {"success", n < successes},
                                   {"developerAssistance", false},
                                   {"durationSeconds", 600},
                                   {"artifactIndices", {0}}});
        ++n;
      }
    }
    return out;
  }

  // Passes the default candidate as the expected one, so a study from study() matches it. Tests of
  // a mismatch call qualify_learning directly with their own expectation.
  Json qualify(const Json& s) { return qualify_learning(s, candidate(), evidence_); }
  std::string refused(const Json& s) { return refusal([&] { qualify(s); }); }

  // Members are initialised in this order, whatever the constructor's list says: root_ reads
  // folder_ and evidence_ reads root_. Moving folder_ down would build the paths from an object
  // that does not exist yet.
  vexlo::testing::TempFolder folder_;
  fs::path root_;
  fs::path evidence_;
  Json recording_;
};

// Each case but the first takes a study that would pass and spoils one condition, showing that a
// good success rate alone does not qualify it.
TEST_F(LearningStudy, QualificationRule) {
  // Five participants at four tasks make 20 attempts, and 18 / 20 = 0.9 is enough.
  const Json passed = qualify(study(5, 18));
  // The whole receipt is compared as text, so key order, number format and the scope wording are
  // all pinned. Adding or reordering a field breaks this check.
  EXPECT_EQ(write_json(passed),
            R"({"schemaVersion":1,"qualified":true,"status":"passed","candidate":)" + write_json(candidate()) +
                R"(,"participants":5,"requiredAttempts":20,"recordedAttempts":20,"unassistedSuccesses":18,)"
                R"("unassistedSuccessRate":0.9,"completeTaskCoverage":true,"verifiedArtifacts":1,"synthetic":false,)"
                R"("unresolvedCriticalFailures":0,"scope":"Human-observed packaged usability only. Synthetic/automated )"
                R"(fixtures cannot qualify representative traders; this receipt does not qualify provider, native )"
                R"(performance or public release gates."})");

  // One success fewer gives 17 / 20 = 0.85. The study is still accepted and gets a receipt;
  // falling short is a status, not a refusal.
  const Json short_of_rate = qualify(study(5, 17));
  EXPECT_FALSE(short_of_rate["qualified"].get<bool>());
  EXPECT_EQ(short_of_rate["status"], "external-acceptance-incomplete");
  EXPECT_EQ(short_of_rate["unassistedSuccessRate"], 0.85);

  // Four participants succeed at all 16 of their attempts, yet four people are too few.
  EXPECT_FALSE(qualify(study(4, 16))["qualified"].get<bool>());
  Json synthetic = study(5, 20);
  synthetic["synthetic"] = true;
  EXPECT_FALSE(qualify(synthetic)["qualified"].get<bool>());
  Json failure = study(5, 20);
  // The study lists failures as texts, while the receipt carries their number, here 1.
  failure["unresolvedCriticalFailures"] = {"Backtest crashed on reopen."};
  const Json failed = qualify(failure);
  EXPECT_FALSE(failed["qualified"].get<bool>());
  EXPECT_EQ(failed["unresolvedCriticalFailures"], 1);

  // A missing attempt leaves the coverage incomplete even at a rate of 0.95.
  Json missing = study(5, 20);
  // Leaves 19 successful attempts. The expected rate is 19 / 20 = 0.95 and not 19 / 19 = 1, so the
  // divisor is the required number of attempts, not the recorded one.
  missing["attempts"].erase(missing["attempts"].size() - 1);
  const Json uncovered = qualify(missing);
  EXPECT_FALSE(uncovered["completeTaskCoverage"].get<bool>());
  EXPECT_EQ(uncovered["unassistedSuccessRate"], 0.95);
  EXPECT_FALSE(uncovered["qualified"].get<bool>());

  // Help from a developer: recorded, not counted.
  Json assisted = study(5, 20);
  // Three assisted successes drop out of the count: 20 - 3 = 17, which is again below the rate.
  for (int i = 0; i < 3; ++i) assisted["attempts"][i]["developerAssistance"] = true;
  const Json helped = qualify(assisted);
  EXPECT_EQ(helped["recordedAttempts"], 20);
  EXPECT_EQ(helped["unassistedSuccesses"], 17);
  EXPECT_FALSE(helped["qualified"].get<bool>());
}

// These studies break a link between records that are well formed on their own, so they are
// refused with an exception instead of receiving an unqualified receipt.
TEST_F(LearningStudy, AttemptsAndIdentities) {
  const std::string one_attempt = "Each participant/task needs one final scored attempt; retries belong in its notes.";
  Json twice = study(5, 20);
  twice["attempts"].push_back(twice["attempts"][0]);
  EXPECT_EQ(refused(twice), one_attempt);
  Json stranger = study(5, 20);
  // An attempt by someone outside the participant list gets the same message as a duplicate
  // attempt.
  stranger["attempts"][3]["participant"] = "nobody";
  EXPECT_EQ(refused(stranger), one_attempt);

  Json past_end = study(5, 20);
  past_end["attempts"][2]["artifactIndices"] = {0, 1};  // one artifact: index 1 is its count
  EXPECT_EQ(refused(past_end), "Attempt refers to missing evidence.");
  // A negative index has to be caught as well; comparing it with the list size from above alone
  // would let it through.
  past_end["attempts"][2]["artifactIndices"] = {-1};
  EXPECT_EQ(refused(past_end), "Attempt refers to missing evidence.");

  Json same_id = study(5, 20);
  same_id["participants"][4]["id"] = "trader-0";
  EXPECT_EQ(refused(same_id), "Participant identities must be unique pseudonyms.");

  // The build id must end with the start of the source digest, even when the
  // study names exactly the expected candidate.
  Json inconsistent = study(5, 20);
  // The id ends in 012346 while the digest starts with abcdef012345. Study and expectation carry
  // the same id, so comparing them finds no difference and the check of id against digest has to
  // refuse.
  inconsistent["candidate"] = candidate("20250101T120000Z-abcdef012346");
  EXPECT_EQ(refusal([&] { qualify_learning(inconsistent, candidate("20250101T120000Z-abcdef012346"), evidence_); }),
            "Candidate build/source identity is inconsistent.");
  Json other_docs = candidate();
  other_docs["documentationSha256"] = std::string(64, 'e');
  EXPECT_EQ(refusal([&] { qualify_learning(study(5, 20), other_docs, evidence_); }),
            "Learning evidence belongs to a different frozen candidate or documentation build.");
}

TEST_F(LearningStudy, StrictRecords) {
  using foundation::RequestValidationError;
  // Writes one value at a JSON pointer into an otherwise good study. A pointer to an absent key,
  // such as /attempts/0/retry or /kind, creates it, so the same helper covers undeclared and
  // omitted fields.
  const auto invalid = [&](const char* pointer, Json value) {
    Json s = study(5, 20);
    s[Json::json_pointer(pointer)] = std::move(value);
    return refusal<RequestValidationError>([&] { qualify(s); });
  };
  EXPECT_EQ(invalid("/synthetic", "false"), "synthetic: Input should be a valid boolean");
  EXPECT_EQ(invalid("/attempts/0/success", 1), "attempts.0.success: Input should be a valid boolean");
  // 600.0 is whole but stored as a floating-point number, and the number's kind decides, not its
  // value.
  EXPECT_EQ(invalid("/attempts/0/durationSeconds", 600.0), "attempts.0.durationSeconds: Input should be a valid integer");
  EXPECT_EQ(invalid("/attempts/0/artifactIndices/0", 0.0), "attempts.0.artifactIndices.0: Input should be a valid integer");
  EXPECT_EQ(invalid("/attempts/0/retry", true), "attempts.0.retry: Extra inputs are not permitted");
  EXPECT_EQ(invalid("/attempts/0/task", "other"),
            "attempts.0.task: Input should be 'create-and-style', 'convert-pine', 'data-backtest-explain' or "
            "'research-reopen'");
  EXPECT_EQ(invalid("/participants/0/id", "trader 0"),
            "participants.0.id: Input should be 1 to 32 characters from A-Z, a-z, 0-9, '_' and '-'");
  EXPECT_EQ(invalid("/candidate/buildId", "20250101T120000Z-ABCDEF012345"),
            "candidate.buildId: Input should be a UTC build timestamp, a hyphen and 12 lowercase hexadecimal characters");
  // Digits of other scripts are no timestamp.
  EXPECT_EQ(invalid("/candidate/buildId", "２0250101T120000Z-abcdef012345"),
            "candidate.buildId: Input should be a UTC build timestamp, a hyphen and 12 lowercase hexadecimal characters");
  EXPECT_EQ(invalid("/kind", "survey"), "kind: Input should be 'user-operated-trader-study-1'");
  EXPECT_EQ(invalid("/participants", Json::array()), "participants: Input should have at least 1 item");
  // The expected candidate is validated as a record of its own, so the field names carry no
  // "candidate." prefix. Both missing fields are reported together.
  EXPECT_EQ(refusal<RequestValidationError>([&] { qualify_learning(study(5, 20), {{"buildId", "x"}}, evidence_); }),
            "sourceDigest: Field required; documentationSha256: Field required");
}

TEST_F(LearningStudy, ArtifactsStayInsideTheirDirectoryAndBound) {
  // Two messages separate two stages: a path that leaves the directory by its spelling, and a path
  // that looks inside but cannot be used once the file system is consulted.
  const std::string inside = "Study artifacts must be inside the explicit evidence directory.";
  const std::string unavailable = "Study artifact is unavailable or outside its bound.";
  const auto with_artifact = [&](Json entry) {
    Json s = study(5, 20);
    s["artifacts"].push_back(std::move(entry));
    return s;
  };
  // The true hash of outside.txt, so the link to that file is refused for where it leads and not
  // for its contents.
  const std::string hash = sha256_hex("secret");
  std::ofstream(root_ / "outside.txt") << "secret";
  fs::create_symlink(root_ / "outside.txt", evidence_ / "link-out");
  fs::create_directories(evidence_ / "folder");
  {
    std::ofstream(evidence_ / "big.bin");
    // Growing the empty file fills it with zero bytes, one more than the bound allows.
    fs::resize_file(evidence_ / "big.bin", MAX_STUDY_ARTIFACT_BYTES + 1);
  }
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait forever.
  // The check must turn it away without hanging.
  ASSERT_EQ(::mkfifo((evidence_ / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  // In the last path the explicit length 24 covers 21 characters, a zero byte and ".x". Cut at the
  // zero byte, it would name the existing recording, so the full string has to be judged.
  const Case cases[] = {
      {"../outside.txt", inside},
      {"session/../../outside.txt", inside},
      {(root_ / "outside.txt").string(), inside},
      {"link-out", unavailable},
      {"folder", unavailable},
      {".", unavailable},
      {"big.bin", unavailable},
      {"pipe", unavailable},
      {"absent.txt", unavailable},
      {std::string("session/recording.txt\0.x", 24), unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(with_artifact({{"path", c.path}, {"sha256", hash}})), c.message) << c.path;
  }

  // At the bound exactly, and through a link that stays inside, a file passes.
  {
    std::ofstream(evidence_ / "full.bin");
    fs::resize_file(evidence_ / "full.bin", MAX_STUDY_ARTIFACT_BYTES);
  }
  // Matches what resize_file leaves in full.bin, so its checksum can be computed without reading
  // the file.
  const std::string zeros(MAX_STUDY_ARTIFACT_BYTES, '\0');
  fs::create_symlink("session/recording.txt", evidence_ / "link-in");
  Json fine = with_artifact({{"path", "full.bin"}, {"sha256", sha256_hex(zeros)}});
  fine["artifacts"].push_back({{"path", "link-in"}, {"sha256", sha256_hex("notes")}});
  // The recording, full.bin and link-in make three. No attempt refers to the last two, but they
  // are verified and counted too.
  EXPECT_EQ(qualify(fine)["verifiedArtifacts"], 3);

  // The evidence folder itself may be reached through a link.
  fs::create_directory_symlink(evidence_, root_ / "evidence-link");
  EXPECT_TRUE(qualify_learning(study(5, 20), candidate(), root_ / "evidence-link")["qualified"].get<bool>());

  // Changed bytes; and artifacts are checked in list order.
  std::ofstream(evidence_ / "session/recording.txt") << "edited";
  // The record still holds the hash of "notes". This has to come last in the test, because from
  // here on each study containing the recording fails.
  EXPECT_EQ(refused(study(5, 20)), "Study artifact checksum failed.");
  // "../x" at index 1 would give the directory message, but the edited recording at index 0 is
  // reached first and its checksum failure is reported.
  EXPECT_EQ(refused(with_artifact({{"path", "../x"}, {"sha256", hash}})), "Study artifact checksum failed.");
}

}  // namespace
}  // namespace vexlo::research
