#pragma once
// The JSON writer driven value by value, and splices: values of a tree that
// are written by code in place (long lists written from their records).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo {

namespace detail {
class JsonTextWriter;
}

// write_json driven value by value, for text written straight from records:
// the same bytes write_json writes for the tree of the same values (members in
// the order given; sorted keys are refused), handed to the sink in the same
// blocks. Keys and texts follow the string rules, floats the number text rule
// and the options' non-finite rule. finish() flushes the last block.
class JsonStream {
 public:
  explicit JsonStream(std::string& text, const JsonWriteOptions& options = {});
  explicit JsonStream(TextSink& sink, const JsonWriteOptions& options = {});
  ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // inside an object, before each value
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void number(double value);
  void text(std::string_view value);
  // {"<whole_key>":whole,"<number_key>":number}: the bytes and blocks of
  // begin_object, key, integer, key, number, end_object, in one step (the
  // points of a long series).
  void whole_and_number(std::string_view whole_key, std::int64_t whole, std::string_view number_key, double number);
  void value(const Json& value);  // a whole tree in this place
  void finish();

 private:
  friend class detail::JsonTextWriter;
  explicit JsonStream(detail::JsonTextWriter& writer);  // a splice's view of a writer at work
  struct Owned;
  std::unique_ptr<Owned> owned_;
  detail::JsonTextWriter* writer_;
};

// A value written by code where a tree would stand (a long list written from
// its records without building it). splice_json(s) is a placeholder Json that
// every writer of this file writes as s->write(stream), exactly one value; other
// readers see a binary value. The placeholder names `s` without owning it:
// written after the last owner let `s` go, it fails with a RuntimeFailure.
class JsonSplice {
 public:
  JsonSplice() = default;
  JsonSplice(const JsonSplice&) = delete;
  JsonSplice& operator=(const JsonSplice&) = delete;
  virtual ~JsonSplice();
  virtual void write(JsonStream& out) const = 0;

 private:
  friend Json splice_json(const std::shared_ptr<const JsonSplice>& splice);
  mutable std::uint64_t splice_id_ = 0;
};

inline constexpr std::uint8_t SPLICE_SUBTYPE = 0x6A;
Json splice_json(const std::shared_ptr<const JsonSplice>& splice);
// The writer a placeholder names; null for every other value.
std::shared_ptr<const JsonSplice> spliced_writer(const Json& value);

}  // namespace vexlo
