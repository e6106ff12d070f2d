/*
 * Shows download progress in a GTK window and asks the user about updates in message dialogs. The
 * driver hands apply() a paint model, which updates the mascot view, labels and button, then tells
 * assistive technology about the new value; button presses travel back to the driver through a
 * weak pointer. The window is built on first use and hidden rather than destroyed between uses.
 * Dialogs do not block: each passes its response to a stored callback after it has been destroyed.
 * The GObject types at the top expose the mascot drawing as a progress bar.
 */
#include "progress_window.h"

#include <dlfcn.h>

#include <algorithm>

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include "mascot_view.h"

// The mascot's drawing area, whose accessible is a progress bar with the face
// text as its value.
struct VexloMascotArea {
  // GObject casts between the instance and its parent type, so the parent struct must come first.
  GtkDrawingArea parent;
  // Borrowed from GtkProgressWindow, which owns the view. It is null until ensure_window sets it.
  vexlo::updater::MascotView* view;
};
struct VexloMascotAreaClass {
  GtkDrawingAreaClass parent_class;
};
// Adds no fields: the value is looked up through the widget at each query, so there is no copy to
// keep in step.
struct VexloMascotAccessible {
  GtkWidgetAccessible parent;
};
struct VexloMascotAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

namespace {

// Null when the accessible has outlived its widget or the widget has no view yet; callers must
// handle both.
const vexlo::updater::MascotView* view_of(AtkValue* value) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(value));
  return widget ? reinterpret_cast<VexloMascotArea*>(widget)->view : nullptr;
}

// Either output pointer may be null when the caller wants just the other. The text is a fresh copy
// that the caller frees with g_free.
void mascot_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
  const auto* view = view_of(value);
  if (current) *current = view ? std::clamp(view->fraction(), 0.0, 1.0) : 0.0;
  if (text) *text = g_strdup(view ? view->accessible_value().c_str() : "Waiting for download size");
}

// Matches the clamp applied to the current value. The caller owns the returned range.
AtkRange* mascot_range(AtkValue*) { return atk_range_new(0.0, 1.0, nullptr); }

void mascot_value_init(AtkValueIface* iface) {
  iface->get_value_and_text = mascot_value_and_text;
  iface->get_range = mascot_range;
}

}  // namespace

// Stays at global scope because the macro defines plain C-style functions and the parent_class
// pointer used below.
G_DEFINE_TYPE_WITH_CODE(VexloMascotAccessible, vexlo_mascot_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, mascot_value_init))

static void vexlo_mascot_accessible_initialize(AtkObject* object, gpointer data) {
  // The parent class runs first to tie the accessible to its widget; the role and name set
  // afterwards then replace its defaults.
  ATK_OBJECT_CLASS(vexlo_mascot_accessible_parent_class)->initialize(object, data);
  atk_object_set_role(object, ATK_ROLE_PROGRESS_BAR);
  atk_object_set_name(object, vexlo::updater::MascotView::ACCESSIBLE_NAME);
}

static void vexlo_mascot_accessible_class_init(VexloMascotAccessibleClass* klass) {
  ATK_OBJECT_CLASS(klass)->initialize = vexlo_mascot_accessible_initialize;
}

static void vexlo_mascot_accessible_init(VexloMascotAccessible*) {}

G_DEFINE_TYPE(VexloMascotArea, vexlo_mascot_area, GTK_TYPE_DRAWING_AREA)

static void vexlo_mascot_area_class_init(VexloMascotAreaClass* klass) {
  // GTK creates the accessible from this type when a widget's accessible is first requested, so
  // the type has to be set on the class before that.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), vexlo_mascot_accessible_get_type());
}

static void vexlo_mascot_area_init(VexloMascotArea* area) { area->view = nullptr; }

namespace vexlo::updater {
namespace {

// Measured upwards from the bottom edge, whereas GTK measures downwards from the top; place()
// converts.
struct Frame {
  int x, y, width, height;  // origin at the content's bottom left
};
constexpr Frame HEADING{24, 354, 372, 28};
constexpr Frame MASCOT{96, 106, 228, 228};
constexpr Frame DETAIL{24, 79, 372, 22};
constexpr Frame BUTTON{90, 27, 240, 32};

// Subtracts the height as well as y, because GtkFixed wants the child's top edge: the heading's
// top lies 354 + 28 = 382 above the bottom of the content.
void place(GtkWidget* fixed, GtkWidget* child, const Frame& f) {
  gtk_widget_set_size_request(child, f.width, f.height);
  gtk_fixed_put(GTK_FIXED(fixed), child, f.x, GtkProgressWindow::CONTENT_HEIGHT - f.y - f.height);
}

GtkWidget* label(const char* text, int points, PangoWeight weight, bool tabular) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(GTK_LABEL(l), 0.5);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
  pango_attr_list_insert(attributes, pango_attr_weight_new(weight));
  // Digits of equal width keep the centred text from shifting as its numbers change.
  if (tabular) pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
  gtk_label_set_attributes(GTK_LABEL(l), attributes);
  // The label holds its own reference to the list, and the list owns the attributes inserted into
  // it.
  pango_attr_list_unref(attributes);
  return l;
}

gboolean draw_mascot(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* view = static_cast<MascotView*>(data);
  view->draw(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  return FALSE;
}

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Kept apart from run_task as the source's destroy notifier, so the task is also freed if the
// source is removed before it fires.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct DialogReply {
  std::function<void(int)> reply;
};

// The reply is moved out and the dialog destroyed before the reply runs. Destroying the dialog
// drops the signal closure that owns the DialogReply, and the reply may itself open another
// dialog.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* r = static_cast<DialogReply*>(data);
  auto reply = std::move(r->reply);
  r->reply = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (reply) reply(response);
}

