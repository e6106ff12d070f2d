/*
 * Writes worker requests as a series of JSON text pieces and reads them back under strict rules.
 * On the way out a recursive walk hands each piece to a sink, and an encoded member records its
 * pieces so that they can be replayed inside a larger body without encoding them again. On the way
 * in a narrow reader for candle rows is tried first, and the general reader takes whatever it
 * declines. Both directions refuse non-finite numbers.
 */
#include "worker/transport.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_big_integers.h"
#include "oxle/core/errors.h"

namespace vexlo::worker {

namespace {

const JsonWriteOptions ASCII{.ensure_ascii = true};

[[noreturn]] void refuse_non_finite() { throw InvalidInputError("Worker input requires finite JSON numbers."); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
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
  // The loop runs one step past the last byte, and that end counts as a lead byte so that the last
  // run is flushed. If runs were 3 long, "abcde" would emit "abc" at i = 3 and "de" at i = 5. An
  // empty text emits only its two quotes.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool lead = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (count == TEXT_RUN_CODE_POINTS || (i == text.size() && i > start)) {
      const std::string quoted = write_json(Json(std::string(text.substr(start, i - start))), ASCII);
      // Each run is encoded as a string of its own and loses its quotes here. Escaping works
      // character by character, so the joined runs read the same as the whole text escaped at
      // once.
      sink(std::string_view(quoted).substr(1, quoted.size() - 2));
      start = i;
      count = 0;
    }
    ++count;
  }
  sink("\"");
}

bool is_small_flat(const Json& object, std::size_t depth) {
  // Members sit one level deeper, so an object already at the depth limit takes the long path:
  // there a member is refused, while an empty object is still written.
  if (depth >= MAX_JSON_DEPTH || object.size() > SMALL_OBJECT_MEMBERS) return false;
  for (const auto& [key, value] : object.items()) {
    if (code_points(key) > SMALL_OBJECT_TEXT) return false;
    if (value.is_string()) {
      // Binary counts as primitive in the JSON library, so it is excluded by name; such a member
      // has to pass through `parts`, which writes big integers as digits.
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
          // The object is written in one call that bypasses the float case above, so its floats
          // are checked here. One level is enough because the object is flat.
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
        // The recursive call would refuse the member too, but only after its key had gone to the
        // sink.
        if (depth + 1 > MAX_JSON_DEPTH) throw InvalidInputError("Worker input exceeds JSON nesting limit128.");
        text_parts(key, sink);
        sink(":");
        parts(member, depth + 1, sink);
      }
      sink("}");
      return;
    }
    case Json::value_t::binary:
      // A whole number past 64 bits (an exact order amount) crosses as its digits.
      if (const Json::binary_t* digits = big_integer_digits(value)) {
        sink(std::string_view(reinterpret_cast<const char*>(digits->data()), digits->size()));
        return;
      }
      throw InvalidInputError("Worker input contains a non-JSON value (binary).");
    case Json::value_t::discarded:
      throw InvalidInputError("Worker input contains a non-JSON value (discarded).");
  }
}

