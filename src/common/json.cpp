#include "common/json.h"
#include "common/json_stream.h"
#include "common/json_big_integers.h"
#include "common/json_truth.h"
#include "common/json_events.h"

#include <algorithm>
#include <bit>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vexlo {

namespace {

// ---------------------------------------------------------------- reading

// Objects with more members than this get a key index, so that the duplicate
// check stays linear for big objects (ordered_json looks keys up by scanning).
constexpr std::size_t KEY_INDEX_THRESHOLD = 16;
// The most members room is made for in advance, going by a sibling's size.
constexpr std::size_t MAX_RESERVED_MEMBERS = 64;

std::string strip_exception_prefix(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Builds the DOM on an explicit stack of open containers. Duplicate keys keep
// the first position and the last value.
class DomBuilder {
 public:
  explicit DomBuilder(std::size_t max_depth, std::string duplicate_message = {}, bool big_integers = false)
      : max_depth_(max_depth), duplicate_message_(std::move(duplicate_message)), big_integers_(big_integers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& raw) {
    // The reader turns a whole number past 64 bits into a float; refuse it instead.
    if (raw.find_first_of(".eE") == std::string::npos) {
      if (big_integers_) return put(big_integer_json(raw));
      return fail("Invalid JSON: whole number out of the 64-bit range: " + raw);
    }
    return put(Json(value));
  }
  // A float the reader has already told apart from a whole number.
  bool number_float(double value) { return put(Json(value)); }
  bool big_integer(std::string_view digits) { return big_integers_ && put(big_integer_json(digits)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& /*value*/) { return fail("Invalid JSON: binary value"); }

  bool start_object(std::size_t /*size*/) {
    if (!open(Json::object())) return false;
    // Sibling records mostly have as many members as the last object at the
    // same depth; room for them up front spares copying the members (their
    // keys are const) each time the object grows.
    const std::size_t depth = stack_.size();
    if (depth < object_sizes_.size() && object_sizes_[depth] > 0) {
      stack_.back().value->get_ref<Json::object_t&>().reserve(std::min(object_sizes_[depth], MAX_RESERVED_MEMBERS));
    }
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() {
    const std::size_t depth = stack_.size();
    if (object_sizes_.size() <= depth) object_sizes_.resize(depth + 1);
    object_sizes_[depth] = stack_.back().value->size();
    return close();
  }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Open& top = stack_.back();
    // ordered_map hides the vector's operator[]; its base is reached explicitly.
    auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    std::size_t found = members.size();
    if (top.keys) {
      const auto it = top.keys->find(name);
      if (it != top.keys->end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          found = i;
          break;
        }
      }
    }
    if (found < members.size()) {
      if (!duplicate_message_.empty()) return fail(duplicate_message_);
      members[found].second = nullptr;
      slot_ = &members[found].second;
      return true;
    }
    if (!top.keys && members.size() >= KEY_INDEX_THRESHOLD) {
      top.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) top.keys->emplace(members[i].first, i);
    }
    if (top.keys) top.keys->emplace(name, members.size());
    if (members.size() == members.capacity()) {
      // A member's key is const, so the vector's own growth copies every
      // member, values and all; growing here copies only the keys.
      Json::object_t::Container grown;
      grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
      for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
      members.swap(grown);
    }
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr) {
      return fail("Invalid JSON: " + strip_exception_prefix(ex.what()));
    }
    return fail("Invalid JSON at byte " + std::to_string(position) + ": " +
                strip_exception_prefix(ex.what()));
  }

  const std::string& error() const { return error_; }
  Json take() { return std::move(root_); }

 private:
  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Stores a finished value where the parser is; returns false on failure.
  bool put(Json&& value) { return place(std::move(value)) != nullptr; }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Object: the key callback has prepared the slot. Pointers to a member stay
    // valid while it is open, because nothing is added to its parent meanwhile.
    *slot_ = std::move(value);
    return slot_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) {
      return fail("Invalid JSON: nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    Json* where = place(std::move(container));
    stack_.push_back(Open{where, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::string duplicate_message_;
  bool big_integers_ = false;
  Json root_;
  std::vector<Open> stack_;
  std::vector<std::size_t> object_sizes_;  // members of the last object closed, by depth
  Json* slot_ = nullptr;
  std::string error_;
};

// ---------------------------------------------------------------- writing

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Bytes a string writer must look at: control characters, the quotation mark,
// the backslash and, for checking or escaping, everything past ASCII (and DEL
// when escaping).
constexpr std::array<bool, 256> special_bytes(bool ensure_ascii) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (ensure_ascii && c == 0x7F);
  }
  return table;
}
constexpr std::array<bool, 256> SPECIAL_UTF8 = special_bytes(false);
constexpr std::array<bool, 256> SPECIAL_ASCII = special_bytes(true);

// Decodes one UTF-8 sequence starting at s[i]; returns its length, 0 if invalid
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return length;
}

