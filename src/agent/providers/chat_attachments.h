#pragma once
// The attachments of a chat message as the chat gates use them: binding a
// list of attachment ids to a request id, reading their rows and turning them
// into provider inputs. Until uploads can be stored there are no attachments,
// so only empty lists pass; a store of uploaded files replaces these methods.
#include <string>

#include "agent/providers/attachments.h"
#include "agent/providers/launch_gate.h"
#include "common/json.h"

namespace vexlo::agent {

class ChatAttachments {
 public:
  virtual ~ChatAttachments() = default;
  // Refuses a malformed id list ("Choose up to four distinct attachments") or
  // an id that names no attachment of the conversation.
  virtual void bind(const std::string& conversation_id, const std::string& request_id, const Json& attachment_ids);
  // The rows of the ids, in their order.
  virtual Json rows(const std::string& conversation_id, const Json& attachment_ids);
  // The provider input records of the rows, in their order.
  virtual Json provider_inputs(const Json& rows, ProviderSession& session);
};

}  // namespace vexlo::agent
