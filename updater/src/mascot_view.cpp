/*
 * Paints the mascot picture, a progress pill over it and a short text centred in the pill.
 * track_rect() places the pill as fractions of the view, and both the bar and the text are
 * positioned from it, so the layers stay aligned at any size. draw() only reads the picture,
 * fraction and text last set on the view; with no picture it still paints the pill and text.
 */
#include "mascot_view.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace vexlo::updater {
namespace {

constexpr int ASSET_WIDTH = 1536;
constexpr int ASSET_HEIGHT = 1024;
constexpr int SQUARE = 512;
constexpr double BAR_INSET = 2;

void pill(cairo_t* cr, const Rect& r) {
  double radius = r.height / 2;
  // A bar narrower than it is tall gets a smaller radius, or its end arcs would cross: 5 wide and
  // 11.5 high gives 2.5 instead of 5.75.
  radius = std::min(radius, r.width / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

Rect track_rect(double width, double height) { return {0.43 * width, 0.25 * height, 0.295 * width, 0.068 * height}; }

// In a 228 x 228 view the track is 67.26 wide, the inset leaves 63.26, and a fraction of 0.5 gives
// a bar 31.63 wide. NaN would pass through clamp, so it is turned into 0 first.
Rect bar_rect(double width, double height, double fraction) {
  Rect track = track_rect(width, height);
  Rect inset{track.x + BAR_INSET, track.y + BAR_INSET, track.width - 2 * BAR_INSET, track.height - 2 * BAR_INSET};
  double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  inset.width = std::max(0.0, inset.width * clamped);
  return inset;
}

Rgb face_colour(double fraction) { return fraction >= DARK_TEXT_FROM ? TEXT_DARK : TEXT_LIGHT; }

cairo_surface_t* load_mascot(const std::filesystem::path& png) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  // Cairo reports a failed load through the surface's status, not a null pointer, and even an
  // error surface is destroyed.
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(image) != ASSET_WIDTH ||
      cairo_image_surface_get_height(image) != ASSET_HEIGHT) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  cairo_surface_t* square = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SQUARE, SQUARE);
  cairo_t* cr = cairo_create(square);
  // Shifting the picture left by 1024 puts its columns 1024 to 1535 on the square; the rows below
  // 511 fall outside.
  cairo_set_source_surface(cr, image, -(ASSET_WIDTH - SQUARE), 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  return square;
}

MascotView::~MascotView() {
  if (mascot_) cairo_surface_destroy(mascot_);
}

void MascotView::set_mascot(cairo_surface_t* image) {
  if (mascot_) cairo_surface_destroy(mascot_);
  mascot_ = image;
}

void MascotView::draw(cairo_t* cr, double width, double height) const {
  cairo_save(cr);
  if (mascot_) {
    cairo_save(cr);
    // Each axis scales on its own, so the picture fills the view. The inner save and restore keep
    // this scale away from the pill and text.
    cairo_scale(cr, width / cairo_image_surface_get_width(mascot_), height / cairo_image_surface_get_height(mascot_));
    cairo_set_source_surface(cr, mascot_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  Rect track = track_rect(width, height);
  pill(cr, track);
  cairo_set_source_rgb(cr, TRACK_FILL.r, TRACK_FILL.g, TRACK_FILL.b);
  // Keeps the path, which the stroke below still needs.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, TRACK_STROKE.r, TRACK_STROKE.g, TRACK_STROKE.b);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  Rect bar = bar_rect(width, height, fraction_);
  if (bar.width > 0) {
    pill(cr, bar);
    // At 90 degrees the gradient runs along the view's y axis, which points down here.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, bar.y, 0, bar.y + bar.height);
    cairo_pattern_add_color_stop_rgb(gradient, 0, BAR_TOP.r, BAR_TOP.g, BAR_TOP.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, BAR_BOTTOM.r, BAR_BOTTOM.g, BAR_BOTTOM.b);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
  }

  std::string text = face_text_ ? *face_text_ : "\u2026";
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans Semi-Bold 10");
  // Replaces the 10 points of the description with 10 units of the drawing space, independent of
  // the font resolution.
  pango_font_description_set_absolute_size(font, 10 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  PangoAttrList* attributes = pango_attr_list_new();
  // Digits of equal width keep the centred percentage from jittering as it counts up.
  pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  pango_layout_set_text(layout, text.c_str(), -1);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  Rgb colour = face_colour(fraction_);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_move_to(cr, track.x + track.width / 2 - text_width / 2.0, track.y + track.height / 2 - text_height / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

}  // namespace vexlo::updater
