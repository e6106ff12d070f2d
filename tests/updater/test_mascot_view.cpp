// The mascot view drawn into cairo image surfaces, and the mascot asset's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <cairo.h>

#include "mascot_view.h"
#include "net/tls_stub.h"

namespace vexlo::updater {
namespace {

// The expected numbers in the geometry test hang on this side: 98.04, 57, 67.26 and 15.504 are
// 0.43, 0.25, 0.295 and 0.068 of 228. Changing it means working them out again.
constexpr int SIDE = 228;

struct Pixel {
  double r, g, b;
};

class Canvas {
 public:
  Canvas() : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIDE, SIDE)) {}
  ~Canvas() { cairo_surface_destroy(surface_); }
  void draw(const MascotView& view) {
    cairo_t* cr = cairo_create(surface_);
    cairo_set_source_rgb(cr, 0, 0, 1);  // a background the drawing never uses
    cairo_paint(cr);
    view.draw(cr, SIDE, SIDE);
    cairo_destroy(cr);
    // Cairo may hold back drawing, so the surface is flushed before at() reads its memory
    // directly.
    cairo_surface_flush(surface_);
  }
  // Takes no care of range: x and y must lie between 0 and SIDE - 1. Rows are stepped by the
  // stride, which cairo may make longer than four bytes per pixel.
  Pixel at(int x, int y) const {
    auto* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    std::uint32_t p = *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4);
    // ARGB32 is a 32-bit word in native byte order with alpha on top, so the shifts hold on either
    // endianness. The colours are premultiplied, which changes nothing here because draw() first
    // paints an opaque background.
    return {((p >> 16) & 0xff) / 255.0, ((p >> 8) & 0xff) / 255.0, (p & 0xff) / 255.0};
  }

 private:
  cairo_surface_t* surface_;
};

// The default tolerance is about five steps of an 8-bit channel (0.02 * 255 = 5.1), enough to
// absorb the rounding of colours to bytes.
bool near(const Pixel& p, const Rgb& c, double tolerance = 0.02) {
  return std::fabs(p.r - c.r) <= tolerance && std::fabs(p.g - c.g) <= tolerance && std::fabs(p.b - c.b) <= tolerance;
}

TEST(MascotViewGeometry, TrackAndBarOfTheWindowView) {
  Rect track = track_rect(SIDE, SIDE);
  EXPECT_NEAR(track.x, 98.04, 1e-9);
  EXPECT_NEAR(track.y, 57, 1e-9);
  EXPECT_NEAR(track.width, 67.26, 1e-9);
  EXPECT_NEAR(track.height, 15.504, 1e-9);
  EXPECT_EQ(bar_rect(SIDE, SIDE, 0).width, 0);
  EXPECT_EQ(bar_rect(SIDE, SIDE, -0.2).width, 0);
  // A full bar is 4 narrower than the track, 63.26 here, and 1.5 is clamped to that same width.
  // Half of it is 31.63.
  EXPECT_NEAR(bar_rect(SIDE, SIDE, 1.5).width, 67.26 - 4, 1e-9);
  EXPECT_NEAR(bar_rect(SIDE, SIDE, 0.5).width, (67.26 - 4) / 2, 1e-9);
  // NaN fails every ordered comparison, so it is tried apart from the negative value; it must end
  // as an empty bar and not as a NaN width.
  EXPECT_EQ(bar_rect(SIDE, SIDE, std::nan("")).width, 0);
  EXPECT_NEAR(bar_rect(SIDE, SIDE, 1).height, 15.504 - 4, 1e-9);
}

TEST(MascotViewDrawing, BarFollowsTheClampedFraction) {
  // A point in the bar's area, left of the centred text.
  const int bx = 104, by = 64;
  struct Case {
    double fraction;
    // The 0.2 case is the tight one: its bar is only 0.2 * 63.26 = 12.65 wide, yet must reach x =
    // 104, about 6 right of the track's edge at 98.04.
    bool bar;
  } cases[] = {{0, false}, {-0.2, false}, {1.5, true}, {1.0, true}, {0.2, true}};
  for (const auto& c : cases) {
    MascotView view;
    view.set_fraction(c.fraction);
    Canvas canvas;
    canvas.draw(view);
    Pixel p = canvas.at(bx, by);
    // Any colour other than the track's counts as bar, so this test does not depend on the
    // gradient.
    EXPECT_EQ(!near(p, TRACK_FILL), c.bar) << c.fraction;
    EXPECT_TRUE(near(canvas.at(10, 10), {0, 0, 1})) << "no image, background shows";
  }
}

