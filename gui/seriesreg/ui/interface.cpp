// The program's windows, built in code: the main window with its menus,
// button row and image selectors, the About dialog, the error and close
// dialogs and the file chooser. Every widget is registered under its name on
// its toplevel so that handlers find it with lookup_widget.
#include <cstdio>
#include <string>

#include <gdk/gdkkeysyms.h>

#include "seriesreg_ui.h"
#include "y7/exception.h"

namespace {

// The About dialog shows this text whole. The main program passes the same name and number as two
// separate strings, "seriesreg" and "2.3.247", and nothing ties them to this one, so a new number
// must be entered in both places.
constexpr char kVersionText[] = "seriesreg-2.3.247";

// Registers widget under name on toplevel, holding a reference until the
// toplevel goes.
void Hook(GtkWidget *toplevel, GtkWidget *widget, const char *name) {
  // The extra reference keeps the widget valid for lookups even if it leaves its container first.
  // It does not sink a new widget's floating reference, so a widget may be hooked before it is
  // packed; the container sinks it later. Hooking a second widget under the same name drops the
  // first one's reference and hides it from lookups, so names must be unique on a toplevel. The
  // key is copied by GLib, so a temporary string will do.
  g_object_set_data_full(G_OBJECT(toplevel), name, gtk_widget_ref(widget),
                         reinterpret_cast<GDestroyNotify>(gtk_widget_unref));
}

// Registers without a reference, for the toplevel itself and for a dialog's built-in areas. A
// toplevel holding a reference to itself could never be finalized, since the data holding that
// reference is released only at finalization. The built-in areas belong to the dialog already.
void HookPlain(GtkWidget *toplevel, GtkWidget *widget, const char *name) {
  g_object_set_data(G_OBJECT(toplevel), name, widget);
}

// Children appear in the order of the calls. The fill flag has an effect only together with
// expand: a child that does not expand gets just its own size along the box.
void Pack(GtkWidget *box, GtkWidget *child, gboolean expand, gboolean fill, guint padding) {
  gtk_box_pack_start(GTK_BOX(box), child, expand, fill, padding);
}

// A template, so that handlers of any signature can be passed. G_CALLBACK casts the type away, so
// the compiler does not check a handler against its signal. User data is null, so a handler has to
// reach other widgets from the one it is given.
template <typename F>
void Connect(GtkWidget *w, const char *signal, F handler) {
  g_signal_connect(G_OBJECT(w), signal, G_CALLBACK(handler), nullptr);
}

// A menu item with a stock icon at menu size.
GtkWidget *IconItem(GtkWidget *top, const char *name, const char *label, const char *image, const char *stock) {
  // The item comes back without a parent; Menu and MenuIcon add it to the bar or a menu. An
  // underscore in the label marks the mnemonic letter, as in "_File".
  GtkWidget *item = gtk_image_menu_item_new_with_mnemonic(label);
  gtk_widget_show(item);
  Hook(top, item, name);
  GtkWidget *icon = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU);
  gtk_widget_show(icon);
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), icon);
  Hook(top, icon, image);
  return item;
}

// Label, icon and shortcut all come from the stock entry: "gtk-save" brings Ctrl+S and "gtk-quit"
// Ctrl+Q into accel, while "gtk-revert-to-saved" has no shortcut. Items needing wording or keys of
// their own go through MenuIcon and Key.
GtkWidget *StockItem(GtkWidget *top, GtkWidget *menu, GtkAccelGroup *accel, const char *name, const char *stock) {
  GtkWidget *item = gtk_image_menu_item_new_from_stock(stock, accel);
  gtk_widget_show(item);
  gtk_container_add(GTK_CONTAINER(menu), item);
  Hook(top, item, name);
  return item;
}

GtkWidget *Separator(GtkWidget *top, GtkWidget *menu, const char *name) {
  GtkWidget *item = gtk_separator_menu_item_new();
  gtk_widget_show(item);
  gtk_container_add(GTK_CONTAINER(menu), item);
  // Insensitive, so the line cannot be chosen like an item.
  gtk_widget_set_sensitive(item, FALSE);
  Hook(top, item, name);
  return item;
}

