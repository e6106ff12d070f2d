#pragma once
// The mascot picture with its progress pill and face text, drawn with cairo in
// flipped coordinates (origin top left, y down). No GTK here: the window's
// drawing area calls draw(), and the tests draw into image surfaces.
#include <filesystem>
#include <optional>
#include <string>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace vexlo::updater {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Rgb {
  double r, g, b;
};

inline constexpr Rgb TRACK_FILL{0.114, 0.106, 0.098};
inline constexpr Rgb TRACK_STROKE{0.56, 0.41, 0.24};
inline constexpr Rgb BAR_TOP{1.0, 0.96, 0.73};
inline constexpr Rgb BAR_BOTTOM{1.0, 0.76, 0.28};
inline constexpr Rgb TEXT_DARK{0.13, 0.09, 0.03};
inline constexpr Rgb TEXT_LIGHT{1.0, 0.9, 0.63};
// From this fraction on the bar lies behind the text, which turns dark.
inline constexpr double DARK_TEXT_FROM = 0.68;

Rect track_rect(double width, double height);
// Empty (width 0) when no bar is drawn.
Rect bar_rect(double width, double height, double fraction);
Rgb face_colour(double fraction);

// The 512 x 512 top-right square of a 1536 x 1024 PNG; nullptr when the file is
// missing, does not decode or has other dimensions. The caller owns the result.
cairo_surface_t* load_mascot(const std::filesystem::path& png);

class MascotView {
 public:
  MascotView() = default;
  ~MascotView();
  MascotView(const MascotView&) = delete;
  MascotView& operator=(const MascotView&) = delete;

  void set_mascot(cairo_surface_t* image);  // takes the reference
  bool has_mascot() const { return mascot_ != nullptr; }
  void set_fraction(double fraction) { fraction_ = fraction; }
  double fraction() const { return fraction_; }
  void set_face_text(std::optional<std::string> text) { face_text_ = std::move(text); }

  static constexpr const char* ACCESSIBLE_NAME = "Update progress";
  std::string accessible_value() const { return face_text_ ? *face_text_ : "Waiting for download size"; }

  void draw(cairo_t* cr, double width, double height) const;

 private:
  cairo_surface_t* mascot_ = nullptr;
  double fraction_ = 0;
  std::optional<std::string> face_text_;
};

}  // namespace vexlo::updater
