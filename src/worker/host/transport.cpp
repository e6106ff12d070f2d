#include "worker/host/transport.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_big_integers.h"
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
//
// The rows are read as the text arrives: each row once the `}` that closes
// it has come (a row of that shape holds no other), so that a row never ends
// early at the end of what has come so far.
class CandleRowsReader {
 public:
  // Reads what `text` (all that has come so far) adds of the rows.
  void advance(std::string_view text) {
    for (;;) {
      switch (phase_) {
        case Phase::Head:
          if (text.size() < HEAD.size()) return;
          if (text.substr(0, HEAD.size()) != HEAD) return fail();
          at_ = HEAD.size();
          phase_ = Phase::RowOrEnd;
          break;
        case Phase::RowOrEnd:
          if (at_ >= text.size()) return;
          if (text[at_] == ']') {
            ++at_;
            phase_ = Phase::Rest;
          } else {
            phase_ = Phase::Row;
          }
          break;
        case Phase::Row: {
          const std::string_view tail = text.substr(at_, std::min(text.size() - at_, MAX_ROW_BYTES));
          const std::size_t close = tail.find('}');
          if (close == std::string_view::npos) {
            if (tail.size() == MAX_ROW_BYTES) return fail();
            return;
          }
          if (!row(tail.substr(0, close + 1))) return fail();
          at_ += close + 1;
          phase_ = Phase::AfterRow;
          break;
        }
        case Phase::AfterRow:
          if (at_ >= text.size()) return;
          if (text[at_] == ']') {
            phase_ = Phase::Rest;
          } else if (text[at_] == ',') {
            phase_ = Phase::Row;
          } else {
            return fail();
          }
          ++at_;
          break;
        case Phase::Rest:
        case Phase::Failed:
          return;
      }
    }
  }

