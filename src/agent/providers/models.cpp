#include "agent/providers/models.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/text.h"

namespace vexlo::agent {
namespace {

constexpr std::array<std::string_view, 8> EFFORTS = {"none", "minimal", "low", "medium",
                                                     "high", "xhigh",   "max", "ultra"};
constexpr std::array<int, 13> KNOWN_STATUSES = {400, 401, 403, 404, 408, 409, 413, 422, 429, 500, 502, 503, 504};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string message_text(const Json& record) {
  if (!record.contains("message") || record["message"].is_null()) return {};
  const Json& m = record["message"];
  std::string text = m.is_string() ? m.get<std::string>() : write_json(m, {.non_finite = NonFinite::Names});
  if (!text::is_valid_utf8(text)) return {};
  return text::to_lower(text::substring(text, 0, 8192));
}

bool providers_models_word_char(char c) { return ascii_alnum(c) || c == '_'; }

// At `at`: the keyword, its optional second word, blanks or colons, then a
// known status not followed by a word character.
std::optional<int> status_at(const std::string& text, std::size_t at, std::string_view word, std::string_view second) {
  if (text.compare(at, word.size(), word) != 0) return std::nullopt;
  if (at > 0 && providers_models_word_char(text[at - 1])) return std::nullopt;
  for (const bool longer : {true, false}) {
    std::size_t i = at + word.size();
    if (longer) {
      if (text.compare(i, second.size(), second) != 0) continue;
      i += second.size();
    }
    if (i < text.size() && providers_models_word_char(text[i])) continue;
    const std::size_t separators = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
    if (i == separators || i + 3 > text.size()) continue;
    if (i + 3 < text.size() && providers_models_word_char(text[i + 3])) continue;
    const std::string digits = text.substr(i, 3);
    for (const char* known : {"400", "401", "403", "404", "429", "500", "502", "503", "504"})
      if (digits == known) return std::stoi(digits);
  }
  return std::nullopt;
}

// The first "http [status]" or "status [code]" followed by a known status.
std::optional<int> text_status(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (auto found = status_at(text, at, "http", " status")) return found;
    if (auto found = status_at(text, at, "status", " code")) return found;
  }
  return std::nullopt;
}

}  // namespace

bool is_model_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || !ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
  });
}

bool is_effort(std::string_view text) { return std::find(EFFORTS.begin(), EFFORTS.end(), text) != EFFORTS.end(); }

Json model_catalog(const Json& answer) {
  const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
  bool cursor_open = false;
  if (answer.is_object() && answer.contains("nextCursor")) {
    const Json& cursor = answer["nextCursor"];
    cursor_open = !(cursor.is_null() || (cursor.is_string() && cursor.get_ref<const std::string&>().empty()));
  }
  if (data == nullptr || !data->is_array() || data->size() > 100 || cursor_open)
    throw ActionError("Model catalog is incomplete or exceeds its bound. No request was sent.");
  Json rows = Json::array();
  std::set<std::string> taken;
  for (const Json& row : *data) {
    if (!row.is_object()) throw ActionError("Invalid model catalog");
    if (row.contains("hidden") && row["hidden"].is_boolean() && row["hidden"].get<bool>()) continue;
    const Json* model = row.contains("model") ? &row["model"] : nullptr;
    if (model == nullptr || !model->is_string() || !is_model_id(model->get_ref<const std::string&>()) ||
        taken.contains(model->get<std::string>()))
      throw ActionError("Invalid or duplicate model identity");
    Json efforts = Json::array();
    if (row.contains("supportedReasoningEfforts") && !row["supportedReasoningEfforts"].is_null()) {
      const Json& listed = row["supportedReasoningEfforts"];
      if (!listed.is_array()) throw ActionError("Invalid model reasoning capabilities");
      for (const Json& entry : listed) {
        if (!entry.is_object() || !entry.contains("reasoningEffort")) continue;
        const Json& effort = entry["reasoningEffort"];
        if (!effort.is_string() || !is_effort(effort.get_ref<const std::string&>()))
          throw ActionError("Invalid model reasoning capabilities");
        if (std::find(efforts.begin(), efforts.end(), effort) == efforts.end()) efforts.push_back(effort);
      }
    }
    if (efforts.empty()) throw ActionError("Invalid model reasoning capabilities");
    const Json* fallback = row.contains("defaultReasoningEffort") ? &row["defaultReasoningEffort"] : nullptr;
    if (fallback == nullptr || !fallback->is_string() ||
        std::find(efforts.begin(), efforts.end(), *fallback) == efforts.end())
      throw ActionError("Invalid default reasoning effort");
    Json kept{{"model", *model},
              {"isDefault", row.contains("isDefault") && row["isDefault"].is_boolean() && row["isDefault"].get<bool>()},
              {"defaultEffort", *fallback},
              {"efforts", efforts}};
    if (row.contains("inputModalities") && row["inputModalities"].is_array()) {
      Json modalities = Json::array();
      for (const Json& m : row["inputModalities"])
        if (m == "text" || m == "image") modalities.push_back(m);
      kept["inputModalities"] = modalities;
    }
    taken.insert(model->get<std::string>());
    rows.push_back(std::move(kept));
  }
  if (rows.empty()) throw ActionError("The client returned no available models. No request was sent.");
  return rows;
}

