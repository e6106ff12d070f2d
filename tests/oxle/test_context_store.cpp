// The snapshot store against a real folder: content addressing, the refusals
// of the verified read, publication and the joint limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "common/sha256.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "../temp_folder.h"

namespace vexlo::oxle {
namespace {

namespace fs = std::filesystem;

// One hour in milliseconds, the candle spacing used by envelope_text and rows_context.
constexpr std::int64_t HOUR = 3600000;

using TempDir = ::vexlo::testing::TempFolder;

// Writes an envelope with hourly candles starting at time 0. The close text is inserted as it
// stands, so "100" and "100.0" stay different spellings of the number. The extra key goes in
// behind the last member of each row and must therefore bring its own leading comma. Zero rows
// give an empty candle list.
std::string envelope_text(const std::string& close = "100", const std::string& extra_row_key = "",
                          std::size_t rows = 2) {
  std::ostringstream out;
  out << R"({"exchange":"bybit","symbol":"BTCUSDT","market":"futures","timeframeMs":3600000,)"
      << R"("staleAfterMs":3599999,"gaps":"null","candles":[)";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) out << ",";
    out << R"({"time":)" << static_cast<std::int64_t>(i) * HOUR << R"(,"open":100,"high":101,"low":99,"close":)"
        << close << R"(,"volume":5,"final":true)" << extra_row_key << "}";
  }
  out << "]}";
  return out.str();
}

Value envelope(const std::string& text) { return value_from_json(parse_json(text)); }

// Runs the call and returns the text of what it threw. It catches any standard exception, so it
// checks the message but not the type; tests that care about the type use EXPECT_THROW.
std::string store_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A snapshot's file name is its id plus .json, which lets the tests find, damage or replace the
// file behind a receipt.
fs::path snapshot_file(const ContextStore& store, const Json& receipt) {
  return store.directory() / (receipt["id"].get<std::string>() + ".json");
}