TEST(MascotViewDrawing, BarColoursVaryOnlyVertically) {
  MascotView view;
  view.set_fraction(1.0);
  Canvas canvas;
  canvas.draw(view);
  Rect bar = bar_rect(SIDE, SIDE, 1.0);
  // Leaves out the rows at both ends, where antialiasing blends the bar with what lies around it.
  int top = int(std::ceil(bar.y)) + 1, bottom = int(std::floor(bar.y + bar.height)) - 2;
  for (int y = top; y <= bottom; ++y) {
    Pixel a = canvas.at(104, y), b = canvas.at(150, y);
    EXPECT_NEAR(a.r, b.r, 0.01);
    EXPECT_NEAR(a.g, b.g, 0.01);
    EXPECT_NEAR(a.b, b.b, 0.01);
    EXPECT_GE(a.g, BAR_BOTTOM.g - 0.01);
    EXPECT_LE(a.g, BAR_TOP.g + 0.01);
    EXPECT_GE(a.b, BAR_BOTTOM.b - 0.01);
    EXPECT_LE(a.b, BAR_TOP.b + 0.01);
  }
  // Without this a bar of one flat colour would pass the loop above.
  EXPECT_GT(std::fabs(canvas.at(104, top).b - canvas.at(104, bottom).b), 0.2);
}

TEST(MascotViewDrawing, TextColourSwitchesAtTheThreshold) {
  EXPECT_EQ(face_colour(0.68).r, TEXT_DARK.r);
  EXPECT_EQ(face_colour(0.679).r, TEXT_LIGHT.r);
  EXPECT_EQ(face_colour(1.5).r, TEXT_DARK.r);
  // Drawn: some pixel of the text's area carries the chosen colour.
  auto has_colour = [](double fraction, const Rgb& colour) {
    MascotView view;
    view.set_fraction(fraction);
    view.set_face_text("88%");
    Canvas canvas;
    canvas.draw(view);
    Rect t = track_rect(SIDE, SIDE);
    // The scan covers a strip about 24 pixels wide around the track's centre, x from 119 to 143.
    // The wider tolerance of 0.05 allows for blended glyph edges.
    for (int y = int(t.y); y < int(t.y + t.height); ++y)
      for (int x = int(t.x + t.width / 2 - 12); x < int(t.x + t.width / 2 + 12); ++x)
        if (near(canvas.at(x, y), colour, 0.05)) return true;
    return false;
  };
  // The light colour lies within the bar's gradient, so only the dark one is told apart.
  EXPECT_TRUE(has_colour(0.68, TEXT_DARK));
  EXPECT_FALSE(has_colour(0.679, TEXT_DARK));
}

TEST(MascotViewAccessibility, ValueIsTheFaceTextOrTheWaitingText) {
  MascotView view;
  EXPECT_EQ(view.accessible_value(), "Waiting for download size");
  view.set_face_text("42%");
  EXPECT_EQ(view.accessible_value(), "42%");
  EXPECT_STREQ(MascotView::ACCESSIBLE_NAME, "Update progress");
}

TEST(MascotAsset, OnlyTheExactPictureGivesAnImage) {
  cairo_surface_t* square = load_mascot(VEXLO_UPDATER_ASSET);
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(square), 512);
  EXPECT_EQ(cairo_image_surface_get_height(square), 512);
  MascotView view;
  view.set_mascot(square);
  Canvas canvas;
  canvas.draw(view);
  EXPECT_FALSE(near(canvas.at(10, 10), {0, 0, 1}));  // the image covers the background

  market::net::testing::TempDir dir;
  EXPECT_EQ(load_mascot(dir.path() / "missing.png"), nullptr);
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // load_mascot reads them.
  std::ofstream(dir.path() / "junk.png") << "not a png";
  EXPECT_EQ(load_mascot(dir.path() / "junk.png"), nullptr);
  // This file is a readable PNG, so its null result must come from a check beyond decoding.
  cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1536, 1023);
  cairo_surface_write_to_png(small, (dir.path() / "small.png").c_str());
  cairo_surface_destroy(small);
  EXPECT_EQ(load_mascot(dir.path() / "small.png"), nullptr);
}

}  // namespace
}  // namespace vexlo::updater