  // The request over the whole text, or nothing where it is not of that shape.
  std::optional<Json> read(std::string_view text) {
    advance(text);
    if (phase_ != Phase::Rest) return std::nullopt;
    phase_ = Phase::Failed;  // spent
    // The rest of the object, from the general reader.
    if (at_ >= text.size() || text[at_] != ',') return std::nullopt;
    std::string rest;
    rest.reserve(text.size() - at_);
    rest += '{';
    rest.append(text.substr(at_ + 1));
    Json others;
    try {
      others = parse_json(rest, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true,
                                                .overflow_to_infinity = true});
      require_finite(others);
    } catch (const std::exception&) {
      return std::nullopt;  // the general reader gives the refusal
    }
    if (!others.is_object() || others.empty() || others.contains("candles")) return std::nullopt;
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    members.reserve(others.size() + 1);
    members.emplace_back("candles", std::move(rows_));
    for (auto& [key, value] : others.items()) members.emplace_back(key, std::move(value));
    return out;
  }

 private:
  enum class Phase { Head, RowOrEnd, Row, AfterRow, Rest, Failed };
  static constexpr std::string_view HEAD = R"({"candles":[)";
  // Longer than any row of that shape: six keys and six numbers of at most
  // a few dozen characters each.
  static constexpr std::size_t MAX_ROW_BYTES = 4096;
  static constexpr std::array<std::string_view, 6> NAMES = {"time", "open", "high", "low", "close", "volume"};
  static constexpr std::array<std::string_view, 6> KEYS = {R"({"time":)", R"(,"open":)", R"(,"high":)",
                                                           R"(,"low":)",  R"(,"close":)", R"(,"volume":)"};

  void fail() {
    phase_ = Phase::Failed;
    rows_ = Json();
  }

  // One row, `text` ending with its `}`.
  bool row(std::string_view text) {
    p_ = text.data();
    end_ = text.data() + text.size();
    Json row(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(row.get_ref<Json::object_t&>());
    members.reserve(KEYS.size());
    for (std::size_t k = 0; k < KEYS.size(); ++k) {
      if (!literal(KEYS[k])) return false;
      std::optional<Json> value = number();
      if (!value) return false;
      members.emplace_back(std::string(NAMES[k]), std::move(*value));
    }
    if (!literal("}") || p_ != end_) return false;
    rows_.get_ref<Json::array_t&>().push_back(std::move(row));
    return true;
  }

  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kinds as the general reader
  // gives them: unsigned for a whole number of no sign, signed with one, a
  // double otherwise; nothing past 64 bits or out of the double range. The
  // digits are scanned by the number readers themselves: what they take and
  // JSON does not (a leading zero, a point without digits after it) is
  // refused here, and what JSON takes and they do not ends the match early,
  // which the row's next literal then refuses.
  std::optional<Json> number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    const char* digits = start + (negative ? 1 : 0);
    if (digits == end_ || !digit(*digits)) return std::nullopt;
    if (*digits == '0' && digits + 1 != end_ && digit(digits[1])) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto whole = std::from_chars(digits, end_, magnitude);
    const char* after = whole.ptr;
    const bool fraction = after != end_ && (*after == '.' || *after == 'e' || *after == 'E');
    if (!fraction) {
      if (whole.ec != std::errc()) return std::nullopt;
      p_ = after;
      if (!negative) return Json(magnitude);
      constexpr std::uint64_t INT64_MAGNITUDE = std::uint64_t{1} << 63;
      if (magnitude > INT64_MAGNITUDE) return std::nullopt;
      return Json(magnitude == INT64_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
    }
    if (*after == '.' && (after + 1 == end_ || !digit(after[1]))) return std::nullopt;
    double value = 0.0;
    const auto r = std::from_chars(start, end_, value);
    if (r.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    p_ = r.ptr;
    return Json(value);
  }

  Phase phase_ = Phase::Head;
  std::size_t at_ = 0;  // where the text is read to
  Json rows_ = Json::array();
  const char* p_ = nullptr;  // within the row being read
  const char* end_ = nullptr;
};

// ---------------------------------------------------------------- a backtest reply's summary

// A backtest reply `{"result":{...},...}` read for a caller that keeps of
// some lists of the result only their lengths. Those lists are checked but
// not built; everything else is read by the general reader. The reader takes
// only what it is sure the general reader takes with the same values and
// gives up on anything else (escaped or repeated keys at the two levels it
// walks, non-ASCII text it cannot vouch for, numbers near the edges of their
// ranges, the non-finite literals, deep nesting), so that every refusal, and
// every doubtful text, is the general reader's.
class ReplySummaryReader {
 public:
  ReplySummaryReader(std::string_view text, std::span<const std::string_view> elided)
      : p_(text.data()), end_(text.data() + text.size()), elided_(elided) {}

  std::optional<Json> read() {
    if (!take('{')) return std::nullopt;
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    if (!object_members([&](std::string_view key) -> bool {
          std::optional<Json> value = key == "result" ? result() : general_value();
          if (!value) return false;
          members.emplace_back(std::string(key), std::move(*value));
          return true;
        })) {
      return std::nullopt;
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  static constexpr std::size_t MAX_DEPTH = 64;  // far below the general reader's limit
  static constexpr std::size_t RESULT_MEMBERS = 32;

  template <class Member>
  bool object_members(Member&& member) {
    std::vector<std::string_view> seen;
    skip_space();
    if (take('}')) return true;
    for (;;) {
      skip_space();
      std::string_view key;
      if (!plain_key(key)) return false;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
      seen.push_back(key);
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::optional<Json> result() {
    if (p_ == end_ || *p_ != '{') return general_value();
    ++p_;
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    // Room for every member a result has: growing, the vector would copy the
    // members read before (a long list among them) instead of moving them.
    members.reserve(RESULT_MEMBERS);
    const bool ok = object_members([&](std::string_view key) -> bool {
      std::optional<Json> value;
      if (p_ != end_ && *p_ == '[' && std::find(elided_.begin(), elided_.end(), key) != elided_.end()) {
        std::size_t length = 0;
        if (!list_length(length)) return false;
        value.emplace(Json::array());
        value->get_ref<Json::array_t&>().resize(length);
      } else {
        value = general_value();
      }
      if (!value) return false;
      members.emplace_back(std::string(key), std::move(*value));
      return true;
    });
    if (!ok) return std::nullopt;
    return out;
  }

  // The value at p_, by the general reader over its own text.
  std::optional<Json> general_value() {
    const char* start = p_;
    if (!skip_value(2)) return std::nullopt;
    try {
      Json value = parse_json(std::string_view(start, static_cast<std::size_t>(p_ - start)),
                              JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true,
                                              .overflow_to_infinity = true});
      require_finite(value);
      return value;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The elements of the list at p_, checked and counted.
  bool list_length(std::size_t& length) {
    ++p_;
    skip_space();
    if (take(']')) return true;
    for (;;) {
      skip_space();
      if (!skip_value(3)) return false;
      ++length;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Steps over one value at nesting `depth` (its container's own depth).
  bool skip_value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= MAX_DEPTH) return false;
        ++p_;
        skip_space();
        if (take('}')) return true;
        for (;;) {
          skip_space();
          if (p_ == end_ || *p_ != '"' || !skip_string()) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[': {
        if (depth >= MAX_DEPTH) return false;
        ++p_;
        skip_space();
        if (take(']')) return true;
        for (;;) {
          skip_space();
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case '"': return skip_string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return skip_number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number whose value is surely finite and, when whole, inside 64 bits.
  bool skip_number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const auto int_digits = static_cast<std::size_t>(p_ - int_start);
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !digit(*p_)) return false;
      std::size_t count = 0;
      while (p_ != end_ && digit(*p_)) {
        if (++count > 4) return false;
        exponent = exponent * 10 + (*p_++ - '0');
      }
      if (negative) exponent = 0;  // underflow is read as a rounded finite value
    }
    if (whole) return int_digits <= 18;
    return static_cast<long>(int_digits) + exponent < 300;
  }

  bool skip_string() {
    ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        const char kind = p_[1];
        if (kind == 'u') {
          if (end_ - p_ < 6) return false;
          unsigned unit = 0;
          for (int i = 2; i < 6; ++i) {
            const char h = p_[i];
            unsigned v = 0;
            if (h >= '0' && h <= '9') {
              v = static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              v = static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              v = static_cast<unsigned>(h - 'A' + 10);
            } else {
              return false;
            }
            unit = unit * 16 + v;
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) return false;  // pairs are the general reader's
          p_ += 6;
          continue;
        }
        if (kind != '"' && kind != '\\' && kind != '/' && kind != 'b' && kind != 'f' && kind != 'n' &&
            kind != 'r' && kind != 't') {
          return false;
        }
        p_ += 2;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!skip_utf8()) return false;
    }
    return false;
  }

  // One well-formed UTF-8 sequence of two or more bytes: no overlong form, no
  // surrogate, nothing past U+10FFFF.
  bool skip_utf8() {
    const auto b0 = static_cast<unsigned char>(*p_);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p_ += length;
    return true;
  }

  // A key of printable ASCII with no escape, as its own text.
  bool plain_key(std::string_view& key) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
  std::span<const std::string_view> elided_;
};

}  // namespace

void json_parts(const Json& value, PieceSink sink) { parts(value, 0, sink); }

EncodedMember::EncodedMember(std::string key, const Json& value, unsigned threads) : key_(std::move(key)) {
  if (!value.is_structured()) throw InvalidInputError("An encoded request member must be a list or a mapping.");
  if (threads > 1 && value.is_array() && value.size() >= PARALLEL_ELEMENTS) {
    encode_list(value, threads);
    return;
  }
  Slice& slice = slices_.emplace_back();
  auto keep = [&slice](std::string_view piece) {
    slice.text.append(piece);
    slice.ends.push_back(slice.text.size());
  };
  parts(value, 1, keep);
}

// The list's pieces as `parts` delivers them: "[", each element preceded by
// "," after the first, "]". The elements are cut into one run per thread,
// each into a slice of its own; the first refusal in list order is the one
// raised, as a serial pass would raise it.
void EncodedMember::encode_list(const Json& list, unsigned threads) {
  const std::size_t count = list.size();
  const std::size_t runs = std::min<std::size_t>(threads, count);
  slices_.resize(runs + 2);
  slices_.front() = {.text = "[", .ends = {1}};
  slices_.back() = {.text = "]", .ends = {1}};
  std::vector<std::exception_ptr> failures(runs);
  const auto encode = [&](std::size_t run) {
    Slice& slice = slices_[run + 1];
    auto keep = [&slice](std::string_view piece) {
      slice.text.append(piece);
      slice.ends.push_back(slice.text.size());
    };
    try {
      for (std::size_t i = count * run / runs; i < count * (run + 1) / runs; ++i) {
        if (i != 0) keep(",");
        parts(list[i], 2, keep);
      }
    } catch (...) {
      failures[run] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(runs - 1);
    for (std::size_t run = 1; run < runs; ++run) helpers.emplace_back(encode, run);
    encode(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

std::size_t EncodedMember::bytes() const noexcept {
  std::size_t total = 0;
  for (const Slice& slice : slices_) total += slice.text.size();
  return total;
}

void EncodedMember::replay(PieceSink sink) const {
  for (const Slice& slice : slices_) {
    std::size_t start = 0;
    for (const std::size_t end : slice.ends) {
      sink(std::string_view(slice.text).substr(start, end - start));
      start = end;
    }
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

std::optional<Json> reply_summary_loads(std::string_view bytes, std::span<const std::string_view> elided) {
  return ReplySummaryReader(bytes, elided).read();
}

namespace {

Json general_loads(std::string_view bytes) {
  Json value = parse_json_exact_integers(
      bytes, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true, .overflow_to_infinity = true});
  require_finite(value);
  return value;
}

}  // namespace

struct ArrivingText::Rows : CandleRowsReader {};

ArrivingText::ArrivingText() : rows_(std::make_unique<Rows>()) {}
ArrivingText::~ArrivingText() = default;

void ArrivingText::advance(std::string_view received) { rows_->advance(received); }

Json ArrivingText::finish(std::string_view whole) {
  if (std::optional<Json> request = rows_->read(whole)) return std::move(*request);
  return general_loads(whole);
}

namespace {

// Empties the flat lists among the members of `value` and of its member objects.
void drop_flat_lists(Json& value) {
  for (auto& [key, member] : value.items()) {
    if (member.is_object()) {
      drop_flat_lists(member);
    } else if (member.is_array()) {
      auto& list = member.get_ref<Json::array_t&>();
      if (std::none_of(list.begin(), list.end(), [](const Json& element) { return element.is_structured(); })) {
        const Json::array_t flat = std::move(list);
      }
    }
  }
}

}  // namespace

void free_flat_lists(Json&& value) {
  Json gone = std::move(value);
  if (gone.is_object()) drop_flat_lists(gone);
}

Json strict_loads(std::string_view bytes) {
  if (std::optional<Json> request = CandleRowsReader().read(bytes)) return std::move(*request);
  return general_loads(bytes);
}

}  // namespace vexlo::worker
