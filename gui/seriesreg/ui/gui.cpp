// GUI start-up, reset and the close request; the error dialog and the status
// bar; the sensitivity rules; and the display port through which the model
// reaches these widgets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "seriesreg_ui.h"
#include "y7/exception.h"
#include "y7/guigtk.h"
#include "y7/strings.h"

namespace {

TomoGUIState *g_state = nullptr;

GtkWidget *Find(TomoGUIState *st, const char *name) { return lookup_widget(st->top, name); }

void SetSensitive(TomoGUIState *st, std::initializer_list<const char *> names, bool on) {
  for (const char *n : names) gtk_widget_set_sensitive(Find(st, n), on);
}

void PortStatus(void *, TomoGUIState *st, const char *text) {
  if (st == nullptr || st->statusbar == nullptr) return;
  GtkStatusbar *bar = GTK_STATUSBAR(st->statusbar);
  gtk_statusbar_pop(bar, 0);
  gtk_statusbar_push(bar, 0, text != nullptr ? text : "");
}

void PortSensitive(void *, TomoGUIState *st) {
  const bool loaded = st->series != nullptr && st->series->loaded;
  const bool idle = loaded && !(st->flags & TomoGUIBusy);
  SetSensitive(st, {"button_reset", "button_align", "zoom_in", "zoom_out", "zoom_reset"}, loaded);
  SetSensitive(st,
               {"close", "refresh", "align_current", "reset_current", "align_all", "revert_all", "clear_all",
                "show_movie", "save_movie", "view_overlay", "view_image", "view_transform", "view_correlation",
                "stretch", "reference_on_off", "image_on_off", "togglebutton_translate", "togglebutton_rotate",
                "togglebutton_match", "togglebutton_ref", "entry_ref", "button_ref_entry_up",
                "button_ref_entry_down", "togglebutton_img", "entry_img", "button_img_entry_up",
                "button_img_entry_down"},
               idle);
  // A pending correction (a rotation found by align current stays pending
  // until the view is next computed) is saved like a committed one.
  auto viewchanges = [](const TomoGUIView *v) { return v->rotset || v->shiftset || v->protset || v->pshiftset; };
  const bool changes = st->series != nullptr && (st->series->rotmodified || st->series->shiftmodified ||
                                                 viewchanges(st->ref) || viewchanges(st->img));
  TomoGUIsaveSensitive(st, idle && changes);
}

uint32_t PortEvents(void *, TomoGUIState *) {
  uint32_t quits = 0;
  while (gtk_events_pending())
    if (gtk_main_iteration_do(FALSE)) ++quits;
  return quits;
}

void PortEntry(void *, TomoGUIView *v, const char *text) {
  if (v->entry != nullptr) gtk_entry_set_text(v->entry, text);
}

bool PortToggleGet(void *, TomoGUIView *v) {
  return v->toggle != nullptr && gtk_toggle_button_get_active(v->toggle);
}

void PortToggleSet(void *, TomoGUIView *v, bool active) {
  if (v->toggle != nullptr) gtk_toggle_button_set_active(v->toggle, active);
}

// Textures and redraws go to the display area.
const TomoGUIDisplay kPort = {nullptr,      PortStatus,     PortSensitive, TomoGUIareaPortTexLoad, TomoGUIareaPortQueueDraw,
                              PortEvents,   PortEntry,      PortToggleGet, PortToggleSet};

// The views' entries and toggle buttons. The view records live in the
// series record, which opening and closing a series clear, so they are
// attached again on every reset.
void AttachViews(TomoGUIState *st) {
  st->ref->entry = reinterpret_cast<GtkEntry *>(lookup_widget(st->top, "entry_ref"));
  st->ref->toggle = reinterpret_cast<GtkToggleButton *>(lookup_widget(st->top, "togglebutton_ref"));
  st->img->entry = reinterpret_cast<GtkEntry *>(lookup_widget(st->top, "entry_img"));
  st->img->toggle = reinterpret_cast<GtkToggleButton *>(lookup_widget(st->top, "togglebutton_img"));
}

// The area creates the views' textures once, when it is realized; opening
// a series clears the view records, so the names are kept here and handed
// back to the fresh views (the texture objects live as long as the area).
uint32_t g_textures[2] = {0, 0};

void KeepTextures(TomoGUIState *st) {
  if (st->ref == nullptr || st->img == nullptr) return;
  TomoGUIView *views[2] = {st->ref, st->img};
  for (int k = 0; k < 2; ++k) {
    if (views[k]->texture != 0)
      g_textures[k] = views[k]->texture;
    else
      views[k]->texture = g_textures[k];
  }
}

void SetTitle(TomoGUIState *st) {
  char version[256];
  CoreCopyVersion(254, version);
  const bool open = st->series != nullptr && st->series->loaded && st->series->tomoseries != nullptr;
  const char *name = open ? st->series->tomoseries->name : "Tiltworks";
  if (name == nullptr) name = "Tiltworks";
  char *title = StringConcat(name, " - ", version, nullptr);
  if (title == nullptr) ExceptionPop();  // a missing title is no error worth a dialog
  gtk_window_set_title(GTK_WINDOW(st->top), title != nullptr ? title : name);
  std::free(title);
}

// What standard error is to say when the program ends (TomoGUIendNote).
std::string g_end_notes;

// The close dialog's key for what its close request was for.
constexpr char kAfterKey[] = "close-after";
// The file chooser's key for the note of the close before it.
constexpr char kNoteKey[] = "close-note";

// The status line shows the note (NULL or "": none), held while the pointer
// moves, else the text otherwise.
void ShowNote(TomoGUIState *st, const char *note, const char *otherwise) {
  if (note != nullptr && *note != '\0')
    TomoGUIstatusHeld(st, note);
  else
    TomoGUIstatus(st, otherwise);
}

// A message line appended to a dialog's text box, after the earlier ones.
void AddLine(GtkWidget *box, const char *text) {
  GtkWidget *label = gtk_label_new(text);
  gtk_widget_show(label);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
}

// The main window's size at a start: the display area and room for the
// menus, buttons and status bar.
void StartSize(const TomoGUIState *st, gint *w, gint *h) {
  *w = static_cast<gint>(st->area->dw);
  *h = static_cast<gint>(st->area->dh) + 128;
}

}  // namespace

