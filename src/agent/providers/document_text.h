#pragma once
// The text of an attached PDF, DOCX, XLSX or PPTX document, extracted once at
// upload in a throw-away worker process: the PDF text layer and the
// text-bearing XML parts only. Macro projects are refused, formulas appear as
// text beside their cached values, external relationships are skipped and
// nothing in the document runs.
//
// The worker is a fresh process of the worker mode (spawned, never forked,
// killed with its parent) that caps its own CPU time and address space and
// answers one record {text} or {error}. At most two extractions run at once in
// the process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "worker/host/protocol.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_EXTRACTED = 65536;
inline constexpr std::size_t MAX_SHEET_CHARS = 65536;
inline constexpr std::size_t MAX_PDF_PAGES = 100;
inline constexpr std::size_t MAX_SLIDES = 100;
inline constexpr std::size_t MAX_SHEETS = 50;
inline constexpr std::int64_t MAX_ARCHIVE_ENTRIES = 1000;
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 16777216;
inline constexpr std::size_t MAX_XML_PART = 4194304;
inline constexpr int EXTRACTION_SLOTS = 2;
inline constexpr double EXTRACTION_SLOT_SECONDS = 8;
inline constexpr double EXTRACTION_ANSWER_SECONDS = 8;
inline constexpr double EXTRACTION_EXIT_SECONDS = 0.2;
inline constexpr double EXTRACTION_KILL_SECONDS = 2;
inline constexpr int WORKER_CPU_SECONDS = 5;
inline constexpr std::uint64_t WORKER_EXTRA_ADDRESS_SPACE = 268435456;

inline constexpr std::string_view DOCUMENT_TEXT_ENTRY = "document-text";

inline constexpr const char* EXTRACTION_BUSY = "Document extraction is busy; try the upload again";
inline constexpr const char* EXTRACTION_TIMEOUT = "Document extraction exceeded its limit; attach a smaller file";
inline constexpr const char* EXTRACTION_RESOURCES = "Document extraction exceeded its resource limit";
inline constexpr const char* UNREADABLE_DOCUMENT = "Could not read this document; attach a valid unencrypted file";
inline constexpr const char* NO_READABLE_TEXT =
    "No readable text found. For scans or visual content, attach PNG/JPEG/WebP images instead";
inline constexpr const char* UNSUPPORTED_XML = "Unsupported document XML";

// The MIME type of a document suffix (".pdf", ".docx", ".xlsx", ".pptx"), or nothing.
std::optional<std::string> document_mime(std::string_view suffix);

// A refusal of the extractor itself, with the owner's text.
class DocumentRefusal : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// The extraction, in this process: DocumentRefusal with the owner's text, or
// any other failure for a damaged document. Runs inside the worker.
std::string extract_text(std::string_view bytes, std::string_view suffix);

// How the server runs its workers; the times are those the owner is promised
// and change only in tests.
struct ExtractionSettings {
  std::string executable{};  // started in its worker mode; this process's own executable when empty
  double slot_seconds = EXTRACTION_SLOT_SECONDS;
  double answer_seconds = EXTRACTION_ANSWER_SECONDS;
  double exit_seconds = EXTRACTION_EXIT_SECONDS;
  double kill_seconds = EXTRACTION_KILL_SECONDS;
};

// Takes one of the process's two slots and runs one worker; refusals are
// ActionError with the owner's text.
std::string extract_document(std::string_view bytes, std::string_view suffix, const ExtractionSettings& settings = {});
// One worker, no slot taken.
std::string run_extraction_worker(std::string_view bytes, std::string_view suffix, const ExtractionSettings& settings);

// The worker entry "document-text": {parent, suffix, data (base64)} in; sends
// {text} or {error} and closes the channel.
void document_text_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit);

}  // namespace vexlo::agent
