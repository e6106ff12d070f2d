#pragma once
// Files the owner attaches to a chat message: images, PDF/DOCX/XLSX/PPTX
// documents and UTF-8 text or code, each uploaded as bytes into one saved
// conversation of the agent database. Nothing here reads a path a request
// names. Documents keep their extracted text beside the bytes; a message's
// request id is bound once to the list of attachments it carries.
//
// For a provider session, images become private local files (created
// exclusively, mode 0600, checked against the stored digest before every
// delivery and never followed as links) and everything else a labelled block
// of reference text. Refusals are ActionError with the owner's text and store
// nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/action_service.h"
#include "agent/providers/document_text.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_FILE = 4194304;
inline constexpr std::size_t MAX_TEXT = 65536;
inline constexpr std::size_t MAX_ATTACHMENT_NAME = 160;
inline constexpr std::size_t MAX_CONVERSATION_ATTACHMENTS = 64;
inline constexpr std::uint64_t MAX_CONVERSATION_ATTACHMENT_BYTES = 33554432;
inline constexpr std::size_t MAX_MESSAGE_ATTACHMENTS = 4;
inline constexpr const char* ATTACHMENT_CHANGED = "Attachment changed before delivery";

// The accepted text and code suffixes.
bool is_text_suffix(std::string_view suffix);
// The lower-cased part of `name` from its last dot, or empty when that dot is
// its first or last character (or there is none).
std::string attachment_suffix(std::string_view name);

// An upload that passed every check that needs no database.
struct CheckedUpload {
  std::string bytes;
  std::string mime;
  std::string sha256;
  std::optional<std::string> text;  // a document's extracted text
};
using DocumentExtractor = std::function<std::string(std::string_view bytes, std::string_view suffix)>;
// The name, encoding, size and content checks; documents go to `extract`.
CheckedUpload check_upload(const std::string& name, const std::string& content, const DocumentExtractor& extract);

struct AttachmentRow {
  std::string id;
  std::string name;
  std::string mime;
  std::string sha256;
  std::string data;
  std::optional<std::string> text;
};

// What provider_inputs reads of the provider session.
struct ProviderInputSession {
  Json model_catalog = Json::array();      // catalogue rows; null counts as empty
  std::optional<std::string> model;        // the chosen model
  std::filesystem::path scratch;           // the conversation's private scratch folder
};

class AttachmentStore {
 public:
  // Creates the tables when missing and commits.
  explicit AttachmentStore(ActionService& service, ExtractionSettings extraction = {});
  AttachmentStore(const AttachmentStore&) = delete;
  AttachmentStore& operator=(const AttachmentStore&) = delete;

  // On a worker thread: the lock is held only for the final checks and inserts.
  // The metadata {id, name, mime, sha256, size}.
  Json upload(const std::string& conversation, const std::string& name, const std::string& content);
  // The rows of up to four distinct ids (a JSON list), in their order.
  std::vector<AttachmentRow> rows(const std::string& conversation, const Json& ids);
  Json metadata(const std::string& conversation, const Json& ids);
  // The first binding of a request id stays; another list (or order) is refused.
  void bind(const std::string& conversation, const std::string& request_id, const Json& ids);
  // Adds `attachments` to every message whose id is bound to a non-empty list.
  void history(const std::string& conversation, Json& messages);
  // Input records {type, text} / {type, path}, in the rows' order.
  Json provider_inputs(const std::vector<AttachmentRow>& rows, const ProviderInputSession& session);

 private:
  template <class Body>
  void transaction(Body&& body);
  std::vector<AttachmentRow> rows_locked(const std::string& conversation, const std::vector<std::string>& ids);

  ActionService& service_;
  ExtractionSettings extraction_;
};

}  // namespace vexlo::agent