extern "C" {

TomoGUIState *TomoGUIstate(void) { return g_state; }
const TomoGUIDisplay *TomoGUIgtkPort(void) { return &kPort; }

void TomoGUIsaveSensitive(TomoGUIState *st, gboolean on) { SetSensitive(st, {"save", "revert", "revert_all"}, on); }

uint32_t TomoGUIsetup(TomoGUIState *st) {
  g_state = st;
  TomoGUIdisplaySet(&kPort);
  st->top = create_top();
  st->statusbar = lookup_widget(st->top, "statusbar");
  AttachViews(st);
  if (st->statusbar == nullptr || st->ref->entry == nullptr || st->ref->toggle == nullptr ||
      st->img->entry == nullptr || st->img->toggle == nullptr)
    return ExceptionPushMsg(0x117, "error in TomoGUIsetup", nullptr);
  st->viewmode = TomoGUIViewOverlay;
  if (uint32_t code = TomoGUIareaCreate(st, Find(st, "viewport"))) return code;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Find(st, "stretch")), st->stretch);
  gint w = 0, h = 0;
  StartSize(st, &w, &h);
  gtk_window_set_default_size(GTK_WINDOW(st->top), w, h);
  // Showing the window realizes the area, which creates the views'
  // textures: it must come before the first image is loaded.
  gtk_widget_show(st->top);
  // A failure here ends the program before its main loop shows any dialog:
  // the errors stay pending, so that they are printed on standard error.
  if (st->flags & TomoGUIError) {
    if (uint32_t code = ExceptionGet(0)) return code;
    return ExceptionPushMsg(0x117, "error in TomoGUIsetup", nullptr);
  }
  GtkScrolledWindow *sw = GTK_SCROLLED_WINDOW(Find(st, "scrolledwindow"));
  for (GtkAdjustment *a : {gtk_scrolled_window_get_hadjustment(sw), gtk_scrolled_window_get_vadjustment(sw)})
    gtk_adjustment_set_value(a, (a->upper - a->lower - a->page_size) * 0.5);
  return TomoGUIreset(st);
}

void TomoGUIfitWindow(TomoGUIState *st) {
  if (st->area == nullptr) return;
  gint w = 0, h = 0;
  StartSize(st, &w, &h);
  gtk_window_resize(GTK_WINDOW(st->top), w, h);
}

uint32_t TomoGUIreset(TomoGUIState *st) {
  AttachViews(st);
  KeepTextures(st);
  for (const char *mode : {"togglebutton_translate", "togglebutton_rotate", "togglebutton_match"})
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Find(st, mode)), FALSE);
  // Images are loaded in the translate mode; its button's handler sets it.
  if (st->series != nullptr && st->series->loaded) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Find(st, "togglebutton_translate")), TRUE);
    // A series opened from the file chooser may have another window size.
    TomoGUIareaFit(st);
  }
  TomoGUIresetViews(st);
  SetTitle(st);
  TomoGUIsensitive(st);
  TomoGUIstatus(st, nullptr);
  TomoGUIqueueDraw(st);
  return ExceptionGet(0);
}

void TomoGUIclose(TomoGUIState *st) {
  TomoGUIcloseFor(st, (st->flags & TomoGUIQuit) ? TomoGUICloseQuit : TomoGUICloseOnly);
}

