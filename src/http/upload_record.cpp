#include "http/upload_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/json_events.h"

namespace vexlo::http {

namespace {

constexpr std::array<std::string_view, 6> ROW_FIELDS = {"time", "open", "high", "low", "close", "volume"};
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// One candle row from the text, only in the plain form; false where the
// general reader must decide (it then refuses or reads it as the slow road).
struct RowScanner {
  const char* p;
  const char* end;

  void space() {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A key of printable ASCII without escapes: the index of its row field, -1
  // for another key.
  bool key(int& field) {
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    while (p != end && *p != '"') {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p;
    }
    if (p == end) return false;
    const std::string_view name(start, static_cast<std::size_t>(p - start));
    ++p;
    field = -1;
    // The fields' first letters all differ: one compare.
    if (name.empty()) return true;
    int candidate = -1;
    switch (name[0]) {
      case 't': candidate = 0; break;
      case 'o': candidate = 1; break;
      case 'h': candidate = 2; break;
      case 'l': candidate = 3; break;
      case 'c': candidate = 4; break;
      case 'v': candidate = 5; break;
      default: return true;
    }
    if (name == ROW_FIELDS[static_cast<std::size_t>(candidate)]) field = candidate;
    return true;
  }

  // A number as the fast reader reads it: a whole number within 64 bits, or a
  // finite float. `whole` tells which; `magnitude` and `negative` hold a whole
  // number, `value` a float. One pass: a whole number of up to 19 digits, and a
  // decimal of up to 15 significant digits and 22 places, are read on the way
  // (the decimal exactly, as one correctly rounded division of two exact
  // doubles); anything longer goes to the general conversion.
  bool number(bool& whole, bool& negative, std::uint64_t& magnitude, double& value) {
    static constexpr std::array<double, 23> POWERS = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* start = p;
    negative = p != end && *p == '-';
    if (negative) ++p;
    if (p == end || !digit(*p)) return false;
    std::uint64_t mantissa = 0;
    int digits = 0;  // significant digits read into `mantissa`
    bool long_whole = false;  // past 19 digits
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && digit(*p)) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        ++digits;
        ++p;
        if (digits == 19) break;
      }
      long_whole = p != end && digit(*p);
      while (p != end && digit(*p)) ++p;
    }
    const char* int_end = p;
    whole = true;
    int places = 0;
    bool exact = !long_whole;
    if (p != end && *p == '.') {
      whole = false;
      ++p;
      if (p == end || !digit(*p)) return false;
      while (p != end && digit(*p)) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        if (mantissa != 0) ++digits;
        ++places;
        ++p;
        if (digits > 15 || places > 22) {
          exact = false;
          break;
        }
      }
      while (p != end && digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      whole = false;
      exact = false;
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !digit(*p)) return false;
      while (p != end && digit(*p)) ++p;
    }
    if (whole) {
      if (!long_whole) {
        magnitude = mantissa;
      } else {
        const auto r = std::from_chars(start + (negative ? 1 : 0), int_end, magnitude);
        if (r.ec != std::errc() || r.ptr != int_end) return false;
      }
      return !negative || magnitude <= (std::uint64_t{1} << 63);
    }
    if (exact && digits <= 15) {
      const double m = static_cast<double>(mantissa) / POWERS[static_cast<std::size_t>(places)];
      value = negative ? -m : m;
      return true;
    }
    const auto r = std::from_chars(start, p, value);
    return r.ec == std::errc() && r.ptr == p && std::isfinite(value);
  }

  // One row object; `complete` when every field that must read did.
  bool row(market::Candle& candle, bool& complete) {
    if (p == end || *p != '{') return false;
    ++p;
    space();
    std::array<bool, ROW_FIELDS.size()> seen{};
    std::array<double, ROW_FIELDS.size()> values{};
    if (p != end && *p == '}') {
      ++p;
    } else {
      while (true) {
        int field = -1;
        if (!key(field)) return false;
        space();
        if (p == end || *p != ':') return false;
        ++p;
        space();
        bool whole = false, negative = false;
        std::uint64_t magnitude = 0;
        double value = 0.0;
        if (!number(whole, negative, magnitude, value)) return false;
        if (field == 0) {
          // A time must be a whole number; a float time is the general road's.
          if (!whole) return false;
          const bool fits = negative || magnitude <= static_cast<std::uint64_t>(INT64_MAX);
          seen[0] = fits;
          if (fits) {
            candle.time = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
          }
        } else if (field > 0) {
          const auto at = static_cast<std::size_t>(field);
          seen[at] = true;
          values[at] = whole ? (negative ? static_cast<double>(static_cast<std::int64_t>(0 - magnitude))
                                         : static_cast<double>(magnitude))
                             : value;
        }
        space();
        if (p == end) return false;
        const char next = *p++;
        if (next == '}') break;
        if (next != ',') return false;
        space();
      }
    }
    complete = seen[0] && seen[1] && seen[2] && seen[3] && seen[4];
    candle.open = values[1];
    candle.high = values[2];
    candle.low = values[3];
    candle.close = values[4];
    candle.volume = seen[5] ? values[5] : 0.0;
    return true;
  }
};

// Depth 1 is the top-level object, 2 the candle list, 3 one row.
class UploadReader final : public JsonEvents {
 public:
  UploadReader(UploadRecord& out, std::size_t max_rows, std::size_t text_size)
      : out_(out), max_rows_(max_rows), text_size_(text_size) {}

  void restart() override {
    out_ = UploadRecord{};
    depth_ = 0;
    skip_below_ = NONE;
    field_ = -1;
  }

