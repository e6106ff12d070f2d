/*
 * Lets a message without attachments through and refuses one that names attachments: bind and rows
 * apply the same id check, and provider_inputs accepts just the empty array that rows returns.
 */
#include "agent/providers/chat_attachments.h"

#include <set>

#include "agent/errors.h"

namespace vexlo::agent {

namespace {

bool attachment_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void check_ids(const Json& ids) {
  if (!ids.is_array() || ids.size() > MAX_MESSAGE_ATTACHMENTS)
    throw ActionError("Choose up to four distinct attachments");
  // Inserting a repeated id reports false, so a list naming one id twice gets the same refusal as
  // a malformed id.
  std::set<std::string> seen;
  for (const Json& id : ids)
    if (!attachment_id(id) || !seen.insert(id.get<std::string>()).second)
      throw ActionError("Choose up to four distinct attachments");
  // Nothing is stored yet, so no id names an attachment of the conversation.
  if (!ids.empty()) throw ActionError("Attachment unavailable in this conversation");
}

}  // namespace

void ChatAttachments::bind(const std::string&, const std::string&, const Json& attachment_ids) {
  check_ids(attachment_ids);
}

Json ChatAttachments::rows(const std::string&, const Json& attachment_ids) {
  check_ids(attachment_ids);
  return Json::array();
}

Json ChatAttachments::provider_inputs(const Json& rows, ProviderSession&) {
  // Null or an object is refused as well, even when it holds nothing; the array test comes first.
  if (!rows.is_array() || !rows.empty()) throw ActionError("Attachment unavailable in this conversation");
  return Json::array();
}

}  // namespace vexlo::agent