// Binds a bare key, with no Ctrl or Alt, so a plain s does not collide with the stock Ctrl+S. GTK
// offers a key to the window's accelerators before the focused widget, so while its item can be
// activated such a key does not reach the entries as text.
void Key(GtkWidget *item, GtkAccelGroup *accel, guint key) {
  gtk_widget_add_accelerator(item, "activate", accel, key, static_cast<GdkModifierType>(0), GTK_ACCEL_VISIBLE);
}

// A top-level menu with its submenu.
GtkWidget *Menu(GtkWidget *top, GtkWidget *bar, const char *name, const char *label, const char *image,
                const char *stock, const char *menuname) {
  // The item is registered under name here, which is the only way for the caller to get at it:
  // Menu returns the submenu, not the item.
  GtkWidget *item = IconItem(top, name, label, image, stock);
  gtk_container_add(GTK_CONTAINER(bar), item);
  // Without a menu name the item stays a plain entry on the bar and there is no submenu to return.
  // The "about" item is made this way.
  if (menuname == nullptr) return nullptr;
  GtkWidget *menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  Hook(top, menu, menuname);
  return menu;
}

GtkWidget *MenuIcon(GtkWidget *top, GtkWidget *menu, const char *name, const char *label, const char *image,
                    const char *stock) {
  GtkWidget *item = IconItem(top, name, label, image, stock);
  gtk_container_add(GTK_CONTAINER(menu), item);
  return item;
}

// The box is shown and registered but has no parent yet; the caller packs it.
GtkWidget *Box(GtkWidget *top, const char *name, bool vertical, gboolean homogeneous, gint spacing) {
  GtkWidget *box = vertical ? gtk_vbox_new(homogeneous, spacing) : gtk_hbox_new(homogeneous, spacing);
  gtk_widget_show(box);
  Hook(top, box, name);
  return box;
}

GtkWidget *Toggle(GtkWidget *top, const char *name, const char *label) {
  GtkWidget *b = gtk_toggle_button_new_with_mnemonic(label);
  gtk_widget_show(b);
  // A click then leaves the keyboard focus where it was, for example in an entry, and Tab passes
  // the button by.
  GTK_WIDGET_UNSET_FLAGS(b, GTK_CAN_FOCUS);
  Hook(top, b, name);
  return b;
}

GtkWidget *Arrow(GtkWidget *top, GtkWidget *vbox, const char *button, const char *arrow, GtkArrowType type) {
  GtkWidget *b = gtk_button_new();
  gtk_widget_show(b);
  Pack(vbox, b, FALSE, FALSE, 0);
  // The request replaces the button's natural size, which would be larger. Two stacked arrows ask
  // for 30 pixels, about the height of the entry beside them, which asks for 29.
  gtk_widget_set_size_request(b, 15, 15);
  GTK_WIDGET_UNSET_FLAGS(b, GTK_CAN_FOCUS);
  Hook(top, b, button);
  GtkWidget *a = gtk_arrow_new(type, GTK_SHADOW_OUT);
  gtk_widget_show(a);
  gtk_container_add(GTK_CONTAINER(b), a);
  Hook(top, a, arrow);
  return b;
}

