#include "oxle/runtime_state.h"

#include <string>
#include <string_view>

#include "common/text.h"
#include "oxle/cache_keys.h"

namespace vexlo::oxle {
namespace {

// Call names are text, but one built by hand need not be valid UTF-8: lower
// what is ASCII then, rather than fail.
std::string lower_call_name(std::string_view name) {
  if (text::is_valid_utf8(name)) return text::to_lower(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool expr_uses_runtime_state(const ExprNode* node) {
  if (node == nullptr) return false;
  return expr_any_call(node, [](const ExprCall& call) { return is_runtime_only_call(lower_call_name(call.name)); });
}

}  // namespace vexlo::oxle
