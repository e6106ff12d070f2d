#pragma once
// The model catalogue of a provider: its model list turned into a small,
// validated catalogue, the owner's model and effort choice resolved against
// it, and a provider's turn failure mapped onto one of five fixed labels built
// without any of the provider's own text.
#include <optional>
#include <string>
#include <string_view>

#include "agent/errors.h"
#include "common/json.h"

namespace vexlo::agent {

bool is_model_id(std::string_view text);  // the whole of `text` is a model id
bool is_effort(std::string_view text);

class ModelCatalogStale : public ActionError {
 public:
  explicit ModelCatalogStale(const std::string& message) : ActionError(message, "model_catalog_stale") {}
};

// Rows {model, isDefault, defaultEffort, efforts[, inputModalities]} in the
// provider's order, from an answer {data, nextCursor}.
Json model_catalog(const Json& answer);

struct ModelChoice {
  std::string model;
  std::string effort;
  Json to_json() const { return Json{{"model", model}, {"effort", effort}}; }
};

ModelChoice choose_model(const Json& catalog, const std::optional<std::string>& model = std::nullopt,
                         const std::optional<std::string>& effort = std::nullopt);

// {code, httpStatus (number or null), message}; never fails. `provider` is
// the name the messages give the client ("Codex" or "Claude Code").
Json provider_failure(const Json& error, std::string_view provider = "Codex");

}  // namespace vexlo::agent