// Returns the dialog hidden and without buttons; the caller adds them and shows it. Closing the
// dialog by other means also arrives as a response, with GTK_RESPONSE_DELETE_EVENT.
GtkWidget* message_dialog(GtkMessageType type, const std::string& primary, const std::string& secondary,
                          std::function<void(int)> reply) {
  // The text goes through "%s" because GTK treats this argument as a printf format, and a percent
  // sign in a message would otherwise be read as a directive.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                        primary.c_str());
  if (!secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", secondary.c_str());
  auto* r = new DialogReply{std::move(reply)};
  // The closure owns the DialogReply and deletes it when the handler goes away, even if no
  // response was ever given.
  g_signal_connect_data(d, "response", G_CALLBACK(on_dialog_response), r,
                        [](gpointer data, GClosure*) { delete static_cast<DialogReply*>(data); },
                        GConnectFlags(0));
  return d;
}

}  // namespace

// Looks up the module that holds this function's own address, which gives the shared library's
// folder rather than the host program's. The path is empty if the lookup fails.
std::filesystem::path library_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_folder), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname).parent_path();
  return {};
}

// Makes no GTK calls; the widgets are created by the first apply() or present().
GtkProgressWindow::GtkProgressWindow(std::filesystem::path mascot_asset)
    : asset_(std::move(mascot_asset)), view_(std::make_unique<MascotView>()) {}

GtkProgressWindow::~GtkProgressWindow() {
  // The widgets hold raw pointers to this object and to view_, so they are destroyed here, before
  // the members go.
  if (window_) gtk_widget_destroy(window_);
}

// Seconds from a clock that ignores changes to the system time: 2,500,000 microseconds give 2.5.
// Only differences between two readings mean anything.
double GtkProgressWindow::now() { return double(g_get_monotonic_time()) / 1e6; }

void GtkProgressWindow::run_after_ms(unsigned ms, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, new std::function<void()>(std::move(task)), delete_task);
}

void GtkProgressWindow::ensure_window() {
  if (window_) return;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), TITLE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
  // A dialog-type window gets no minimise control from the window manager.
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(window_), CONTENT_WIDTH, CONTENT_HEIGHT);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Closing is not offered; a close request from elsewhere only hides it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, CONTENT_WIDTH, CONTENT_HEIGHT);
  heading_ = label("Downloading update", 20, PANGO_WEIGHT_SEMIBOLD, false);
  place(fixed, heading_, HEADING);
  mascot_widget_ = GTK_WIDGET(g_object_new(vexlo_mascot_area_get_type(), nullptr));
  // Set before the window can be shown, so both drawing and accessibility queries find the view.
  reinterpret_cast<VexloMascotArea*>(mascot_widget_)->view = view_.get();
  view_->set_mascot(load_mascot(asset_));
  g_signal_connect(mascot_widget_, "draw", G_CALLBACK(draw_mascot), view_.get());
  place(fixed, mascot_widget_, MASCOT);
  detail_ = label("", 12, PANGO_WEIGHT_NORMAL, true);
  gtk_style_context_add_class(gtk_widget_get_style_context(detail_), GTK_STYLE_CLASS_DIM_LABEL);
  place(fixed, detail_, DETAIL);
  button_ = gtk_button_new_with_label("Cancel");
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkProgressWindow*>(self)->press();
                   }),
                   this);
  place(fixed, button_, BUTTON);
  gtk_container_add(GTK_CONTAINER(window_), fixed);
  // Shows the contents but not the window itself, which stays hidden until present().
  gtk_widget_show_all(fixed);
}

void GtkProgressWindow::press() {
  // The driver is built with a shared pointer to this window, so the window holds it weakly to
  // avoid a cycle. A press after the driver has gone does nothing.
  if (auto driver = driver_.lock()) driver->press_button();
}