ModelChoice choose_model(const Json& catalog, const std::optional<std::string>& model,
                         const std::optional<std::string>& effort) {
  const Json* found = nullptr;
  std::size_t candidates = 0;
  if (catalog.is_array()) {
    for (const Json& row : catalog) {
      const bool fits = model ? row.value("model", std::string()) == *model : row.value("isDefault", false);
      if (fits) {
        ++candidates;
        found = &row;
      }
    }
  }
  if (candidates != 1) {
    if (model)
      throw ActionError(
          "Selected model is not in the current client catalog. Choose an available model; no fallback or request "
          "was sent.");
    throw ActionError("Client has no unambiguous default. Choose a model before sending.");
  }
  const std::string chosen = effort ? *effort : found->value("defaultEffort", std::string());
  const Json& efforts = (*found)["efforts"];
  if (std::find(efforts.begin(), efforts.end(), Json(chosen)) == efforts.end())
    throw ActionError("Selected reasoning effort is unavailable for this model. No request was sent.");
  return ModelChoice{(*found)["model"].get<std::string>(), chosen};
}

Json provider_failure(const Json& error, std::string_view provider) {
  static const Json empty = Json::object();
  const Json& record = error.is_object() ? error : empty;
  std::string text;
  try {
    text = message_text(record);
  } catch (const std::exception&) {
    text.clear();
  }
  std::optional<int> status;
  if (record.contains("codexErrorInfo") && record["codexErrorInfo"].is_object()) {
    for (const auto& [key, value] : record["codexErrorInfo"].items()) {
      (void)key;
      if (value.is_object() && value.contains("httpStatusCode") && value["httpStatusCode"].is_number_integer())
        status = value["httpStatusCode"].get<long long>() > 100000 ? -1 : value["httpStatusCode"].get<int>();
    }
  }
  if (status && std::find(KNOWN_STATUSES.begin(), KNOWN_STATUSES.end(), *status) == KNOWN_STATUSES.end())
    status.reset();
  if (!status) status = text_status(text);

  const auto any_of = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
  };
  const auto is = [&](std::initializer_list<int> codes) {
    return status && std::find(codes.begin(), codes.end(), *status) != codes.end();
  };
  std::string code, message;
  if (contains(text, "model") && any_of({"not supported", "unsupported", "does not exist", "not found"})) {
    code = "model_unavailable";
    message = "This model is unavailable for the signed-in account. Choose another listed model; the request will "
              "not be resent automatically.";
  } else if (is({429}) || any_of({"usage limit", "quota exceeded", "rate limit"})) {
    code = "usage_limit";
    message = "Codex reported an account usage or rate limit. Check your account before trying again.";
  } else if (is({401, 403})) {
    code = "account_access";
    message = "Codex rejected account access. Check sign-in in the Codex client.";
  } else if (is({408, 500, 502, 503, 504}) || any_of({"connection reset", "network", "timed out"})) {
    code = "provider_connection";
    message = "The provider connection failed. This request was not retried automatically.";
  } else {
    code = "provider_error";
    message = "Codex could not complete this request. No automatic retry was made.";
  }
  if (provider != "Codex") message = replace_all(message, "Codex", provider);
  return Json{{"code", code}, {"httpStatus", status ? Json(*status) : Json()}, {"message", message}};
}

}  // namespace vexlo::agent