// Binary mode keeps the bytes as stored, which matters because they are hashed and compared
// exactly.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file directly, going around the store, to plant content the store would not write
// itself.
void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(ContextStore, ImportIsContentAddressedAndIdempotent) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "data" / "oxle-contexts");
  // Importing the same content twice must give equal receipts, not just equal ids.
  const Json first = store.import_context(envelope(envelope_text()));
  const Json again = store.import_context(envelope(envelope_text()));
  EXPECT_EQ(first, again);
  // Other key order and blanks: same content, same id.
  const std::string spaced = R"({ "symbol": "BTCUSDT", "exchange": "bybit", "market": "futures",
      "gaps": "null", "staleAfterMs": 3599999, "timeframeMs": 3600000, "candles": [
      {"final": true, "volume": 5, "close": 100, "low": 99, "high": 101, "open": 100, "time": 0},
      {"time": 3600000, "open": 100, "high": 101, "low": 99, "close": 100, "volume": 5, "final": true}]})";
  EXPECT_EQ(store.import_context(envelope(spaced))["id"], first["id"]);
  // 100.0 is other content than 100.
  EXPECT_NE(store.import_context(envelope(envelope_text("100.0")))["id"], first["id"]);

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(store.directory())) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file is left behind";
  }
  // Four imports leave two files: three had the same content, and the one with 100.0 is the
  // second.
  EXPECT_EQ(files, 2U);

  const std::string bytes = read_all(snapshot_file(store, first));
  // The id is the SHA-256 of the exact file bytes, so anyone can verify a snapshot from its name
  // alone.
  EXPECT_EQ(sha256_hex(bytes), first["id"].get<std::string>());
  // Keys are stored sorted and without blanks. availableAt is added by the store: the first candle
  // opens at 0 and is available one timeframe later, at 3600000.
  EXPECT_TRUE(bytes.starts_with(R"({"candles":[{"availableAt":3600000,)")) << bytes;
  EXPECT_NE(bytes.find(R"("close":100,"final":true,"high":101)"), std::string::npos);
  EXPECT_EQ(bytes.back(), '}');

  // The mask drops the file type bits and leaves the permissions: the folder and the snapshot are
  // open to their owner only.
  struct stat info {};
  ASSERT_EQ(::stat(store.directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(snapshot_file(store, first).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  EXPECT_EQ(first["rowCount"], 2);
  EXPECT_EQ(first["start"], 0);
  // The end is the close of the last candle and not its opening time: the second row opens at
  // 3600000 and ends at 7200000.
  EXPECT_EQ(first["end"], 2 * HOUR);
  // The envelope did not name an alignment, so this is the default.
  EXPECT_EQ(first["alignment"], "asof");
  EXPECT_TRUE(first["calendarSummary"].is_null());
  // Reading the stored file back must rebuild the same receipt that the import returned.
  EXPECT_EQ(store.context_metadata(first["id"].get<std::string>()), first);
}

// Whole numbers keep all their 64 bits: the snapshot holds them as given, so
// its id is the digest of the envelope's own canonical text (written out here
// with the expected id), not of numbers rounded to doubles.
TEST(ContextStore, WholeNumbersPast53BitsKeepEveryDigit) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "s");
  // The volume 9007199254740993 is 2^53 + 1, which a double cannot hold and would turn into
  // ...992. The high of 9223372036854775807 is the largest signed 64-bit value.
  const std::string given = R"({"exchange":"bybit","symbol":"BTCUSDT","timeframeMs":60000,"staleAfterMs":60000,)"
                            R"("gaps":"null","alignment":"asof","candles":[)"
                            R"({"time":0,"open":100,"high":9223372036854775807,"low":99,"close":100.5,)"
                            R"("volume":9007199254740993,"final":true},)"
                            R"({"time":60000,"open":9007199254740993,"high":9007199254740993,"low":0.25,)"
                            R"("close":9007199254740992.0,"volume":18014398509481985,"final":true}]})";
  // Compared with the input, the keys are sorted, market appears as null, and availableAt is time
  // plus 60000, giving 60000 and 120000. The close keeps its .0, so a double stays distinct from a
  // whole number.
  const std::string canonical =
      R"({"alignment":"asof","candles":[{"availableAt":60000,"close":100.5,"final":true,)"
      R"("high":9223372036854775807,"low":99,"open":100,"time":0,"volume":9007199254740993},)"
      R"({"availableAt":120000,"close":9007199254740992.0,"final":true,"high":9007199254740993,"low":0.25,)"
      R"("open":9007199254740993,"time":60000,"volume":18014398509481985}],"exchange":"bybit","gaps":"null",)"
      R"("market":null,"staleAfterMs":60000,"symbol":"BTCUSDT","timeframeMs":60000})";
  const std::string id = "7c7761754fd5def341f17ec8eff5bd074f325d0c1009a980c23ded1eceb9de28";

  // The encoding is checked before the store is involved, so a failure here points at
  // normalization or encoding and not at the file handling.
  EXPECT_EQ(encode_context(*store_normalize(envelope(given))), canonical);
  const Json receipt = store.import_context(envelope(given));
  EXPECT_EQ(receipt["id"], id);
  EXPECT_EQ(read_all(snapshot_file(store, receipt)), canonical);
  // The verified read re-encodes the stored numbers to the same bytes.
  const NamedContexts resolved = store.resolve_contexts(Value(ValueMap{{"a", id}}));
  ASSERT_EQ(resolved.size(), 1U);
  // Index 1 is the second candle, the one whose open, close and volume are all beyond or at the
  // edge of exact doubles.
  const Value row = context_value(*resolved[0].second).as_map().at("candles").as_list().at(1);
  EXPECT_EQ(row.as_map().at("volume"), Value(std::int64_t{18014398509481985}));
  EXPECT_EQ(row.as_map().at("open"), Value(std::int64_t{9007199254740993}));
  // The close was written with .0 and must come back as a double, although its value is whole.
  EXPECT_TRUE(row.as_map().at("close").is_double());
}