// The splices of this process, by id: a spliced value names its writer, which
// its owner may free before the value is written.
struct SpliceRegistry {
  std::mutex lock;
  std::uint64_t last_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<const JsonSplice>> live;
};

SpliceRegistry& splice_registry() {
  static auto* registry = new SpliceRegistry();  // never destroyed: splices may die at exit
  return *registry;
}

}  // namespace

namespace detail {

// The one JSON text writer: write_json walks a tree through it, JsonStream
// drives it value by value, and a splice inside a tree writes through it in
// place. Each value goes through the same calls whichever way it comes, so the
// blocks handed to a sink are the same too.
class JsonTextWriter {
 public:
  JsonTextWriter(const JsonWriteOptions& options, std::string* text, TextSink* sink)
      : options_(options), text_(text), sink_(sink), buffer_(new char[BUFFER_BYTES]) {
    pretty_ = options_.indent >= 0;
    item_separator_ = (options_.spaced && !pretty_) ? ", " : ",";
    key_separator_ = (options_.spaced || pretty_) ? ": " : ":";
  }

  void run(const Json& root) {
    write_tree(root);
    flush();
  }

  // ---- driven one value at a time (JsonStream)

  void stream_open(bool is_object) {
    if (is_object && options_.sort_keys) {
      throw RuntimeFailure("A streamed JSON object cannot be written with sorted keys.");
    }
    stream_item();
    open_after_item(is_object);
  }
  void stream_whole_and_number(std::string_view whole_key, std::int64_t whole, std::string_view number_key,
                               double number) {
    if (options_.sort_keys) throw RuntimeFailure("A streamed JSON object cannot be written with sorted keys.");
    stream_item();
    // Room for every piece's own request: the piece by piece would not cut
    // the block either, so one pass gives the same bytes in the same blocks.
    const std::size_t separators = item_separator_.size() + 2 * key_separator_.size();
    const std::size_t bound = 2 + 4 + separators + whole_key.size() + number_key.size() + INTEGER_TEXT_CAPACITY +
                              FLOAT_TEXT_CAPACITY;
    if (pretty_ || !std::isfinite(number) || bound > BUFFER_BYTES - used_ || !plain_text(whole_key) ||
        !plain_text(number_key)) {
      open_after_item(true);
      stream_key(whole_key);
      stream_integer(whole);
      stream_key(number_key);
      stream_number(number);
      stream_close(true);
      return;
    }
    char* at = buffer_.get() + used_;
    *at++ = '{';
    *at++ = '"';
    at = copy(at, whole_key);
    *at++ = '"';
    at = copy(at, key_separator_);
    at += format_integer_to(whole, at);
    at = copy(at, item_separator_);
    *at++ = '"';
    at = copy(at, number_key);
    *at++ = '"';
    at = copy(at, key_separator_);
    at += finite_text(number, at);
    *at++ = '}';
    used_ = static_cast<std::size_t>(at - buffer_.get());
  }
  void stream_close(bool is_object) {
    if (stack_.empty() || stack_.back().container != nullptr || stack_.back().is_object != is_object) {
      throw RuntimeFailure("A streamed JSON value was closed out of order.");
    }
    const bool any = stack_.back().index > 0;
    stack_.pop_back();
    if (any) newline();
    put(is_object ? '}' : ']');
  }
  void stream_key(std::string_view name) {
    if (stack_.empty() || stack_.back().container != nullptr || !stack_.back().is_object) {
      throw RuntimeFailure("A streamed JSON member needs an open streamed object.");
    }
    const bool first = stack_.back().index++ == 0;
    // Compact, and the separator, the quoted key and its colon fit the block:
    // one copy is the same bytes in the same block as the piece by piece.
    const std::size_t size = (first ? 0 : item_separator_.size()) + name.size() + 2 + key_separator_.size();
    if (!pretty_ && size <= BUFFER_BYTES - used_ && plain_text(name)) {
      char* at = buffer_.get() + used_;
      if (!first) at = copy(at, item_separator_);
      *at++ = '"';
      at = copy(at, name);
      *at++ = '"';
      copy(at, key_separator_);
      used_ += size;
      return;
    }
    if (!first) put(item_separator_);
    newline();
    write_string(name);
    put(key_separator_);
  }
  void stream_null() {
    stream_item();
    put("null");
  }
  void stream_boolean(bool value) {
    stream_item();
    put(value ? "true" : "false");
  }
  void stream_integer(std::int64_t value) {
    stream_item();
    write_integer(value);
  }
  void stream_number(double value) {
    stream_item();
    write_float(value);
  }
  void stream_text(std::string_view value) {
    stream_item();
    write_string(value);
  }
  void stream_value(const Json& value) {
    stream_item();
    write_tree(value);
  }
  void finish() { flush(); }

