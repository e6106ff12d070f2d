// Arbitrary uploads through the attachment checks: a file name's suffix picked
// by the first byte, then either the rest as the base64 text itself or the
// rest as the file's bytes (encoded for it). Each upload is accepted with a
// MIME type or refused with the owner's text. Office documents are read in
// process here, as the extraction worker reads them; PDFs are left to the
// worker's limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/errors.h"
#include "agent/providers/attachments.h"
#include "agent/providers/document_text.h"
#include "common/errors.h"
#include "foundation/server/base64.h"

namespace {

constexpr const char* NAMES[] = {"a.png", "a.jpg", "a.jpeg", "a.webp", "a.txt", "a.md",  "a.docx",
                                 "a.xlsx", "a.pptx", "a.pdf", "a.bin", "a",     "a.JSON", ".txt"};

std::string extract(std::string_view bytes, std::string_view suffix) {
  if (suffix == ".pdf") return "pdf";
  return vexlo::agent::extract_text(bytes, suffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string name = NAMES[(selector & 0x7F) % (sizeof NAMES / sizeof NAMES[0])];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string content = (selector & 0x80) ? rest : vexlo::foundation::base64_encode(rest);
  try {
    const vexlo::agent::CheckedUpload checked = vexlo::agent::check_upload(name, content, extract);
    if (checked.mime.empty() || checked.sha256.size() != 64) __builtin_trap();
  } catch (const vexlo::agent::ActionError&) {
  } catch (const vexlo::InvalidInputError&) {
  } catch (const vexlo::RuntimeFailure&) {
  }
  return 0;
}