void require_finite(const Json& value) {
  // An explicit stack replaces recursion, so deep nesting costs heap and not call stack. The
  // pointers stay valid because the value is not changed during the walk.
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

// ---------------------------------------------------------------- the request's candle rows

// The candle rows of a backtest request as its parent writes them, read
// without the general reader: `{"candles":[` rows of exactly the members
// time, open, high, low, close, volume in that order, compact, each value a
// JSON number, then `,` and the rest of the object. Anything else, and any
// number the general reader would treat otherwise, leaves the text to it, so
// that the values (and their integer or float kinds) and every refusal stay
// the general reader's.
class CandleRowsReader {
 public:
  // Holds pointers into the caller's text, which must outlive the reader. A read moves the
  // position even when it gives up, so each reader serves one read.
  explicit CandleRowsReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The request, or nothing where the text is not of that shape.
  std::optional<Json> read() {
    if (!literal(R"({"candles":[)")) return std::nullopt;
    Json rows = Json::array();
    auto& list = rows.get_ref<Json::array_t&>();
    if (!literal("]")) {
      for (;;) {
        Json row(Json::value_t::object);
        // Appending to the object's underlying vector skips the search for an equal key that a
        // normal insert makes. That is sound here because the six names are fixed and distinct.
        auto& members = static_cast<Json::object_t::Container&>(row.get_ref<Json::object_t&>());
        members.reserve(KEYS.size());
        for (std::size_t k = 0; k < KEYS.size(); ++k) {
          if (!literal(KEYS[k])) return std::nullopt;
          std::optional<Json> value = number();
          if (!value) return std::nullopt;
          members.emplace_back(std::string(NAMES[k]), std::move(*value));
        }
        // A row with a seventh member has a comma here, which sends the whole text to the general
        // reader.
        if (!literal("}")) return std::nullopt;
        list.push_back(std::move(row));
        if (literal("]")) break;
        if (!literal(",")) return std::nullopt;
      }
    }
    // The rest of the object, from the general reader.
    if (!literal(",")) return std::nullopt;
    // The comma just consumed is replaced by an opening brace, so the remainder parses as an
    // object: from {"candles":[],"limit":5} comes {"limit":5}.
    std::string rest;
    rest.reserve(static_cast<std::size_t>(end_ - p_) + 1);
    rest += '{';
    rest.append(p_, static_cast<std::size_t>(end_ - p_));
    Json others;
    try {
      others = parse_json(rest, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true,
                                                .overflow_to_infinity = true});
      require_finite(others);
    } catch (const std::exception&) {
      return std::nullopt;  // the general reader gives the refusal
    }
    // An empty remainder means a stray comma, as in {"candles":[],}, which must not pass as valid.
    // A second "candles" key is also left to the general reader.
    if (!others.is_object() || others.empty() || others.contains("candles")) return std::nullopt;
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    members.reserve(others.size() + 1);
    members.emplace_back("candles", std::move(rows));
    for (auto& [key, value] : others.items()) members.emplace_back(key, std::move(value));
    return out;
  }

 private:
  static constexpr std::array<std::string_view, 6> NAMES = {"time", "open", "high", "low", "close", "volume"};
  static constexpr std::array<std::string_view, 6> KEYS = {R"({"time":)", R"(,"open":)", R"(,"high":)",
                                                           R"(,"low":)",  R"(,"close":)", R"(,"volume":)"};

  // Advances only on a match, so a caller can try "]" and then "," at the same position. The
  // length test comes first to keep the comparison within the text.
  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kinds as the general reader
  // gives them: unsigned for a whole number of no sign, signed with one, a
  // double otherwise; nothing past 64 bits or out of the double range.
  std::optional<Json> number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return std::nullopt;
    // A leading zero ends the integer part. In "01" the number stops after the 0, and the literal
    // expected next fails on the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return std::nullopt;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return std::nullopt;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      const char* digits = start + (negative ? 1 : 0);
      const auto r = std::from_chars(digits, int_end, magnitude);
      // The largest unsigned value read here is 18446744073709551615; one more overflows and
      // leaves the text to the general reader.
      if (r.ec != std::errc() || r.ptr != int_end) return std::nullopt;
      if (!negative) return Json(magnitude);
      constexpr std::uint64_t INT64_MAGNITUDE = std::uint64_t{1} << 63;
      if (magnitude > INT64_MAGNITUDE) return std::nullopt;
      // The magnitude 2^63 does not fit a positive int64, so it cannot be cast and then negated;
      // -9223372036854775808 is returned as the minimum directly. One below that has already been
      // declined.
      return Json(magnitude == INT64_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
    }
    double value = 0.0;
    const auto r = std::from_chars(start, p_, value);
    // The conversion must end exactly where the scan did. A number such as 1e999 is out of range
    // and is declined here, which leaves the refusal to the general path.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(value)) return std::nullopt;
    return Json(value);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

void json_parts(const Json& value, PieceSink sink) { parts(value, 0, sink); }

EncodedMember::EncodedMember(std::string key, const Json& value) : key_(std::move(key)) {
  // A structured member is what lets json_parts_with skip the small-object form.
  if (!value.is_structured()) throw InvalidInputError("An encoded request member must be a list or a mapping.");
  auto keep = [this](std::string_view piece) {
    text_.append(piece);
    // Stores running end offsets: the list [1] arrives as "[", "1", "]" and leaves the text "[1]"
    // with ends 1, 2 and 3.
    ends_.push_back(text_.size());
  };
  // Starts at depth 1, where the member will sit inside the request object, so the nesting limit
  // falls at the same place as in a direct write.
  parts(value, 1, keep);
}

// Hands out the pieces with their first boundaries. They are views into this object's text, so a
// sink that keeps them must not outlive it.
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
    // The recorded pieces stand in for the body's own value, which is not looked at, and keep the
    // key's place in the order. If the body lacks the key, the member is not written at all.
    if (key == member.key()) {
      member.replay(sink);
    } else {
      parts(value, 1, sink);
    }
  }
  sink("}");
}

Json strict_loads(std::string_view bytes) {
  if (std::optional<Json> request = CandleRowsReader(bytes).read()) return std::move(*request);
  // Non-finite literals and overflowing numbers are let through the parse on purpose; the check
  // that follows then refuses them all with one message.
  Json value = parse_json_exact_integers(
      bytes, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true, .overflow_to_infinity = true});
  require_finite(value);
  return value;
}

}  // namespace vexlo::worker