TEST(ContextStore, ReceiptOfAnEmptyContext) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "s");
  // An envelope without candles is valid; it has no first or last row, so start and end are null
  // instead of 0.
  const Json r = store.import_context(envelope(envelope_text("100", "", 0)));
  EXPECT_EQ(r["rowCount"], 0);
  EXPECT_TRUE(r["start"].is_null());
  EXPECT_TRUE(r["end"].is_null());
}

TEST(ContextStore, StoreValidationRefusals) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "s");
  // Pairs an envelope with the exact refusal expected for it. Each text differs from a valid
  // envelope by one extra key in its rows.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {envelope_text("100", R"(,"volumeUnit":"base")"), "Unknown candle fields are not allowed in a context snapshot."},
      {envelope_text("100", R"(,"partial":1)"), "Candle completeness flags must be Boolean when supplied."},
      {envelope_text("100", R"(,"complete":"yes")"), "Candle completeness flags must be Boolean when supplied."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_message([&] { store.import_context(envelope(c.text)); }), c.message) << c.text;
  }
  // Validation has to come before the folder is created for this to hold.
  EXPECT_FALSE(fs::exists(store.directory())) << "a refused import creates nothing";
  // The envelope's own rules accept the extra key the store refuses.
  EXPECT_NO_THROW(normalize_context(envelope(envelope_text("100", R"(,"volumeUnit":"base")"))));
}

TEST(ContextStore, DamagedSnapshotsAreRefusedAndKept) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "s");
  const Json receipt = store.import_context(envelope(envelope_text()));
  const std::string id = receipt["id"].get<std::string>();
  const fs::path file = snapshot_file(store, receipt);
  const std::string good = read_all(file);

  // Last byte changed: checksum.
  std::string damaged = good;
  // Replaces the closing brace and keeps the length, so only the checksum can reveal the change at
  // this stage.
  damaged.back() = ' ';
  write_raw(file, damaged);
  EXPECT_EQ(store_message([&] { store.context_metadata(id); }),
            "Context snapshot checksum mismatch; original file was preserved.");
  EXPECT_EQ(store_message([&] { store.import_context(envelope(envelope_text())); }),
            "Context snapshot checksum mismatch; original file was preserved.")
      << "importing the same content keeps failing while the damaged file is there";
  // Neither the failed read nor the failed import may repair or replace the damaged file.
  EXPECT_EQ(read_all(file), damaged);
  // Restores the valid bytes so that the later steps do not trip over this damage.
  write_raw(file, good);

  // Re-encoded with blanks and stored under the digest of its new bytes.
  const std::string spaced = write_json(parse_json(good), JsonWriteOptions{.spaced = true});
  const std::string spaced_id = sha256_hex(spaced);
  // The name matches the digest of these bytes, so the checksum passes and only the comparison
  // with the canonical encoding can refuse the file.
  write_raw(store.directory() / (spaced_id + ".json"), spaced);
  EXPECT_EQ(store_message([&] { store.context_metadata(spaced_id); }),
            "Context snapshot is not canonical normalized data.");

  // Not JSON, under its own digest.
  const std::string junk = "{not json";
  // The checksum passes here too, which takes the read as far as parsing.
  write_raw(store.directory() / (sha256_hex(junk) + ".json"), junk);
  EXPECT_EQ(store_message([&] { store.context_metadata(sha256_hex(junk)); }),
            "Context snapshot contains invalid data; original file was preserved.");

  // A symbolic link in place of the file.
  const fs::path target = tmp.path() / "elsewhere.json";
  // The link's target holds the right bytes, so the refusal is due to the link itself and not to
  // the content.
  write_raw(target, good);
  // The file has to go first, because a link cannot be created over an existing name.
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(store_message([&] { store.context_metadata(id); }), "Context snapshot cannot be read safely.");

  // A folder in place of the file.
  const std::string other = sha256_hex("other");
  // The name is a well-formed id, so the read gets past the id check and is stopped by the type of
  // the entry.
  fs::create_directory(store.directory() / (other + ".json"));
  EXPECT_EQ(store_message([&] { store.context_metadata(other); }), "Context snapshot is not a bounded regular file.");

  EXPECT_EQ(store_message([&] { store.context_metadata("ABC"); }),
            "Context ID must be exactly 64 lowercase hexadecimal characters.");
  // A well-formed id with no file has its own exception type, so callers can tell missing from
  // damaged.
  EXPECT_THROW(store.context_metadata(std::string(64, 'a')), ContextSnapshotMissing);
}