// One image selector: toggle button, entry, up and down arrows, label.
void Selector(GtkWidget *top, GtkWidget *parent, const char *which, const char *label, gint width, bool spaced) {
  // Builds the widget names from which: "ref" gives "hbox_ref", "entry_ref" and
  // "button_ref_entry_up". The returned string lives until the end of the full expression, long
  // enough for the call that takes its c_str. A name over 63 characters would be cut short.
  // create_top looks some of these names up literally, so the formats and its strings must change
  // together.
  auto name = [&](const char *fmt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, which);
    return std::string(buf);
  };
  GtkWidget *hbox = Box(top, name("hbox_%s").c_str(), false, FALSE, 0);
  // Expand without fill: the selector keeps its own width and is centred in its share of the row.
  Pack(parent, hbox, TRUE, FALSE, 0);
  GtkWidget *toggle = Toggle(top, name("togglebutton_%s").c_str(), label);
  Pack(hbox, toggle, FALSE, FALSE, 10);
  // Only the width matters here. The row box gives each child its full height, so the requested
  // height of 0 does not flatten the button.
  gtk_widget_set_size_request(toggle, width, 0);
  GtkWidget *entrybox = Box(top, name("hbox_%s_entry").c_str(), false, FALSE, 0);
  Pack(hbox, entrybox, FALSE, FALSE, 0);
  GtkWidget *entry = gtk_entry_new();
  gtk_widget_show(entry);
  Pack(entrybox, entry, FALSE, FALSE, 0);
  gtk_widget_set_size_request(entry, 60, 29);
  Hook(top, entry, name("entry_%s").c_str());
  GtkWidget *vbox = Box(top, name("vbox_%s_entry").c_str(), true, FALSE, 0);
  Pack(entrybox, vbox, FALSE, FALSE, 0);
  Arrow(top, vbox, name("button_%s_entry_up").c_str(), name("arrow_%s_up").c_str(), GTK_ARROW_UP);
  Arrow(top, vbox, name("button_%s_entry_down").c_str(), name("arrow_%s_down").c_str(), GTK_ARROW_DOWN);
  GtkWidget *l = gtk_label_new("");
  gtk_widget_show(l);
  Pack(hbox, l, FALSE, FALSE, 0);
  // With a fixed width the row does not shift when the label's text changes. Without it the label
  // is as wide as its text, which is empty at first.
  if (spaced) gtk_widget_set_size_request(l, 14, 0);
  Hook(top, l, name("label_%s").c_str());
}

// A dialog button from a stock item with its response, able to be default.
GtkWidget *DialogButton(GtkWidget *dialog, const char *name, const char *stock, gint response) {
  GtkWidget *b = gtk_button_new_from_stock(stock);
  gtk_widget_show(b);
  // This also connects the button's "clicked" to the dialog's response. A handler the caller
  // connects afterwards runs second, once the response has been emitted.
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, response);
  // gtk_widget_grab_default needs this flag, so it has to be set before the caller picks a default
  // button.
  GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
  Hook(dialog, b, name);
  return b;
}

// The content of a message dialog: a row with the stock icon in the content
// area (the caller adds the message), and the action area laid out to the
// end. Content and action areas are registered under "<name>_vbox" and
// "<name>_action_area", the dialog under name.
GtkWidget *MessageRow(GtkWidget *d, const std::string &name, const char *stock) {
  // gtk_dialog_new has already made this area and the action area; they are only shown and named
  // here, not created.
  GtkWidget *vbox = GTK_DIALOG(d)->vbox;
  gtk_widget_show(vbox);
  GtkWidget *hbox = gtk_hbox_new(FALSE, 0);
  gtk_widget_show(hbox);
  Pack(vbox, hbox, TRUE, TRUE, 0);
  GtkWidget *icon = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_DIALOG);
  gtk_widget_show(icon);
  Pack(hbox, icon, TRUE, TRUE, 5);
  GtkWidget *area = GTK_DIALOG(d)->action_area;
  gtk_widget_show(area);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
  // The dialog and its two built-in areas are registered without a reference, while the row and
  // icon made here get one.
  HookPlain(d, d, name.c_str());
  HookPlain(d, vbox, (name + "_vbox").c_str());
  Hook(d, hbox, (name + "_hbox").c_str());
  Hook(d, icon, (name + "_icon").c_str());
  HookPlain(d, area, (name + "_action_area").c_str());
  return hbox;
}

// An action button with a mnemonic label and a stock image.
GtkWidget *LabelButton(GtkWidget *dialog, const char *name, const char *label, const char *stock,
                       gint response) {
  // Like DialogButton, but with wording of its own, which a stock button cannot have. The same
  // three steps follow: response, default flag, name.
  GtkWidget *b = gtk_button_new_with_mnemonic(label);
  // The button takes the image over. Whether it is drawn follows the user's GTK setting for images
  // in buttons.
  gtk_button_set_image(GTK_BUTTON(b), gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON));
  gtk_widget_show(b);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, response);
  GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
  Hook(dialog, b, name);
  return b;
}

