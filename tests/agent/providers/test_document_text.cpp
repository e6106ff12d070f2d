// Document text extraction: the extractor's readings and refusals in process,
// then through the real worker executable, and the worker's time, exit and
// slot handling against stand-in workers (shell scripts) that never answer,
// exit silently or answer slowly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/errors.h"
#include "agent/providers/document_text.h"
#include "media_fixtures.h"
#include "../../temp_folder.h"

namespace vexlo::agent {
namespace {

using media::Entry;

// Returns the text of the exception the call threw, or an empty string when it returned normally,
// so comparing with "" asserts success. Only the text is kept: two exception types with the same
// message look alike here, and tests that care about the type use EXPECT_THROW.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string docx_bytes(const std::string& xml) { return media::zip_archive({{"word/document.xml", xml}}); }

TEST(DocumentText, ReadsParagraphsSlidesAndCells) {
  // The paragraph of two blanks leaves no empty line behind: three paragraphs go in and two lines
  // come out.
  EXPECT_EQ(extract_text(docx_bytes(media::docx({"First line", "  ", "Second"})), ".docx"), "First line\nSecond");
  // The second slide holds only a blank, so its heading is dropped too, but the numbering still
  // follows the position in the deck: the next heading is [Slide 3], not [Slide 2].
  EXPECT_EQ(extract_text(media::zip_archive(media::pptx({{"Title", "Body"}, {" "}, {"Third"}})), ".pptx"),
            "[Slide 1]\nTitle\nBody\n[Slide 3]\nThird");
  // One cell for each way of holding a value. B1 has type s, so its 1 is a zero-based index into
  // the shared strings {"zero", "shared"} and reads as "shared". The cell without a reference is
  // printed under the name "cell", and the empty D1 gives no line at all.
  const std::string cells =
      "<c r=\"A1\"><f>SUM(B1:B2)</f><v>3</v></c>"
      "<c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c><v>7</v></c>"
      "<c r=\"D1\"/>";
  EXPECT_EQ(extract_text(media::zip_archive(media::xlsx({cells}, {"zero", "shared"})), ".xlsx"),
            "[Raw cell values; styles/date formatting omitted; formulas show cached values]\n[Sheet Sheet1]\n"
            "A1=formula=SUM(B1:B2); cached=3\nB1=shared\nC1=inline\ncell=7");
}

TEST(DocumentText, RefusesWhatItWillNotRead) {
  const std::string doctype = docx_bytes(media::docx({"x"}, "<!DOCTYPE w:document>"));
  // Lower-case doctype and mixed-case entity: the refusal must not depend on how the markup is
  // capitalised.
  const std::string entity = docx_bytes(media::docx({"x"}, "<!doctype d [<!EnTiTy e \"boom\">]>"));
  // The entry's name alone has to trigger the refusal, as its content is just the word "macro".
  // The archive holds only a Word part, yet it is also offered as .xlsx and .pptx, so the macro
  // check must come before the search for the format's own parts.
  const auto macro = [](const std::string& name) {
    return media::zip_archive({{"word/document.xml", media::docx({"x"})}, {name, "macro"}});
  };
  // 1001 entries and no word/document.xml among them: the expected message shows that the archive
  // limits are checked before the part is looked up.
  std::vector<Entry> many;
  for (int i = 0; i < 1001; ++i) many.push_back({"e" + std::to_string(i), "x"});
  // 9 MiB of one letter, used for two entries of the same archive, which makes 18 MiB of content
  // beside a valid document part.
  const std::string big(9 << 20, 'a');
  // Each paragraph fits in 64 KiB (65536 bytes) by itself, but 40000 + 30000 is 70000, so the
  // limit has to apply to the joined text.
  const std::string long_text = media::docx({std::string(40000, 'a'), std::string(30000, 'b')});
  std::vector<std::string> fifty_one(51, "<c r=\"A1\"><v>1</v></c>");
  std::string wide;
  // Each cell becomes a line such as A10=12345. The 7000 lines come to roughly 82900 characters
  // with their line breaks, well past 65536, although no single value is long.
  for (int i = 0; i < 7000; ++i) wide += "<c r=\"A" + std::to_string(i) + "\"><v>12345</v></c>";
  const struct {
    std::string bytes;
    const char* suffix;
    std::string message;
  } cases[] = {
      {doctype, ".docx", "Unsupported document XML"},
      {entity, ".docx", "Unsupported document XML"},
      {macro("word/vbaProject.bin"), ".docx", "Macro-enabled documents are not supported"},
      {macro("xl/VBAPROJECT.BIN"), ".xlsx", "Macro-enabled documents are not supported"},
      {macro("customUI/VbaProjectSignature.bin"), ".pptx", "Macro-enabled documents are not supported"},
      {media::zip_archive(media::pptx({{"a"}}, {"https://example.invalid/slide.xml"}, "rId1")), ".pptx",
       "Unsupported presentation slide reference"},
      {media::zip_archive(media::pptx({{"a"}}, {"../media/slide1.xml"})), ".pptx",
       "Unsupported presentation slide reference"},
      {media::zip_archive(media::pptx({{"a"}}, {"slides/sub/slide1.xml"})), ".pptx",
       "Unsupported presentation slide reference"},
      {media::zip_archive(media::pptx({})), ".pptx", "Attach a presentation with 1–100 slides"},
      // No sheet part exists: the count is refused before any sheet is read.
      {media::zip_archive(media::xlsx(fifty_one, {}, 0)), ".xlsx", "Attach a workbook with 1–50 sheets"},
      {media::zip_archive(media::xlsx({wide})), ".xlsx", "Spreadsheet text exceeds 64 KiB; attach a smaller range"},
      {media::zip_archive(many), ".docx", "Document archive exceeds extraction limits"},
      {media::zip_archive({{"word/document.xml", media::docx({"x"})}, {"a", big}, {"b", big}}), ".docx",
       "Document archive exceeds extraction limits"},
      {media::zip_archive({{"word/document.xml", media::docx({"x"}), true}}), ".docx",
       "Encrypted documents are not supported"},
      {docx_bytes(long_text), ".docx", "Document text exceeds 64 KiB; attach a smaller section"},
      {docx_bytes(media::docx({" ", ""})), ".docx",
       "No readable text found. For scans or visual content, attach PNG/JPEG/WebP images instead"},
      {media::understated_zip("word/document.xml", 1024, std::uint64_t{8} << 20), ".docx",
       "Unsupported document XML"},
  };
  for (const auto& c : cases) {
    // The extracted text is thrown away, since only the refusal counts. The expected message is
    // also streamed as the label that tells which row of the table failed.
    EXPECT_EQ(refusal([&] { extract_text(c.bytes, c.suffix); }), c.message) << c.message;
  }
  // A missing part or a damaged archive is no refusal of the extractor's own.
  EXPECT_THROW(extract_text(media::zip_archive({{"other.xml", "<a/>"}}), ".docx"), RuntimeFailure);
  // Starts with the letters of a zip signature but has no archive behind them. Only the exception
  // type is checked, not its wording.
  EXPECT_THROW(extract_text("PK not a zip", ".docx"), RuntimeFailure);
}

TEST(DocumentText, ReadsThePdfTextLayer) {
  // 16 characters are exactly "[Page 1]" (8), the line break (1) and "Hello 1" (7), so whatever
  // follows the first page's text does not matter.
  EXPECT_EQ(extract_text(media::pdf_document(2, "Hello"), ".pdf").substr(0, 16), "[Page 1]\nHello 1");
  EXPECT_NE(extract_text(media::pdf_document(2, "Hello"), ".pdf").find("[Page 2]\nHello 2"), std::string::npos);
  EXPECT_NO_THROW(extract_text(media::pdf_document(100), ".pdf"));
  // One page above the 100 accepted just before, which fixes the limit as inclusive.
  EXPECT_EQ(refusal([] { extract_text(media::pdf_document(101), ".pdf"); }), "Attach a PDF with at most 100 pages");
  // Pages that yield no text are refused, so the page headings alone must not count as readable
  // text.
  EXPECT_EQ(refusal([] { extract_text(media::pdf_document(3, ""), ".pdf"); }),
            "No readable text found. For scans or visual content, attach PNG/JPEG/WebP images instead");
}

// Only the executable is set, so the time and slot limits are the defaults of ExtractionSettings.
ExtractionSettings real_worker() { return ExtractionSettings{.executable = VEXLO_WORKER_EXECUTABLE}; }

TEST(DocumentWorker, ExtractsInTheWorkerProcess) {
  EXPECT_EQ(extract_document(docx_bytes(media::docx({"From the worker"})), ".docx", real_worker()),
            "From the worker");
  EXPECT_NE(extract_document(media::pdf_document(1, "Worker PDF"), ".pdf", real_worker()).find("Worker PDF 1"),
            std::string::npos);
  // A refusal made inside the worker reaches the caller with the same words as in process.
  EXPECT_EQ(refusal([] { extract_document(media::pdf_document(2, ""), ".pdf", real_worker()); }),
            "No readable text found. For scans or visual content, attach PNG/JPEG/WebP images instead");
  // Damage that in process is only known as a RuntimeFailure comes back from the worker as one
  // fixed sentence. The workbook without its parts, below, gets the same one.
  EXPECT_EQ(refusal([] { extract_document("%PDF-1.4 damaged", ".pdf", real_worker()); }),
            "Could not read this document; attach a valid unencrypted file");
  EXPECT_EQ(refusal([] { extract_document(media::zip_archive({{"x.xml", "<a/>"}}), ".xlsx", real_worker()); }),
            "Could not read this document; attach a valid unencrypted file");
}

TEST(DocumentWorker, AnInflationBombStaysInTheWorker) {
  // The fixture is given 1024 as the stated size and 1 GiB (1 << 30) as the real one. The refusal
  // is the same as for the 8 MiB archive read in process.
  const std::string bomb = media::understated_zip("word/document.xml", 1024, std::uint64_t{1} << 30);
  EXPECT_EQ(refusal([&] { extract_document(bomb, ".docx", real_worker()); }), "Unsupported document XML");
  // The server goes on extracting.
  EXPECT_EQ(extract_document(docx_bytes(media::docx({"after"})), ".docx", real_worker()), "after");
}

// Stand-in workers: shell scripts started exactly as the worker would be.
class StandInWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = folder.path();
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::filesystem::path path = dir / name;
    // The stream is a temporary, so the file is closed at the end of this statement. That matters
    // because Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  // Gives an empty string when the file does not exist yet, which lets a test poll for output that
  // a script has still to write.
  std::string read(const std::string& name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  vexlo::testing::TempFolder folder;
  std::filesystem::path dir;
};

// The answer frames of the worker mode, {"text":"slow"}, written by printf.
const char* ANSWER = R"(printf '\001\000\000\000R\020\000\000\000D{"text":"slow"}\001\000\000\000F' >&4)";

TEST_F(StandInWorker, ANeverAnsweringWorkerIsEndedAndRefused) {
  // exec replaces the shell without changing the process id, so the number written to the pid file
  // is that of the sleeping process. Its 60 seconds far outlast the half second allowed for an
  // answer.
  ExtractionSettings settings{.executable = script("silent", "echo $$ > " + (dir / "pid").string() + "\nexec /bin/sleep 60"),
                              .answer_seconds = 0.5};
  const auto started = std::chrono::steady_clock::now();
  // The script never reads its input, so with 300000 bytes to hand over the time limit has to hold
  // during the sending as well as during the wait for an answer.
  EXPECT_EQ(refusal([&] { extract_document(std::string(300000, 'x'), ".pdf", settings); }),
            "Document extraction exceeded its limit; attach a smaller file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t pid = std::stoi(read("pid"));
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so ESRCH proves that the worker was both ended and
  // reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(StandInWorker, AWorkerThatExitsSilentlyIsAResourceLimit) {
  // Exit status 0 does not count as success: without an answer on the channel the extraction is
  // still refused.
  ExtractionSettings settings{.executable = script("exits", "exit 0")};
  EXPECT_EQ(refusal([&] { extract_document("bytes", ".docx", settings); }),
            "Document extraction exceeded its resource limit");
  // A worker that answers something other than its fixed texts.
  ExtractionSettings foreign{.executable = script(
      "foreign", R"(printf '\001\000\000\000R\016\000\000\000D{"error":"x"}\001\000\000\000F' >&4)")};
  // The frames are well formed, so it is the content that is refused. The length is octal 016, or
  // 14: one byte for the letter D and 13 for {"error":"x"}. In ANSWER it is octal 020, or 16, for
  // D and the 15 bytes of its JSON.
  EXPECT_EQ(refusal([&] { extract_document("bytes", ".docx", foreign); }),
            "Could not read this document; attach a valid unencrypted file");
}

TEST_F(StandInWorker, AThirdExtractionWaitsForASlot) {
  // Each worker logs its start, then waits until another has started too: two
  // run at once whenever the third is first let in, however late each begins.
  const std::string log = (dir / "log").string();
  // The loop ends once the log holds two starts. The count never falls, so the third worker passes
  // straight through. The end line is written before the answer, hence before the caller can take
  // the worker as finished, so the log cannot show an overlap that did not happen.
  ExtractionSettings settings{.executable = script(
                                  "slow", "echo start >> " + log + "\nuntil [ $(grep -c start " + log +
                                              ") -ge 2 ]; do /bin/sleep 0.01; done\necho end >> " + log + "\n" + ANSWER)};
  std::vector<std::thread> uploads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    uploads.emplace_back([&] {
      if (extract_document("bytes", ".pdf", settings) == "slow") ++answered;
    });
  }
  for (std::thread& t : uploads) t.join();
  EXPECT_EQ(answered.load(), 3);
  // Replays the log as a running count. For start, start, end, start, end, end it goes 1, 2, 1, 2,
  // 1, 0 and the peak is 2; a third worker let in too early would make it 3.
  int running = 0;
  int most = 0;
  std::istringstream lines(read("log"));
  for (std::string line; std::getline(lines, line);) {
    running += line == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 2);

  // With no slot free within the wait, the third is refused: it asks once two
  // workers have started, and they hold their slots until it has its answer.
  const std::string held = (dir / "held").string();
  const std::string release = (dir / "release").string();
  // These workers run until the release file exists, so both slots stay taken for as long as the
  // test wants, while a caller without a slot gives up after 0.1 seconds.
  ExtractionSettings impatient{.executable = script("holding", "echo start >> " + held + "\nuntil [ -e " + release +
                                                                   " ]; do /bin/sleep 0.01; done\n" + ANSWER),
                               .slot_seconds = 0.1};
  // Sized before the threads start and never resized while they run: each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::string> outcomes(2);
  uploads.clear();
  for (int i = 0; i < 2; ++i) {
    uploads.emplace_back([&, i] { outcomes[i] = refusal([&] { extract_document("bytes", ".pdf", impatient); }); });
  }
  // Counts the lines the workers have logged, which is 0 while the file does not exist.
  const auto started = [&] {
    const std::string text = read("held");
    return std::count(text.begin(), text.end(), '\n');
  };
  // Waits at most about 10 seconds (2000 rounds of 5 ms). If the workers never start, the loop
  // ends and the check after it reports the number seen.
  for (int i = 0; i < 2000 && started() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(started(), 2);
  const std::string third = refusal([&] { extract_document("bytes", ".pdf", impatient); });
  // Creating the file lets both workers finish. It must come before the joins, which would
  // otherwise wait for workers that are still held.
  std::ofstream(release) << "";
  for (std::thread& t : uploads) t.join();
  // An empty outcome means that the extraction returned without a refusal.
  EXPECT_EQ(outcomes[0], "");
  EXPECT_EQ(outcomes[1], "");
  EXPECT_EQ(third, "Document extraction is busy; try the upload again");
}

}  // namespace
}  // namespace vexlo::agent