TEST(ContextStore, SymlinkedStoreFolderIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  const ContextStore store(tmp.path() / "link");
  EXPECT_EQ(store_message([&] { store.import_context(envelope(envelope_text())); }),
            "Oxle context directory must not be a symbolic link.");
  // The folder behind the link must stay empty: the refusal comes before anything is written
  // through it.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "real"));
}

TEST(ContextStore, ResolveAndMergeLimits) {
  TempDir tmp;
  const ContextStore store(tmp.path() / "s");
  const std::string id(64, 'a');
  // No folder yet: missing, distinct from other failures.
  EXPECT_THROW(store.resolve_contexts(Value(ValueMap{{"a", Value(id)}})), ContextSnapshotMissing);
  // An empty map is answered with an empty list even though the store folder does not exist yet.
  EXPECT_TRUE(store.resolve_contexts(Value(ValueMap{})).empty());

  std::vector<ValueMap::Entry> seventeen;
  // One more than the limit of 16, each with a malformed id. If the ids were checked first, the
  // message would be about them and not about the count.
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("c" + std::to_string(i), Value(std::string("bad id")));
  EXPECT_EQ(store_message([&] { store.resolve_contexts(Value(ValueMap(seventeen))); }),
            "At most 16 named Oxle contexts are allowed.")
      << "refused before any id or file is looked at";
  // The name starts with a digit, which an identifier may not do.
  EXPECT_EQ(store_message([&] { store.resolve_contexts(Value(ValueMap{{"9x", Value(id)}})); }),
            "Context names must be Oxle identifiers of at most 128 characters.");

  const Json receipt = store.import_context(envelope(envelope_text()));
  const Value ref(receipt["id"].get<std::string>());
  std::vector<ValueMap::Entry> inline_ten, refs_seven;
  // Ten inline contexts and seven references each stay below 16, but together they make 17, so
  // only the combined count can refuse them.
  for (int i = 0; i < 10; ++i) inline_ten.emplace_back("i" + std::to_string(i), envelope(envelope_text()));
  for (int i = 0; i < 7; ++i) refs_seven.emplace_back("r" + std::to_string(i), ref);
  EXPECT_EQ(store_message([&] { store.merge_context_refs(Value(ValueMap(inline_ten)), Value(ValueMap(refs_seven))); }),
            "At most 16 combined Oxle contexts are allowed.");
  // The same name on both sides is refused; neither side silently wins.
  EXPECT_EQ(store_message([&] {
              store.merge_context_refs(Value(ValueMap{{"a", envelope(envelope_text())}}), Value(ValueMap{{"a", ref}}));
            }),
            "A context name cannot be both inline data and a saved snapshot reference.");

  const NamedContexts merged = store.merge_context_refs(Value(ValueMap{{"b", envelope(envelope_text("100.5"))}}),
                                                        Value(ValueMap{{"a", ref}}));
  ASSERT_EQ(merged.size(), 2U);
  // Inline contexts come first and references after them; sorting by name would have put "a" in
  // front.
  EXPECT_EQ(merged[0].first, "b");
  EXPECT_EQ(merged[1].first, "a");
  EXPECT_EQ(merged[1].second->candles.size(), 2U);
}