// Returned without being shown, as are all the toplevels built here; only their contents are
// shown, and the caller decides when the window appears. Modality is set for every dialog made
// this way, and create_waitdialog takes it off again.
GtkWidget *Dialog(const char *title) {
  GtkWidget *d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), title);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
  return d;
}

// A message dialog about the file: before, the file's name as the user
// reads it and after, in its label "<name>_label"; its buttons are the
// caller's.
GtkWidget *FileQuestion(const char *title, const std::string &name, const char *stock, const char *file,
                        const char *after, const char *before = "") {
  GtkWidget *d = Dialog(title);
  GtkWidget *hbox = MessageRow(d, name, stock);
  // A file name may be in any encoding, while a label needs UTF-8. This gives a readable form for
  // display only, which may differ from the real name, so it must not be used to open the file.
  gchar *shown = g_filename_display_name(file);
  // The label takes plain text, not markup, so characters such as & or < in a file name show as
  // they are. With before "Saving waits for " and file a.tlt, the text begins "Saving waits for
  // a.tlt: another program".
  GtkWidget *label = gtk_label_new((before + std::string(shown) + after).c_str());
  g_free(shown);
  gtk_widget_show(label);
  Pack(hbox, label, FALSE, FALSE, 5);
  Hook(d, label, (name + "_label").c_str());
  return d;
}

}  // namespace