 private:
  // A tree from its root, the frames it opens above those already open.
  void write_tree(const Json& root) {
    const std::size_t base = stack_.size();
    begin_value(root);
    while (stack_.size() > base) {
      Frame& frame = stack_.back();
      if (frame.index == frame.count) {
        const bool is_object = frame.is_object;
        if (is_object && options_.sort_keys) order_.resize(frame.order_begin);
        stack_.pop_back();
        newline();
        put(is_object ? '}' : ']');
        continue;
      }
      if (frame.index > 0) put(item_separator_);
      newline();
      const std::size_t i = frame.index++;
      const Json* child = nullptr;
      if (frame.is_object) {
        const Member* member = nullptr;
        if (options_.sort_keys) {
          member = order_[frame.order_begin + i];
        } else {
          const auto& members = frame.container->get_ref<const Json::object_t&>();
          member = &*(members.begin() + static_cast<std::ptrdiff_t>(i));
        }
        write_string(member->first);
        put(key_separator_);
        child = &member->second;
      } else {
        child = &frame.container->get_ref<const Json::array_t&>()[i];
      }
      begin_value(*child);  // may push: `frame` is not used past this point
    }
  }

  static char* copy(char* at, std::string_view bytes) noexcept {
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
  }
  // No byte the string rules escape or check.
  bool plain_text(std::string_view s) const noexcept {
    const bool* special = options_.ensure_ascii ? SPECIAL_ASCII.data() : SPECIAL_UTF8.data();
    for (const char c : s) {
      if (special[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

  void open_after_item(bool is_object) {
    put(is_object ? '{' : '[');
    stack_.push_back(Frame{nullptr, is_object, 0, 0, 0});
  }

  // Before a value: the separator and line of an item of a streamed array.
  // In a tree's frame the walk placed them, in a streamed object the key did.
  void stream_item() {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.container != nullptr || top.is_object) return;
    if (top.index++ > 0) put(item_separator_);
    newline();
  }

  using Member = Json::object_t::value_type;

  struct SortedKeys {
    const Json::object_t* members = nullptr;
    std::vector<std::size_t> order;
  };

  struct Frame {
    const Json* container;  // null for a streamed container (index counts its items)
    bool is_object;
    std::size_t index;
    std::size_t count;
    std::size_t order_begin;  // into order_, when keys are sorted
  };

  // Output goes through a fixed buffer handed on in blocks: appended to the
  // result text, or written to the sink.
  void emit(std::string_view bytes) {
    if (bytes.empty()) return;
    if (sink_ != nullptr) {
      sink_->write(bytes);
    } else {
      text_->append(bytes);
    }
  }
  void flush() {
    emit(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }
  // Room for `n` more bytes (n <= BUFFER_BYTES); returns where they go.
  char* room(std::size_t n) {
    if (BUFFER_BYTES - used_ < n) flush();
    return buffer_.get() + used_;
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    if (text.size() > BUFFER_BYTES - used_) {
      flush();
      if (text.size() > BUFFER_BYTES / 2) {
        emit(text);
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }

  void newline() {
    if (!pretty_) return;
    put('\n');
    for (std::size_t n = stack_.size() * static_cast<std::size_t>(options_.indent); n > 0;) {
      const std::size_t step = std::min<std::size_t>(n, 64);
      std::memset(room(step), ' ', step);
      used_ += step;
      n -= step;
    }
  }

  void begin_value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
        put("null");
        return;
      case Json::value_t::boolean:
        put(value.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        write_integer(value.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        write_integer(value.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        write_float(value.get<Json::number_float_t>());
        return;
      case Json::value_t::string:
        write_string(value.get_ref<const std::string&>());
        return;
      case Json::value_t::binary:
        write_other(value);
        return;
      case Json::value_t::discarded:
        write_other(value);
        return;
      case Json::value_t::array: {
        const auto& items = value.get_ref<const Json::array_t&>();
        put('[');
        if (items.empty()) {
          put(']');
          return;
        }
        stack_.push_back(Frame{&value, false, 0, items.size(), 0});
        return;
      }
      case Json::value_t::object: {
        const auto& members = value.get_ref<const Json::object_t&>();
        put('{');
        if (members.empty()) {
          put('}');
          return;
        }
        const std::size_t begin = order_.size();
        if (options_.sort_keys) push_sorted(members);
        stack_.push_back(Frame{&value, true, 0, members.size(), begin});
        return;
      }
    }
  }

  // Appends the members of `members` to order_, sorted by key. Sibling records
  // mostly share one key set: the order found for the last object at the same
  // depth is reused when its keys are the same, in the same insertion order.
  void push_sorted(const Json::object_t& members) {
    const std::size_t depth = stack_.size();
    if (last_sorted_.size() <= depth) last_sorted_.resize(depth + 1);
    SortedKeys& last = last_sorted_[depth];
    const auto key = [&members](std::size_t i) -> const std::string& {
      return (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
    };
    const bool same = last.members != nullptr && last.members->size() == members.size() &&
                      std::equal(members.begin(), members.end(), last.members->begin(),
                                 [](const Member& a, const Member& b) { return a.first == b.first; });
    if (!same) {
      last.members = &members;
      last.order.resize(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) last.order[i] = i;
      std::sort(last.order.begin(), last.order.end(), [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
    }
    for (const std::size_t i : last.order) order_.push_back(&*(members.begin() + static_cast<std::ptrdiff_t>(i)));
  }

  template <typename Int>
  void write_integer(Int value) {
    char* at = room(INTEGER_TEXT_CAPACITY);
    if constexpr (std::is_signed_v<Int>) {
      used_ += format_integer_to(static_cast<std::int64_t>(value), at);
    } else {
      used_ += format_integer_to(static_cast<std::uint64_t>(value), at);
    }
  }

  void put_float(double value) { used_ += format_float_to(value, room(FLOAT_TEXT_CAPACITY)); }

  // A finite float, its text kept for the next: a series (an equity curve
  // without a position) repeats one value for long stretches. The room asked
  // for is the same either way, so the blocks are too.
  void put_finite(double value) { used_ += finite_text(value, room(FLOAT_TEXT_CAPACITY)); }
  // The text of a finite float at `at` (room for FLOAT_TEXT_CAPACITY); returns its length.
  std::size_t finite_text(double value, char* at) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if (bits != last_float_bits_ || last_float_size_ == 0) {
      last_float_size_ = format_float_to(value, last_float_text_);
      last_float_bits_ = bits;
    }
    std::memcpy(at, last_float_text_, FLOAT_TEXT_CAPACITY);
    return last_float_size_;
  }

  void write_float(double value) {
    if (std::isfinite(value)) {
      put_finite(value);
      return;
    }
    switch (options_.non_finite) {
      case NonFinite::Refuse:
        throw InvalidInputError("Out of range float values are not JSON compliant");
      case NonFinite::Names:
        put_float(value);
        return;
      case NonFinite::Null:
        put("null");
        return;
    }
  }

  void write_other(const Json& value) {
    if (const Json::binary_t* digits = big_integer_digits(value)) {
      put(std::string_view(reinterpret_cast<const char*>(digits->data()), digits->size()));
      return;
    }
    if (const std::shared_ptr<const JsonSplice> splice = spliced_writer(value)) {
      JsonStream stream(*this);
      const std::size_t depth = stack_.size();
      splice->write(stream);
      if (stack_.size() != depth) throw RuntimeFailure("A JSON splice left a value open.");
      return;
    }
    const bool binary = value.is_binary();
    switch (options_.other_kinds) {
      case OtherKinds::Refuse:
        throw TypeMismatchError(binary ? "Object of type binary is not JSON serializable"
                                       : "Object of type discarded is not JSON serializable");
      case OtherKinds::AsText:
        write_string(binary ? bytes_text(value.get_binary()) : std::string("<discarded>"));
        return;
    }
  }

  // The bytes-literal text the scripting layer shows: b'...' with \\, \', \t,
  // \n, \r and \xhh escapes; double quotes when the bytes hold ' but no ".
  static std::string bytes_text(const Json::binary_t& bytes) {
    const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
    const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string text = "b";
    text.push_back(quote);
    for (const std::uint8_t b : bytes) {
      if (b == quote || b == '\\') {
        text.push_back('\\');
        text.push_back(static_cast<char>(b));
      } else if (b == '\t') {
        text.append("\\t");
      } else if (b == '\n') {
        text.append("\\n");
      } else if (b == '\r') {
        text.append("\\r");
      } else if (b < 0x20 || b >= 0x7F) {
        text.append("\\x");
        text.push_back(HEX_DIGITS[b >> 4]);
        text.push_back(HEX_DIGITS[b & 0x0F]);
      } else {
        text.push_back(static_cast<char>(b));
      }
    }
    text.push_back(quote);
    return text;
  }

  void put_u_escape(char32_t unit) {
    char* at = room(6);
    at[0] = '\\';
    at[1] = 'u';
    at[2] = HEX_DIGITS[(unit >> 12) & 0xF];
    at[3] = HEX_DIGITS[(unit >> 8) & 0xF];
    at[4] = HEX_DIGITS[(unit >> 4) & 0xF];
    at[5] = HEX_DIGITS[unit & 0xF];
    used_ += 6;
  }

  void write_string(std::string_view s) {
    // Plain and fitting the block: one copy, the same bytes in the same block.
    if (s.size() + 2 <= BUFFER_BYTES - used_ && plain_text(s)) {
      char* at = buffer_.get() + used_;
      *at++ = '"';
      at = copy(at, s);
      *at = '"';
      used_ += s.size() + 2;
      return;
    }
    put('"');
    const bool* special = options_.ensure_ascii ? SPECIAL_ASCII.data() : SPECIAL_UTF8.data();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (!special[c]) {
        ++i;
        continue;
      }
      put(s.substr(run_start, i - run_start));
      if (c >= 0x80) {
        char32_t cp = 0;
        const std::size_t length = decode_utf8(s, i, cp);
        if (length == 0) throw InvalidInputError("Invalid UTF-8 text.");
        if (!options_.ensure_ascii) {
          put(s.substr(i, length));
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          put_u_escape(0xD800 + (v >> 10));
          put_u_escape(0xDC00 + (v & 0x3FF));
        } else {
          put_u_escape(cp);
        }
        i += length;
      } else {
        switch (c) {
          case '"': put("\\\""); break;
          case '\\': put("\\\\"); break;
          case '\b': put("\\b"); break;
          case '\f': put("\\f"); break;
          case '\n': put("\\n"); break;
          case '\r': put("\\r"); break;
          case '\t': put("\\t"); break;
          default: put_u_escape(c); break;
        }
        ++i;
      }
      run_start = i;
    }
    put(s.substr(run_start));
    put('"');
  }

  static constexpr std::size_t BUFFER_BYTES = 16 * 1024;

  const JsonWriteOptions& options_;
  std::string* text_;
  TextSink* sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t last_float_bits_ = 0;
  std::size_t last_float_size_ = 0;  // 0: none yet
  char last_float_text_[FLOAT_TEXT_CAPACITY];
  bool pretty_ = false;
  std::string_view item_separator_;
  std::string_view key_separator_;
  std::vector<Frame> stack_;
  std::vector<const Member*> order_;
  std::vector<SortedKeys> last_sorted_;  // by depth
};

}  // namespace detail

namespace {


// ---------------------------------------------------------------- fast reading

// Reads plain well-formed JSON straight into a DomBuilder, without the general
// reader's token buffer and locale-bound number conversion. It accepts only
// text the general reader accepts, with the same value; on anything else (any
// error, a number it does not read exactly, a lone surrogate escape, the depth
// limit) it gives up, and the general reader decides and words the refusal.
template <class Builder>
class FastReader {
 public:
  FastReader(std::string_view text, Builder& builder, bool literals = false, bool overflow = false)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder), non_finite_(literals), overflow_(overflow) {}

  bool run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    std::vector<char> open;  // '[' or '{' per open container
    while (true) {
      // A value is due.
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (!(c == '{' ? builder_.start_object(0) : builder_.start_array(0))) return false;
        skip_space();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          if (!(c == '{' ? builder_.end_object() : builder_.end_array())) return false;
        } else if (c == '[' && offered_array()) {
          if (failed_) return false;
          if (!builder_.end_array()) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers until one continues with a comma.
      while (true) {
        skip_space();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char next = *p_++;
        if (next == ',') {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        if (!(open.back() == '{' ? builder_.end_object() : builder_.end_array())) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A non-empty array offered to a builder that can take its elements and its
  // closing bracket straight from the text; true when it took them (or failed,
  // which `failed_` tells).
  bool offered_array() {
    if constexpr (requires { builder_.raw_array(p_, end_); }) {
      const char* before = p_;
      if (!builder_.raw_array(p_, end_)) {
        failed_ = true;
        return true;
      }
      return p_ != before;
    } else {
      return false;
    }
  }

  // A member's key and the colon after it.
  bool member_key() {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    std::string key;
    if (!read_string(key) || !builder_.key(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string text;
        return read_string(text) && builder_.string(text);
      }
      case 't': return literal("true") && builder_.boolean(true);
      case 'f': return literal("false") && builder_.boolean(false);
      case 'n': return literal("null") && builder_.null();
      case 'N':
        return non_finite_ && literal("NaN") && builder_.number_float(std::numeric_limits<double>::quiet_NaN());
      case 'I':
        return non_finite_ && literal("Infinity") && builder_.number_float(std::numeric_limits<double>::infinity());
      case '-':
        if (non_finite_ && end_ - p_ > 1 && p_[1] == 'I') {
          ++p_;
          return literal("Infinity") && builder_.number_float(-std::numeric_limits<double>::infinity());
        }
        return number();
      default: return number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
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
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      const char* digits = start + (negative ? 1 : 0);
      const auto r = std::from_chars(digits, int_end, magnitude);
      constexpr std::uint64_t INT64_MAGNITUDE = std::uint64_t{1} << 63;
      if ((r.ec == std::errc::result_out_of_range && r.ptr == int_end) ||
          (r.ec == std::errc() && r.ptr == int_end && negative && magnitude > INT64_MAGNITUDE)) {
        // Past 64 bits: kept exact when asked for, else the general reader refuses.
        return builder_.big_integer(std::string_view(start, static_cast<std::size_t>(int_end - start)));
      }
      if (r.ec != std::errc() || r.ptr != int_end) return false;
      if (!negative) return builder_.number_unsigned(magnitude);
      const std::int64_t value =
          magnitude == INT64_MAGNITUDE ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
      return builder_.number_integer(value);
    }
    double value = 0.0;
    const auto r = std::from_chars(start, p_, value);
    if (overflow_ && r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity, underflow as the rounded value.
      return builder_.number_float(std::strtod(std::string(start, p_).c_str(), nullptr));
    }
    // Out of range (overflow, or underflow the general reader rounds) is left to it.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(value)) return false;
    return builder_.number_float(value);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when malformed.
  long read_u_escape() {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    long unit = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    p_ += 6;
    return unit;
  }

  // A string starting at its opening quote: escapes resolved, UTF-8 checked.
  bool read_string(std::string& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ != end_ && !SPECIAL_UTF8[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        char32_t cp = 0;
        const std::size_t length = decode_utf8(rest, 0, cp);
        if (length == 0) return false;
        out.append(p_, length);
        p_ += length;
        continue;
      }
      // A backslash.
      if (end_ - p_ < 2) return false;
      const char kind = p_[1];
      if (kind == 'u') {
        const long unit = read_u_escape();
        if (unit < 0) return false;
        char32_t cp = static_cast<char32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long low = read_u_escape();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        out += text::encode(cp);
        continue;
      }
      char resolved = 0;
      switch (kind) {
        case '"': resolved = '"'; break;
        case '\\': resolved = '\\'; break;
        case '/': resolved = '/'; break;
        case 'b': resolved = '\b'; break;
        case 'f': resolved = '\f'; break;
        case 'n': resolved = '\n'; break;
        case 'r': resolved = '\r'; break;
        case 't': resolved = '\t'; break;
        default: return false;
      }
      out.push_back(resolved);
      p_ += 2;
    }
  }

  const char* p_;
  const char* end_;
  Builder& builder_;
  bool non_finite_;
  bool overflow_;
  bool failed_ = false;
};

// Hands the readers' values on to JsonEvents, with the DomBuilder's checks
// (nesting depth, whole numbers past 64 bits) and refusal texts.
class EventForwarder {
 public:
  EventForwarder(JsonEvents& events, std::size_t max_depth) : events_(events), max_depth_(max_depth) {}

  bool null() { return events_.null(), true; }
  bool boolean(bool value) { return events_.boolean(value), true; }
  bool number_integer(Json::number_integer_t value) { return events_.number_integer(value), true; }
  bool number_unsigned(Json::number_unsigned_t value) { return events_.number_unsigned(value), true; }
  bool number_float(Json::number_float_t value, const std::string& raw) {
    if (raw.find_first_of(".eE") == std::string::npos) {
      return fail("Invalid JSON: whole number out of the 64-bit range: " + raw);
    }
    return events_.number_float(value), true;
  }
  bool number_float(double value) { return events_.number_float(value), true; }
  bool big_integer(std::string_view /*digits*/) { return false; }
  bool string(std::string& value) { return events_.string(value), true; }
  bool binary(Json::binary_t& /*value*/) { return fail("Invalid JSON: binary value"); }
  bool start_object(std::size_t /*size*/) { return open() && (events_.start_object(), true); }
  bool start_array(std::size_t /*size*/) { return open() && (events_.start_array(), true); }
  bool end_object() { return --depth_, events_.end_object(), true; }
  bool end_array() { return --depth_, events_.end_array(), true; }
  bool key(std::string& name) { return events_.key(name), true; }
  bool raw_array(const char*& p, const char* end) { return events_.raw_array(p, end); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr) {
      return fail("Invalid JSON: " + strip_exception_prefix(ex.what()));
    }
    return fail("Invalid JSON at byte " + std::to_string(position) + ": " + strip_exception_prefix(ex.what()));
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (depth_ >= max_depth_) return fail("Invalid JSON: nesting deeper than " + std::to_string(max_depth_) + " levels");
    ++depth_;
    return true;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  JsonEvents& events_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

void read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
  {
    EventForwarder fast(events, max_depth);
    if (FastReader(text, fast).run()) return;
  }
  events.restart();
  EventForwarder forwarder(events, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &forwarder);
  if (!ok || !forwarder.error().empty()) {
    throw InvalidInputError(forwarder.error().empty() ? std::string("Invalid JSON") : forwarder.error());
  }
}

Json parse_json(std::string_view text, std::size_t max_depth) {
  {
    DomBuilder fast(max_depth);
    if (FastReader(text, fast).run()) return fast.take();
  }
  DomBuilder builder(max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || !builder.error().empty()) {
    throw InvalidInputError(builder.error().empty() ? std::string("Invalid JSON") : builder.error());
  }
  return builder.take();
}

namespace {

Json parse_with(std::string_view text, const JsonReadOptions& options, bool big_integers) {
  {
    DomBuilder fast(options.max_depth, options.duplicate_keys_message, big_integers);
    if (FastReader(text, fast, options.non_finite_literals, options.overflow_to_infinity).run()) return fast.take();
    if (!options.duplicate_keys_message.empty() && fast.error() == options.duplicate_keys_message) {
      throw InvalidInputError(options.duplicate_keys_message);
    }
  }
  // Malformed text, or what only the general reader takes; it words the refusal.
  DomBuilder builder(options.max_depth, options.duplicate_keys_message, big_integers);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || !builder.error().empty()) {
    throw InvalidInputError(builder.error().empty() ? std::string("Invalid JSON") : builder.error());
  }
  return builder.take();
}

}  // namespace

Json parse_json(std::string_view text, const JsonReadOptions& options) { return parse_with(text, options, false); }

Json parse_json_exact_integers(std::string_view text, const JsonReadOptions& options) {
  return parse_with(text, options, true);
}

std::string write_json(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  detail::JsonTextWriter(options, &out, nullptr).run(value);
  return out;
}

void write_json(const Json& value, TextSink& sink, const JsonWriteOptions& options) {
  detail::JsonTextWriter(options, nullptr, &sink).run(value);
}

struct JsonStream::Owned {
  Owned(const JsonWriteOptions& options, std::string* text, TextSink* sink)
      : options(options), writer(this->options, text, sink) {}
  JsonWriteOptions options;
  detail::JsonTextWriter writer;
};

JsonStream::JsonStream(std::string& text, const JsonWriteOptions& options)
    : owned_(std::make_unique<Owned>(options, &text, nullptr)), writer_(&owned_->writer) {}
JsonStream::JsonStream(TextSink& sink, const JsonWriteOptions& options)
    : owned_(std::make_unique<Owned>(options, nullptr, &sink)), writer_(&owned_->writer) {}
JsonStream::JsonStream(detail::JsonTextWriter& writer) : writer_(&writer) {}
JsonStream::~JsonStream() = default;

void JsonStream::begin_object() { writer_->stream_open(true); }
void JsonStream::end_object() { writer_->stream_close(true); }
void JsonStream::begin_array() { writer_->stream_open(false); }
void JsonStream::end_array() { writer_->stream_close(false); }
void JsonStream::key(std::string_view name) { writer_->stream_key(name); }
void JsonStream::null() { writer_->stream_null(); }
void JsonStream::boolean(bool value) { writer_->stream_boolean(value); }
void JsonStream::integer(std::int64_t value) { writer_->stream_integer(value); }
void JsonStream::number(double value) { writer_->stream_number(value); }
void JsonStream::text(std::string_view value) { writer_->stream_text(value); }
void JsonStream::value(const Json& value) { writer_->stream_value(value); }
void JsonStream::whole_and_number(std::string_view whole_key, std::int64_t whole, std::string_view number_key,
                                  double number) {
  writer_->stream_whole_and_number(whole_key, whole, number_key, number);
}
void JsonStream::finish() {
  if (owned_) writer_->finish();
}

JsonSplice::~JsonSplice() {
  if (splice_id_ == 0) return;
  SpliceRegistry& registry = splice_registry();
  const std::lock_guard guard(registry.lock);
  registry.live.erase(splice_id_);
}

Json splice_json(const std::shared_ptr<const JsonSplice>& splice) {
  if (!splice) throw RuntimeFailure("A JSON splice needs its writer.");
  SpliceRegistry& registry = splice_registry();
  std::uint64_t id = 0;
  {
    const std::lock_guard guard(registry.lock);
    if (splice->splice_id_ == 0) {
      splice->splice_id_ = ++registry.last_id;
      registry.live.emplace(splice->splice_id_, splice);
    }
    id = splice->splice_id_;
  }
  Json::binary_t::container_type bytes(sizeof id);
  std::memcpy(bytes.data(), &id, sizeof id);
  return Json::binary(std::move(bytes), SPLICE_SUBTYPE);
}

std::shared_ptr<const JsonSplice> spliced_writer(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != SPLICE_SUBTYPE || bytes.size() != sizeof(std::uint64_t)) {
    return nullptr;
  }
  std::uint64_t id = 0;
  std::memcpy(&id, bytes.data(), sizeof id);
  SpliceRegistry& registry = splice_registry();
  const std::lock_guard guard(registry.lock);
  const auto found = registry.live.find(id);
  std::shared_ptr<const JsonSplice> splice = found == registry.live.end() ? nullptr : found->second.lock();
  if (!splice) throw RuntimeFailure("A spliced JSON value outlived its writer.");
  return splice;
}

Json big_integer_json(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

const Json::binary_t* big_integer_digits(const Json& value) noexcept {
  if (!value.is_binary()) return nullptr;
  const Json::binary_t& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == BIG_INTEGER_SUBTYPE ? &bytes : nullptr;
}

bool same_json_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    // Integers exactly, across signedness (the library's own == takes -1 for 2^64 - 1).
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative || b_negative) return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool json_truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

}  // namespace vexlo