// Built directly: normalising 300,000 rows twice would dominate the suite.
ContextPtr rows_context(std::size_t rows) {
  // Fills the columns side by side; index i in each one describes the same candle, so they must
  // all grow by one entry per row.
  auto e = std::make_shared<ContextEnvelope>();
  e->exchange = "bybit";
  e->symbol = "BTCUSDT";
  e->timeframe_ms = HOUR;
  e->stale_after_ms = HOUR - 1;
  ContextCandles& c = e->candles;
  for (std::size_t i = 0; i < rows; ++i) {
    c.time.push_back(static_cast<std::int64_t>(i) * HOUR);
    for (auto* column : {&c.open, &c.high, &c.low, &c.close, &c.volume}) column->push_back(1.0);
    c.final.push_back(1);
    // A candle becomes available when it closes, one hour after it opened, as a normalized
    // envelope would say.
    c.available_at.push_back(static_cast<std::int64_t>(i + 1) * HOUR);
    c.integral.push_back(INTEGRAL_ALL);
  }
  return e;
}

TEST(ContextStore, JointLimits) {
  const ContextPtr big = rows_context(300000);
  // One context of 300000 rows fits under the limit of 500000, but two make 600000. The same
  // pointer under two names is counted twice.
  EXPECT_NO_THROW(check_context_bounds({{"a", big}}));
  EXPECT_EQ(store_message([&] { check_context_bounds({{"a", big}, {"b", big}}); }),
            "Combined context row limit is 500000.");
}

// Two processes publish the same new content at one moment; both must see the
// same id and one file.
TEST(ContextStore, TwoProcessesImportTheSameSnapshotAtOnce) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "s";
  const std::string text = envelope_text("101", "", 2000);
  // This pipe is the starting gate: both children block on reading it until the parent writes.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Carries the ids from the children back to the parent.
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit, which skips the test framework's shutdown and the
    // destructor of tmp, so the folder is still there for the other process and the parent.
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      // Exit code 1 means no start byte arrived or the id was not fully written, 2 means the
      // import threw, and 0 is success.
      int code = 1;
      if (::read(go[0], &byte, 1) == 1) {
        try {
          const std::string id = ContextStore(folder).import_context(envelope(text))["id"].get<std::string>();
          // An id is 64 bytes, small enough for a pipe write to be atomic, so the two ids cannot
          // interleave.
          if (::write(results[1], id.data(), id.size()) == static_cast<ssize_t>(id.size())) code = 0;
        } catch (...) {
          code = 2;
        }
      }
      ::_exit(code);
    }
  }
  ::close(go[0]);
  ::close(results[1]);
  // One byte for each child, since each reads exactly one.
  const char bytes[2] = {'x', 'x'};
  ASSERT_EQ(::write(go[1], bytes, 2), 2);  // both start together
  ::close(go[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was killed by a signal fails here as well, because WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Room for two ids of 64 digits. The read loop also ends at end of file, which can only come
  // because the parent has closed its own write end.
  std::string ids(128, '\0');
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < ids.size() && (n = ::read(results[0], ids.data() + got, ids.size() - got)) > 0) got += n;
  ::close(results[0]);
  ASSERT_EQ(got, 128U);
  // The order of arrival does not matter, as both halves must be the same id.
  EXPECT_EQ(ids.substr(0, 64), ids.substr(64));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  // Exactly one entry also means that neither process left a temporary file behind.
  EXPECT_EQ(files, 1U);
  // A new store object reads the published file with full verification, so the race did not leave
  // a partial snapshot.
  EXPECT_EQ(ContextStore(folder).context_metadata(ids.substr(0, 64))["rowCount"], 2000);
}

}  // namespace
}  // namespace vexlo::oxle