extern "C" {

// Builds the widgets first and connects the handlers at the end, so the starting states set along
// the way call no handler. The window is returned hidden.
GtkWidget *create_top(void) {
  GtkAccelGroup *accel = gtk_accel_group_new();
  GtkWidget *top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(top), "Tiltworks: Image Alignment");
  gtk_window_set_default_size(GTK_WINDOW(top), 512, 512);

  // Holds, from top to bottom, the menu bar, the button row, the scrolled image area and the
  // status bar. Only the image area expands, so it takes up any change in the window's height.
  GtkWidget *vbox = Box(top, "top_vbox", true, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(top), vbox);
  GtkWidget *bar = gtk_menu_bar_new();
  gtk_widget_show(bar);
  Pack(vbox, bar, FALSE, FALSE, 0);
  Hook(top, bar, "menubar");

  GtkWidget *file = Menu(top, bar, "file", "_File", "image57", "gtk-file", "file_menu");
  GtkWidget *open = StockItem(top, file, accel, "open", "gtk-open");
  GtkWidget *save = StockItem(top, file, accel, "save", "gtk-save");
  GtkWidget *revert = StockItem(top, file, accel, "revert", "gtk-revert-to-saved");
  GtkWidget *close = StockItem(top, file, accel, "close", "gtk-close");
  Separator(top, file, "separator_file_close");
  GtkWidget *quit = StockItem(top, file, accel, "quit", "gtk-quit");

  GtkWidget *actions = Menu(top, bar, "actions", "_Actions", "image58", "gtk-execute", "actions_menu");
  GtkWidget *refresh = MenuIcon(top, actions, "refresh", "refresh", "image59", "gtk-refresh");
  Key(refresh, accel, GDK_r);
  GtkWidget *align_current = MenuIcon(top, actions, "align_current", "align current", "image60", "gtk-italic");
  Key(align_current, accel, GDK_a);
  GtkWidget *reset_current =
      MenuIcon(top, actions, "reset_current", "reset current", "image61", "gtk-revert-to-saved");
  Key(reset_current, accel, GDK_s);
  Separator(top, actions, "separator_reset_current");
  GtkWidget *align_all = MenuIcon(top, actions, "align_all", "align all", "image62", "gtk-italic");
  GtkWidget *revert_all = MenuIcon(top, actions, "revert_all", "revert", "image63", "gtk-revert-to-saved");
  GtkWidget *clear_all = MenuIcon(top, actions, "clear_all", "clear", "image64", "gtk-clear");
  GtkWidget *show_movie = MenuIcon(top, actions, "show_movie", "show movie", "image65", "gtk-refresh");
  GtkWidget *save_movie = MenuIcon(top, actions, "save_movie", "save movie", "image66", "gtk-refresh");

  GtkWidget *view = Menu(top, bar, "view", "_View", "image67", "gtk-dialog-info", "view_menu");
  GtkWidget *zoom_in = MenuIcon(top, view, "zoom_in", "zoom in", "image68", "gtk-zoom-in");
  Key(zoom_in, accel, GDK_plus);
  GtkWidget *zoom_out = MenuIcon(top, view, "zoom_out", "zoom out", "image69", "gtk-zoom-out");
  Key(zoom_out, accel, GDK_minus);
  GtkWidget *zoom_reset = gtk_menu_item_new_with_mnemonic("zoom reset");
  gtk_widget_show(zoom_reset);
  gtk_container_add(GTK_CONTAINER(view), zoom_reset);
  Hook(top, zoom_reset, "zoom_reset");
  Separator(top, view, "separator_zoom_reset");
  GSList *group = nullptr;
  GtkWidget *radios[4];
  const char *const radio_names[4] = {"view_overlay", "view_image", "view_transform", "view_correlation"};
  const char *const radio_labels[4] = {"overlay", "image", "transform", "correlation"};
  for (int k = 0; k < 4; ++k) {
    radios[k] = gtk_radio_menu_item_new_with_mnemonic(group, radio_labels[k]);
    // Fetched again after each item because adding to a group changes the head of its list. The
    // null group of the first pass starts a new group, and the later items join it, so that
    // exactly one of the four is active.
    group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(radios[k]));
    gtk_widget_show(radios[k]);
    gtk_container_add(GTK_CONTAINER(view), radios[k]);
    Hook(top, radios[k], radio_names[k]);
  }
  // Overlay is the starting view. The "activate" handlers are not connected yet, so this does not
  // call on_view_overlay_activate.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(radios[0]), TRUE);

  GtkWidget *settings = Menu(top, bar, "settings", "_Settings", "image70", "gtk-preferences", "settings_menu");
  // The check items start unchecked, and no handler is told of that state.
  auto check = [&](const char *name, const char *label) {
    GtkWidget *item = gtk_check_menu_item_new_with_mnemonic(label);
    gtk_widget_show(item);
    gtk_container_add(GTK_CONTAINER(settings), item);
    Hook(top, item, name);
    return item;
  };
  GtkWidget *stretch = check("stretch", "stretch");
  GtkWidget *reference_on_off = check("reference_on_off", "reference on/off");
  Key(reference_on_off, accel, GDK_r);
  GtkWidget *image_on_off = check("image_on_off", "image on/off");
  Key(image_on_off, accel, GDK_i);

  Menu(top, bar, "about", "_About", "image71", "gtk-about", nullptr);
  // Menu returned null because there is no submenu, so the item is fetched by the name it was
  // registered under.
  GtkWidget *about = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(top), "about"));

  GtkWidget *hbox = Box(top, "hbox", false, FALSE, 0);
  Pack(vbox, hbox, FALSE, TRUE, 5);
  // Homogeneous, so the two buttons and three toggles share one width, that of the widest.
  GtkWidget *buttons = Box(top, "hbox_buttons", false, TRUE, 5);
  Pack(hbox, buttons, FALSE, FALSE, 5);
  auto button = [&](const char *name, const char *label) {
    GtkWidget *b = gtk_button_new_with_mnemonic(label);
    gtk_widget_show(b);
    Pack(buttons, b, TRUE, TRUE, 0);
    Hook(top, b, name);
    return b;
  };
  GtkWidget *button_reset = button("button_reset", "reset");
  GtkWidget *button_align = button("button_align", "align");
  GtkWidget *translate = Toggle(top, "togglebutton_translate", "translate");
  Pack(buttons, translate, TRUE, TRUE, 0);
  // Translate starts pressed, rotate and match released. "toggled" is connected further down, so
  // no handler sees this change.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(translate), TRUE);
  GtkWidget *rotate = Toggle(top, "togglebutton_rotate", "rotate");
  Pack(buttons, rotate, TRUE, TRUE, 0);
  GtkWidget *match = Toggle(top, "togglebutton_match", "match");
  Pack(buttons, match, TRUE, TRUE, 0);

  GtkWidget *blank = Box(top, "hbox_blank", false, FALSE, 0);
  // The one expanding child of the row: it takes the spare width and so pushes the two selectors
  // to the right end.
  Pack(hbox, blank, TRUE, TRUE, 0);
  GtkWidget *label_blank = gtk_label_new("");
  gtk_widget_show(label_blank);
  Pack(blank, label_blank, FALSE, FALSE, 0);
  gtk_widget_set_size_request(label_blank, 14, 0);
  Hook(top, label_blank, "label_blank");

  GtkWidget *refimg = Box(top, "hbox_ref_img", false, FALSE, 10);
  Pack(hbox, refimg, FALSE, FALSE, 5);
  // The widths fit the labels: 86 pixels for "Reference", 60 for "Image". Only the image selector
  // gets the fixed-width label at its end.
  Selector(top, refimg, "ref", "Reference", 86, false);
  Selector(top, refimg, "img", "Image", 60, true);

  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_show(scrolled);
  Pack(vbox, scrolled, TRUE, TRUE, 0);
  GTK_WIDGET_UNSET_FLAGS(scrolled, GTK_CAN_FOCUS);
  Hook(top, scrolled, "scrolledwindow");
  // Lets a child without scrolling of its own be moved by the scrolled window. It is left empty
  // here and can be found as "viewport" to receive one.
  GtkWidget *viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_widget_show(viewport);
  gtk_container_add(GTK_CONTAINER(scrolled), viewport);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  Hook(top, viewport, "viewport");

  GtkWidget *statusbar = gtk_statusbar_new();
  gtk_widget_show(statusbar);
  Pack(vbox, statusbar, FALSE, FALSE, 0);
  Hook(top, statusbar, "statusbar");

  // The handler's return value decides: TRUE keeps the window open, FALSE lets GTK destroy it.
  Connect(top, "delete_event", on_top_delete_event);
  Connect(open, "activate", on_open_activate);
  Connect(save, "activate", on_save_activate);
  // GTK emits this when the shortcut is pressed, before activating the item, so the handler can
  // refuse Ctrl+S. A click on the item does not ask it.
  Connect(save, "can-activate-accel", TomoGUIsaveCanActivate);
  Connect(revert, "activate", on_revert_activate);
  Connect(close, "activate", on_close_activate);
  Connect(quit, "activate", on_quit_activate);
  Connect(refresh, "activate", on_refresh_activate);
  Connect(align_current, "activate", on_align_current_activate);
  Connect(reset_current, "activate", on_reset_current_activate);
  Connect(align_all, "activate", on_align_all_activate);
  Connect(revert_all, "activate", on_revert_activate);
  Connect(clear_all, "activate", on_clear_all_activate);
  Connect(show_movie, "activate", on_show_movie_activate);
  Connect(save_movie, "activate", on_save_movie_activate);
  Connect(zoom_in, "activate", on_zoom_in_activate);
  Connect(zoom_out, "activate", on_zoom_out_activate);
  Connect(zoom_reset, "activate", on_zoom_reset_activate);
  Connect(radios[0], "activate", on_view_overlay_activate);
  Connect(radios[1], "activate", on_view_image_activate);
  Connect(radios[2], "activate", on_view_transform_activate);
  Connect(radios[3], "activate", on_view_correlation_activate);
  Connect(stretch, "activate", on_stretch_activate);
  Connect(reference_on_off, "activate", on_reference_on_off_activate);
  Connect(image_on_off, "activate", on_image_on_off_activate);
  // With no submenu to open, the item answers to the mouse press itself. The handler is therefore
  // called with the widget and the event, and its result says whether the press is used up, unlike
  // the "activate" handlers.
  Connect(about, "button_press_event", on_about_activate);
  Connect(button_reset, "clicked", on_button_reset_clicked);
  Connect(button_align, "clicked", on_button_align_clicked);
  Connect(translate, "toggled", on_togglebutton_translate_toggled);
  Connect(rotate, "toggled", on_togglebutton_rotate_toggled);
  Connect(match, "toggled", on_togglebutton_match_toggled);
  // Selector returns nothing, so its widgets are found by the names it built. A name that does not
  // match its formats would leave nothing to connect to.
  Connect(lookup_widget(top, "togglebutton_ref"), "toggled", on_togglebutton_ref_toggled);
  // For an entry, "activate" comes with the Return key, not with each change to the text.
  Connect(lookup_widget(top, "entry_ref"), "activate", on_entry_ref_activate);
  Connect(lookup_widget(top, "button_ref_entry_up"), "clicked", on_button_ref_entry_up_clicked);
  Connect(lookup_widget(top, "button_ref_entry_down"), "clicked", on_button_ref_entry_down_clicked);
  Connect(lookup_widget(top, "togglebutton_img"), "toggled", on_togglebutton_img_toggled);
  Connect(lookup_widget(top, "entry_img"), "activate", on_entry_img_activate);
  Connect(lookup_widget(top, "button_img_entry_up"), "clicked", on_button_img_entry_up_clicked);
  Connect(lookup_widget(top, "button_img_entry_down"), "clicked", on_button_img_entry_down_clicked);

  HookPlain(top, top, "top");
  // The shortcuts gathered in accel work only once the group is attached to the window.
  gtk_window_add_accel_group(GTK_WINDOW(top), accel);
  return top;
}