  void null() override { scalar(Json(nullptr)); }
  void boolean(bool value) override { scalar(Json(value)); }
  void number_integer(std::int64_t value) override { number(value); }
  void number_unsigned(std::uint64_t value) override { number(value); }
  void number_float(double value) override { number(value); }
  void string(std::string& value) override { scalar(Json(std::move(value))); }

  void key(std::string& name) override {
    if (skipping()) return;
    if (depth_ == 1) {
      top_key_ = std::move(name);
    } else if (depth_ == 3) {
      field_ = -1;
      for (std::size_t i = 0; i < ROW_FIELDS.size(); ++i) {
        if (name == ROW_FIELDS[i]) field_ = static_cast<int>(i);
      }
    }
  }

  // The candle list's plain rows are read straight from the text: objects of
  // numbers under plain keys, which is what an upload is. Anything else gives
  // the fast reading up and the general reader takes the text from its start.
  bool raw_array(const char*& p, const char* end) override {
    if (depth_ != 2 || skipping() || top_key_ != "candles") return true;
    RowScanner scan{p, end};
    while (true) {
      market::Candle candle;
      bool complete = false;
      if (!scan.row(candle, complete)) return false;
      if (row_kept()) {
        if (complete) {
          out_.rows.add(candle);
        } else {
          out_.rows.add_unreadable();
        }
      }
      scan.space();
      if (scan.p == end) return false;
      const char next = *scan.p++;
      if (next == ']') break;
      if (next != ',') return false;
      scan.space();
    }
    p = scan.p;
    return true;
  }

  void start_object() override { open(false); }
  void start_array() override { open(true); }
  void end_object() override { close(); }
  void end_array() override { close(); }

 private:
  bool skipping() const { return skip_below_ != NONE; }
  // Ignores everything inside the container just opened.
  void skip() { skip_below_ = depth_; }

  void scalar(Json&& value) {
    if (skipping()) return;
    if (depth_ == 0) {
      out_.record = std::move(value);
    } else if (depth_ == 1) {
      set_member(std::move(value));
    } else if (depth_ == 2) {
      row_unreadable();  // a row that is not an object
    } else if (depth_ == 3 && field_ >= 0) {
      set_field(std::move(value));
    }
  }

  // A row's number goes into its field in place when the field holds the
  // same kind already (most rows are alike): no value built and freed each time.
  template <class Number>
  void number(Number value) {
    if (depth_ != 3 || skipping()) return scalar(Json(value));
    if (field_ < 0) return;
    Json& slot = fields_[static_cast<std::size_t>(field_)];
    constexpr Json::value_t kind = std::is_same_v<Number, double>          ? Json::value_t::number_float
                                   : std::is_same_v<Number, std::uint64_t> ? Json::value_t::number_unsigned
                                                                           : Json::value_t::number_integer;
    if (slot.type() == kind) {
      slot.get_ref<Number&>() = value;
      present_[static_cast<std::size_t>(field_)] = true;
    } else {
      set_field(Json(value));
    }
  }

  void open(bool list) {
    const std::size_t at = depth_++;
    if (skipping()) return;
    if (at == 0) {
      out_.record = list ? Json::array() : Json::object();
      if (list) skip();
    } else if (at == 1) {
      if (list && top_key_ == "candles") {
        set_member(Json::array());
        // Room for the rows the text can hold (a row takes well over 16
        // bytes): growing by doubling copies and faults in the rows again.
        out_.rows.reserve(std::min(max_rows_, text_size_ / 16));
      } else {
        set_member(list ? Json::array() : Json::object());
        skip();
      }
    } else if (at == 2) {
      if (list) {
        row_unreadable();
        skip();
      } else {
        begin_row();
      }
    } else {
      if (field_ >= 0) set_field(Json(nullptr));  // a list or object never reads as a number
      skip();
    }
  }

  void close() {
    const std::size_t closing = depth_--;
    if (skipping()) {
      if (closing == skip_below_) skip_below_ = NONE;
      return;
    }
    if (closing == 3) {
      end_row();
    } else if (closing == 2) {
      }
  }

  // A repeated member keeps its first place and takes the last value, as
  // parse_json keeps it; a "candles" that is not a list drops the rows read.
  void set_member(Json&& value) {
    out_.record[top_key_] = std::move(value);
    if (top_key_ == "candles") {
      out_.rows = market::ImportedCandleRows{};
      out_.row_count = 0;
    }
  }

  bool row_kept() { return ++out_.row_count <= max_rows_; }

  void row_unreadable() {
    if (row_kept()) out_.rows.add_unreadable();
  }

  void begin_row() {
    if (!row_kept()) {
      skip();
      return;
    }
    present_.fill(false);
    field_ = -1;
  }

  void set_field(Json&& value) {
    fields_[static_cast<std::size_t>(field_)] = std::move(value);
    present_[static_cast<std::size_t>(field_)] = true;
  }

  void end_row() {
    const auto at = [this](std::size_t i) { return present_[i] ? &fields_[i] : nullptr; };
    out_.rows.add({at(0), at(1), at(2), at(3), at(4), at(5)});
  }

  UploadRecord& out_;
  std::size_t max_rows_;
  std::size_t text_size_;
  std::size_t depth_ = 0;  // containers open
  std::size_t skip_below_ = NONE;
  std::string top_key_;
  int field_ = -1;  // the row field the last key named
  std::array<Json, ROW_FIELDS.size()> fields_{};
  std::array<bool, ROW_FIELDS.size()> present_{};
};

}  // namespace

UploadRecord read_upload_record(std::string_view text, std::size_t max_rows) {
  UploadRecord out;
  UploadReader reader(out, max_rows, text.size());
  read_json_events(text, reader);
  return out;
}

}  // namespace vexlo::http
