#pragma once
// Reading a JSON text as a series of values instead of a tree, so that a
// reader of a big document keeps only what it needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo {

// Takes a text's values in text order. Strings and keys come decoded and may
// be moved from.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // The text is being read again from its start (the fast reader left it to
  // the general one): forget everything taken so far.
  virtual void restart() = 0;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number_integer(std::int64_t value) = 0;
  virtual void number_unsigned(std::uint64_t value) = 0;
  virtual void number_float(double value) = 0;
  virtual void string(std::string& value) = 0;
  virtual void key(std::string& name) = 0;
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
  // Offered each non-empty array just opened (`p` at its first element) when
  // the text is read fast: a reader may take the elements and the closing
  // bracket straight from the text, moving `p` past that bracket, as long as
  // it takes only what the general reader accepts, with the same values.
  // Leaving `p` where it is declines; false gives the fast reading up, and the
  // text is read again from its start by the general reader, which offers
  // nothing.
  virtual bool raw_array(const char*& /*p*/, const char* /*end*/) { return true; }
};

// Reads `text` exactly as parse_json(text, max_depth) does, with the same
// refusals (InvalidInputError, the same texts), handing its values to
// `events`. After a refusal `events` may hold part of the text.
void read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth = 512);

}  // namespace vexlo
