#include "http/upload_record.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/json_events.h"

namespace vexlo::http {

namespace {

constexpr std::array<std::string_view, 6> ROW_FIELDS = {"time", "open", "high", "low", "close", "volume"};
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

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