GtkWidget *create_about(void) {
  GtkWidget *about = gtk_about_dialog_new();
  gtk_container_set_border_width(GTK_CONTAINER(about), 5);
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), kVersionText);
  gtk_about_dialog_set_name(GTK_ABOUT_DIALOG(about), "Tiltworks: ");
  // The notice is kept in ISO-8859-1.
  gchar *notice = g_convert(CoreNotice, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
  gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(about), notice);
  g_free(notice);
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), "Manual and automatic alignment of images from a tilt series.");
  gtk_about_dialog_set_translator_credits(GTK_ABOUT_DIALOG(about), "translator-credits");
  // The same name as the menu item's on the main window, without a clash: names are kept per
  // toplevel.
  HookPlain(about, about, "about");
  return about;
}

GtkWidget *create_errordialog(void) {
  GtkWidget *d = Dialog("Error");
  GtkWidget *hbox = MessageRow(d, "errordialog", "gtk-dialog-error");
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 5);
  // Starts empty. The message goes into this box, found as "errordialog_text_vbox", so one dialog
  // can carry any number of lines.
  GtkWidget *text = gtk_vbox_new(FALSE, 0);
  gtk_widget_show(text);
  Pack(hbox, text, TRUE, TRUE, 0);
  Hook(d, text, "errordialog_text_vbox");
  Connect(DialogButton(d, "errordialog_ok", "gtk-ok", GTK_RESPONSE_OK), "clicked", on_errordialog_ok_clicked);
  return d;
}