void TomoGUIcloseFor(TomoGUIState *st, TomoGUICloseAfter after) {
  TomoGUISeries *s = st->series;
  if (s != nullptr && s->loaded) {
    TomoGUIcommitViews(st);
    if (s->rotmodified || s->shiftmodified) {
      GtkWidget *dialog = create_closedialog();
      g_object_set_data(G_OBJECT(dialog), kAfterKey, GUINT_TO_POINTER(after));
      // Escape and the window's close button cancel, as its cancel button.
      g_signal_connect(dialog, "delete_event", G_CALLBACK(TomoGUIcloseDialogDelete), nullptr);
      gtk_widget_show(dialog);
      TomoGUIstatus(st, after == TomoGUICloseOpen ? "" : "closing");
      TomoGUIreport(st);
      return;
    }
    TomoGUIfinal(s);
    TomoGUIreset(st);
    // A quit waits until the errors were seen, and the error dialog's OK
    // carries it out: it stays pending past the reset, which clears the
    // state's flags. The chooser comes all the same.
    if (after == TomoGUICloseQuit) st->flags |= TomoGUIQuit;
    if (TomoGUIreport(st) != 0 && after == TomoGUICloseQuit) return;
  }
  TomoGUIafterClose(st, after, nullptr);
}

TomoGUICloseAfter TomoGUIcloseDialogAfter(GtkWidget *widget) {
  GtkWidget *dialog = lookup_widget(widget, "closedialog");
  return static_cast<TomoGUICloseAfter>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(dialog), kAfterKey)));
}

void TomoGUIendNote(const char *line) { g_end_notes += line; }

void TomoGUIquit(void) {
  std::fputs(g_end_notes.c_str(), stderr);
  std::fflush(stderr);
  g_end_notes.clear();
  gtk_main_quit();
}

void TomoGUIafterClose(TomoGUIState *st, TomoGUICloseAfter after, const char *note) {
  if (after == TomoGUICloseQuit) {
    TomoGUIquit();
  } else if (after == TomoGUICloseOpen && !(st->series != nullptr && st->series->loaded)) {
    GtkWidget *chooser = create_filechooser();
    g_object_set_data_full(G_OBJECT(chooser), kNoteKey, g_strdup(note != nullptr ? note : ""), g_free);
    // Escape and the window's close button cancel, as its cancel button.
    g_signal_connect(chooser, "delete_event", G_CALLBACK(TomoGUIchooserDelete), nullptr);
    gtk_widget_show(chooser);
    ShowNote(st, note, "opening");
  }
}

void TomoGUIchooserLeft(TomoGUIState *st, GtkWidget *widget) {
  GtkWidget *chooser = lookup_widget(widget, "filechooser");
  ShowNote(st, chooser != nullptr ? static_cast<const char *>(g_object_get_data(G_OBJECT(chooser), kNoteKey)) : nullptr,
           nullptr);
}

void TomoGUIcommitViews(TomoGUIState *st) {
  const bool busy = (st->flags & TomoGUIBusy) != 0;
  if (TomoGUIviewCommit(st->series, st->ref) && !busy) {
    TomoGUIupdateRef(st, 0);
    TomoGUIqueueDraw(st);
  }
  if (TomoGUIviewCommit(st->series, st->img) && !busy) {
    TomoGUIupdateImage(st, 0);
    TomoGUIqueueDraw(st);
  }
}

uint32_t TomoGUIreport(TomoGUIState *st) {
  const uint32_t code = ExceptionGet(0);
  if (code == 0) return 0;
  GtkWidget *dialog = create_errordialog();
  TomoGUIReportContext context{dialog, lookup_widget(dialog, "errordialog_text_vbox")};
  ExceptionReportRegister(TomoGUIreportLine);
  ExceptionReport(&context);
  ExceptionReportRegister(nullptr);
  gtk_widget_show(dialog);
  st->flags |= TomoGUIStop;
  return code;
}

void TomoGUIreportLine(uint32_t, uint64_t, const char *message, void *data) {
  auto *context = static_cast<TomoGUIReportContext *>(data);
  AddLine(context->box, message);
  if (g_state != nullptr && g_state->log) std::fprintf(stderr, "%s: %s\n", Main, message);
}

void TomoGUIopenNotesShow(void) {
  const std::string_view notes = TomoGUIopenNotes();
  if (notes.empty()) return;
  GtkWidget *dialog = create_errordialog();
  gtk_window_set_title(GTK_WINDOW(dialog), "Warning");
  gtk_image_set_from_stock(GTK_IMAGE(lookup_widget(dialog, "errordialog_icon")), "gtk-dialog-warning",
                           GTK_ICON_SIZE_DIALOG);
  GtkWidget *box = lookup_widget(dialog, "errordialog_text_vbox");
  // Each line as it went to standard error.
  for (size_t at = 0; at < notes.size();) {
    const size_t end = std::min(notes.find('\n', at), notes.size());
    if (end > at) AddLine(box, std::string(notes.substr(at, end - at)).c_str());
    at = end + 1;
  }
  gtk_widget_show(dialog);
}

}  // extern "C"
