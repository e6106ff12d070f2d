/*
 * Turns request bodies into parsed JSON or validated models, and checks identifiers. Refusals
 * leave as exceptions instead of return values: PayloadTooLarge for a body over its budget,
 * UnprocessableRequest for text that does not parse, has the wrong shape or is no canonical UUID.
 * body adds an object check and model validation on top of body_json, while read_request_model
 * runs the same steps itself because its messages carry no local-command prefix.
 */
#include "http/body_reader.h"

#include <fmt/format.h>

#include "http/errors.h"
#include "http/router.h"

namespace vexlo::http {

namespace {

constexpr std::size_t MIB = 1'048'576;
constexpr std::size_t KIB = 1024;

}  // namespace

// 2'097'152 bytes gives "2 MiB", 524'288 gives "512 KiB" and 100 gives "100-byte"; the integer
// division drops any remainder.
std::string local_command_budget_message(std::size_t max_bytes) {
  std::string budget;
  if (max_bytes >= MIB) {
    budget = fmt::format("{} MiB", max_bytes / MIB);
  } else if (max_bytes >= KIB) {
    budget = fmt::format("{} KiB", max_bytes / KIB);
  } else {
    budget = fmt::format("{}-byte", max_bytes);
  }
  return "Local command exceeds the " + budget + " budget; import bulk contexts separately.";
}

boost::asio::awaitable<Json> body_json(Request& request, std::size_t max_bytes) {
  const std::optional<std::string> text = co_await request.read_body(max_bytes);
  if (!text) throw PayloadTooLarge(local_command_budget_message(max_bytes));
  try {
    // The parse runs inside the try, so its failure becomes a 422 here; left alone, a plain
    // std::exception that no error family takes would be answered 500.
    co_return parse_json(*text);
  } catch (const std::exception& e) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + e.what());
  }
}

boost::asio::awaitable<foundation::ValidatedModel> body(Request& request, const foundation::ModelSpec& model,
                                                        std::size_t max_bytes) {
  const Json value = co_await body_json(request, max_bytes);
  // An absent body is not an empty command: only an object is one.
  if (!value.is_object()) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + "Input should be a valid dictionary");
  }
  try {
    // Only InvalidInputError is translated; other exceptions pass through unchanged.
    co_return foundation::validate_model(model, value);
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + e.what());
  }
}

boost::asio::awaitable<foundation::ValidatedModel> read_request_model(Request& request,
                                                                      const foundation::ModelSpec& model,
                                                                      std::size_t max_bytes) {
  const std::optional<std::string> text = co_await request.read_body(max_bytes);
  if (!text) throw PayloadTooLarge(std::string(BODY_TOO_LARGE_DETAIL));
  Json value;
  try {
    value = parse_json(*text);
  } catch (const std::exception& e) {
    throw UnprocessableRequest(e.what());
  }
  if (!value.is_object()) throw UnprocessableRequest("Input should be a valid dictionary");
  try {
    co_return foundation::validate_model(model, value);
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(e.what());
  }
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these indexes. The digits' values are
    // not checked further, so version and variant do not matter.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string canonical_id(std::string_view value) {
  if (!is_canonical_uuid(value)) throw UnprocessableRequest(std::string(CANONICAL_UUID_REQUIRED));
  return std::string(value);
}

std::string canonical_id(const Json& value) {
  // The type is tested first so that a number or null is refused with the same 422 instead of
  // failing inside get_ref.
  if (!value.is_string()) throw UnprocessableRequest(std::string(CANONICAL_UUID_REQUIRED));
  return canonical_id(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace vexlo::http