// Builds the window if needed but does not show it. The view is updated first, because both the
// redraw and the accessible value read further down come from it.
void GtkProgressWindow::apply(const PaintModel& model) {
  ensure_window();
  view_->set_fraction(model.fraction);
  view_->set_face_text(model.face_text);
  gtk_label_set_text(GTK_LABEL(heading_), model.heading.c_str());
  gtk_label_set_text(GTK_LABEL(detail_), model.detail.c_str());
  gtk_button_set_label(GTK_BUTTON(button_), model.button_title.c_str());
  gtk_widget_set_sensitive(button_, model.button_enabled);
  // The Return key presses the button only when it installs.
  gtk_widget_set_can_default(button_, !model.key_equivalent.empty());
  // GTK accepts a widget as the default only once can-default is set, so this has to follow the
  // line above.
  if (!model.key_equivalent.empty()) gtk_widget_grab_default(button_);
  gtk_widget_queue_draw(mascot_widget_);
  gdouble value = 0;
  gchar* text = nullptr;
  AtkObject* accessible = gtk_widget_get_accessible(mascot_widget_);
  // Reads the value through the accessible itself, so the announced number and text are the ones a
  // screen reader would get by asking.
  atk_value_get_value_and_text(ATK_VALUE(accessible), &value, &text);
  g_signal_emit_by_name(accessible, "value-changed", value, text);
  g_free(text);
}

void GtkProgressWindow::present() {
  ensure_window();
  gtk_window_present(GTK_WINDOW(window_));
  // Centred once; afterwards it stays where the user put it.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
}

void GtkProgressWindow::hide() {
  if (window_) gtk_widget_hide(window_);
}

bool GtkProgressWindow::window_visible() const { return window_ && gtk_widget_get_visible(window_); }

// Returns at once. The acknowledgement runs on any response, closing the dialog included, and may
// be empty.
void GtkProgressWindow::show_error(const std::string& message, std::function<void()> acknowledgement) {
  GtkWidget* d = message_dialog(GTK_MESSAGE_ERROR, "Update Error!", message,
                                [ack = std::move(acknowledgement)](int) {
                                  if (ack) ack();
                                });
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  gtk_widget_show(d);
}

void GtkProgressWindow::show_installed(bool, std::function<void()> acknowledgement) {
  GtkWidget* d = message_dialog(GTK_MESSAGE_INFO, "Update Installed", "Vexlo Quant is now up to date.",
                                [ack = std::move(acknowledgement)](int) {
                                  if (ack) ack();
                                });
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  gtk_widget_show(d);
}

// Only the update dialog can be raised; without one open this does nothing.
void GtkProgressWindow::show_focus() {
  if (found_dialog_) gtk_window_present(GTK_WINDOW(found_dialog_));
}

void GtkProgressWindow::dismiss() {}

void GtkProgressWindow::update_found(const FeedItem& item, std::function<void(UserChoice)> reply) {
  // found_dialog_ can track a single dialog, so an older one is removed before its replacement is
  // built.
  if (found_dialog_) gtk_widget_destroy(found_dialog_);
  std::string shown = item.display_version.empty() ? item.version : item.display_version;
  GtkWidget* d = message_dialog(GTK_MESSAGE_QUESTION, "A new version of Vexlo Quant is available!",
                                "Vexlo Quant " + shown + " is ready to download.",
                                [this, reply = std::move(reply)](int response) {
                                  // The dialog is already destroyed at this point. Clearing the
                                  // pointer before the reply keeps later calls from touching a
                                  // dead widget, even calls made by the reply.
                                  found_dialog_ = nullptr;
                                  // Remind Me Later and closing the dialog both fall through to
                                  // dismiss, so only the explicit button can skip a version.
                                  UserChoice choice = response == GTK_RESPONSE_ACCEPT ? UserChoice::install
                                                      : response == GTK_RESPONSE_REJECT ? UserChoice::skip
                                                                                        : UserChoice::dismiss;
                                  reply(choice);
                                });
  if (!item.notes.empty()) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d));
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroll, 360, 160);
    GtkWidget* notes = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(notes), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes), GTK_WRAP_WORD);
    // A length of -1 means the text ends at its NUL. The buffer takes it as plain text, so markup
    // in the notes appears literally.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), item.notes.c_str(), -1);
    gtk_container_add(GTK_CONTAINER(scroll), notes);
    gtk_box_pack_end(GTK_BOX(area), scroll, TRUE, TRUE, 0);
    gtk_widget_show_all(scroll);
  }
  gtk_dialog_add_button(GTK_DIALOG(d), "Skip This Version", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(d), "Remind Me Later", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), "Install Update", GTK_RESPONSE_ACCEPT);
  // GTK looks for a button with this response among those already added, so the call must follow
  // them.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  found_dialog_ = d;
  gtk_widget_show(d);
}

// Needs no reply of its own, as on_dialog_response destroys the dialog whatever the answer.
void GtkProgressWindow::no_update() {
  GtkWidget* d = message_dialog(GTK_MESSAGE_INFO, "You\u2019re up to date!",
                                "Vexlo Quant is currently the newest version available.", [](int) {});
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  gtk_widget_show(d);
}

}  // namespace vexlo::updater