GtkWidget *create_closedialog(void) {
  GtkWidget *d = Dialog("Close");
  GtkWidget *hbox = MessageRow(d, "closedialog", "gtk-dialog-warning");
  GtkWidget *label =
      gtk_label_new("The current parameters have been modified.\nSave them or close the file without saving.");
  gtk_widget_show(label);
  Pack(hbox, label, FALSE, FALSE, 5);
  Hook(d, label, "closedialog_label");
  // Each of the three choices has its own response as well as its own handler: apply for save,
  // close for closing without saving, cancel for going back.
  Connect(DialogButton(d, "closedialog_save", "gtk-save", GTK_RESPONSE_APPLY), "clicked", on_closedialog_save_clicked);
  Connect(DialogButton(d, "closedialog_close", "gtk-close", GTK_RESPONSE_CLOSE), "clicked",
          on_closedialog_close_clicked);
  Connect(DialogButton(d, "closedialog_cancel", "gtk-cancel", GTK_RESPONSE_CANCEL), "clicked",
          on_closedialog_cancel_clicked);
  return d;
}

GtkWidget *create_changeddialog(const char *file) {
  GtkWidget *d = FileQuestion("Save", "changeddialog", "gtk-dialog-warning", file,
                              " changed by another program since it was opened or last saved.\n"
                              "Save over it (what it holds now is kept as a numbered copy beside it),\n"
                              "or cancel and keep the changes here unsaved.");
  GtkWidget *over =
      LabelButton(d, "changeddialog_overwrite", "_Save over it", "gtk-save", GTK_RESPONSE_ACCEPT);
  GtkWidget *cancel = DialogButton(d, "changeddialog_cancel", "gtk-cancel", GTK_RESPONSE_CANCEL);
  // Going over another program's file is never the answer Return gives.
  gtk_widget_grab_default(cancel);
  // Return presses a focused button ahead of the default one, so the default alone is not enough:
  // with the focus on the first button, Return would save over the file.
  gtk_widget_grab_focus(cancel);
  Connect(over, "clicked", on_changeddialog_overwrite_clicked);
  Connect(cancel, "clicked", on_changeddialog_cancel_clicked);
  // Escape and the window's close button cancel, as its cancel button.
  Connect(d, "delete_event", TomoGUIchangedDialogDelete);
  return d;
}

