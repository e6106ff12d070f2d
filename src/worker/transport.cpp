#include "worker/transport.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "oxle/core/errors.h"

namespace vexlo::worker {

namespace {

const JsonWriteOptions ASCII{.ensure_ascii = true};

[[noreturn]] void refuse_non_finite() { throw InvalidInputError("Worker input requires finite JSON numbers."); }

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A text as quote, runs of TEXT_RUN_CODE_POINTS code points, quote. The runs
// are cut on lead bytes, so a character is never split.
void text_parts(std::string_view text, PieceSink sink) {
  sink("\"");
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool lead = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (count == TEXT_RUN_CODE_POINTS || (i == text.size() && i > start)) {
      const std::string quoted = write_json(Json(std::string(text.substr(start, i - start))), ASCII);
      sink(std::string_view(quoted).substr(1, quoted.size() - 2));
      start = i;
      count = 0;
    }
    ++count;
  }
  sink("\"");
}

bool is_small_flat(const Json& object, std::size_t depth) {
  if (depth >= MAX_JSON_DEPTH || object.size() > SMALL_OBJECT_MEMBERS) return false;
  for (const auto& [key, value] : object.items()) {
    if (code_points(key) > SMALL_OBJECT_TEXT) return false;
    if (value.is_string()) {
      if (code_points(value.get_ref<const std::string&>()) > SMALL_OBJECT_TEXT) return false;
    } else if (!value.is_primitive() || value.is_binary()) {
      return false;
    }
  }
  return true;
}

void parts(const Json& value, std::size_t depth, PieceSink sink) {
  if (depth > MAX_JSON_DEPTH) throw InvalidInputError("Worker input exceeds JSON nesting limit128.");
  switch (value.type()) {
    case Json::value_t::string:
      text_parts(value.get_ref<const std::string&>(), sink);
      return;
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      sink(write_json(value));
      return;
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) refuse_non_finite();
      sink(write_json(value));
      return;
    case Json::value_t::array: {
      sink("[");
      bool first = true;
      for (const Json& element : value) {
        if (!first) sink(",");
        first = false;
        parts(element, depth + 1, sink);
      }
      sink("]");
      return;
    }
    case Json::value_t::object: {
      if (is_small_flat(value, depth)) {
        for (const auto& member : value) {
          if (member.is_number_float() && !std::isfinite(member.get<double>())) refuse_non_finite();
        }
        sink(write_json(value, ASCII));
        return;
      }
      sink("{");
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) sink(",");
        first = false;
        if (depth + 1 > MAX_JSON_DEPTH) throw InvalidInputError("Worker input exceeds JSON nesting limit128.");
        text_parts(key, sink);
        sink(":");
        parts(member, depth + 1, sink);
      }
      sink("}");
      return;
    }
    case Json::value_t::binary:
      throw InvalidInputError("Worker input contains a non-JSON value (binary).");
    case Json::value_t::discarded:
      throw InvalidInputError("Worker input contains a non-JSON value (discarded).");
  }
}

void require_finite(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (at->is_number_float()) {
      if (!std::isfinite(at->get<double>())) {
        throw oxle::OxleError("Worker transport requires finite JSON numbers.");
      }
    } else if (at->is_structured()) {
      for (const Json& child : *at) pending.push_back(&child);
    }
  }
}

}  // namespace

void json_parts(const Json& value, PieceSink sink) { parts(value, 0, sink); }

EncodedMember::EncodedMember(std::string key, const Json& value) : key_(std::move(key)) {
  if (!value.is_structured()) throw InvalidInputError("An encoded request member must be a list or a mapping.");
  auto keep = [this](std::string_view piece) {
    text_.append(piece);
    ends_.push_back(text_.size());
  };
  parts(value, 1, keep);
}

void EncodedMember::replay(PieceSink sink) const {
  std::size_t start = 0;
  for (const std::size_t end : ends_) {
    sink(std::string_view(text_).substr(start, end - start));
    start = end;
  }
}

// The object branch of `parts` at depth 0, never small and flat since one
// member is structured.
void json_parts_with(const Json& body, const EncodedMember& member, PieceSink sink) {
  if (!body.is_object()) throw InvalidInputError("Worker input must be a JSON object.");
  sink("{");
  bool first = true;
  for (const auto& [key, value] : body.items()) {
    if (!first) sink(",");
    first = false;
    text_parts(key, sink);
    sink(":");
    if (key == member.key()) {
      member.replay(sink);
    } else {
      parts(value, 1, sink);
    }
  }
  sink("}");
}

Json strict_loads(std::string_view bytes) {
  Json value = parse_json(bytes, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true, .overflow_to_infinity = true});
  require_finite(value);
  return value;
}

}  // namespace vexlo::worker