GtkWidget *create_waitdialog(const char *file) {
  GtkWidget *d = FileQuestion("Waiting", "waitdialog", "gtk-dialog-info", file,
                              ": another program is updating it.\n"
                              "Give up to leave the changes here unsaved.",
                              "Saving waits for ");
  Connect(LabelButton(d, "waitdialog_giveup", "_Give up", "gtk-stop", GTK_RESPONSE_CANCEL), "clicked",
          on_waitdialog_giveup_clicked);
  // Escape and the window's close button give up, as its button.
  Connect(d, "delete_event", TomoGUIwaitDialogDelete);
  // It holds nothing back: a quit (its key, the main window's close button)
  // must reach the main window to give the wait up, and the window keeps
  // drawing. In a window group of its own, no other dialog's modality (the
  // close dialog whose save waits) holds back its button either.
  gtk_window_set_modal(GTK_WINDOW(d), FALSE);
  // A modal window blocks input only to windows of its own group, so a new group with this dialog
  // as sole member puts it out of reach of the others' grabs.
  GtkWindowGroup *group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(d));
  // The window holds a reference to its group from the call above, so dropping this one leaves the
  // group alive for as long as the window is in it.
  g_object_unref(group);
  return d;
}

GtkWidget *create_filechooser(void) {
  // Made with no title, no parent and no buttons; the null in place of the first button's text
  // ends the list. The buttons are added below through DialogButton, so that they are registered
  // by name and can be the default.
  GtkWidget *d = gtk_file_chooser_dialog_new("", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_container_set_border_width(GTK_CONTAINER(d), 10);
  gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
  GtkWidget *vbox = GTK_DIALOG(d)->vbox;
  gtk_widget_show(vbox);
  GtkWidget *area = GTK_DIALOG(d)->action_area;
  gtk_widget_show(area);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
  GtkWidget *cancel = DialogButton(d, "filechooser_cancel_button", "gtk-cancel", GTK_RESPONSE_CANCEL);
  GtkWidget *open = DialogButton(d, "filechooser_open_button", "gtk-open", GTK_RESPONSE_OK);
  // The chooser activates the window's default button when a file is double-clicked, so this makes
  // a double-click act as Open.
  gtk_widget_grab_default(open);
  Connect(cancel, "clicked", on_filechooser_cancel_button_clicked);
  Connect(open, "clicked", on_filechooser_open_button_clicked);

  HookPlain(d, d, "filechooser");
  HookPlain(d, vbox, "filechooser_vbox");
  HookPlain(d, area, "filechooser_action_area");
  return d;
}

}  // extern "C"
