/* seriesreg user interface: the window constructors and their widget
 * registry, the signal handlers, start-up of the GUI (set-up, reset, close
 * request), the error dialog and the status bar, and the display port that
 * connects the model to these widgets.
 *
 * Every handler reaches the GUI state through the one process-wide pointer
 * that TomoGUIsetup stores; none uses its user data. */
#ifndef Y7_SERIESREG_UI_H
#define Y7_SERIESREG_UI_H

#include <gtk/gtk.h>
#include <stdbool.h>
#include <stdint.h>

#include "seriesreg.h"
#include "seriesreg_gl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Window constructors; each returns the new toplevel, not yet shown. */
GtkWidget *create_top(void);
GtkWidget *create_about(void);
GtkWidget *create_errordialog(void);
GtkWidget *create_closedialog(void);
GtkWidget *create_filechooser(void);
/* The question a save asks when another program changed the series file
 * (named file) since it was opened or last saved: "Save over it" (its
 * contents kept as a numbered copy) or "Cancel" (Escape, its window closed). */
GtkWidget *create_changeddialog(const char *file);
/* Shown while a save waits for the lock of the series file (named file),
 * which another program holds: "Give up" (Escape, its window closed) ends
 * the wait and leaves the changes unsaved. */
GtkWidget *create_waitdialog(const char *file);

/* Widget registry and pixmap support. */
GtkWidget *lookup_widget(GtkWidget *widget, const gchar *name);
void add_pixmap_directory(const gchar *directory);
GtkWidget *create_pixmap(GtkWidget *widget, const gchar *filename);
GdkPixbuf *create_pixbuf(const gchar *filename);
void glade_set_atk_action_description(AtkAction *action, const gchar *action_name, const gchar *description);

/* The process-wide GUI state (set by TomoGUIsetup). */
TomoGUIState *TomoGUIstate(void);

/* Start-up, reset and the close request. A failure of TomoGUIsetup stays
 * on the error stack (no dialog), for the program to print as it ends. */
uint32_t TomoGUIsetup(TomoGUIState *st);
uint32_t TomoGUIreset(TomoGUIState *st);
void TomoGUIclose(TomoGUIState *st);

/* What a close request is for. When the series has unsaved corrections, the
 * close dialog keeps it and carries it out once its save or close succeeds,
 * also after failed attempts; without, it is carried out at once. */
typedef enum TomoGUICloseAfter {
  TomoGUICloseOnly = 0,
  TomoGUICloseQuit = 1, /* end the main loop */
  TomoGUICloseOpen = 2  /* offer the file chooser */
} TomoGUICloseAfter;
/* TomoGUIclose asks for a quit when one is pending, else for the close only. */
void TomoGUIcloseFor(TomoGUIState *st, TomoGUICloseAfter after);
/* What the close dialog of widget (any of its widgets) was opened for. */
TomoGUICloseAfter TomoGUIcloseDialogAfter(GtkWidget *widget);
/* Carries it out once the series is closed (the chooser only then). note
 * (NULL or "": none) is what the close's save has to tell beyond the
 * series: the copy it kept of another program's file. The status line
 * shows it, in place of "opening", while the chooser asks and again when
 * the chooser is left without a series opened. */
void TomoGUIafterClose(TomoGUIState *st, TomoGUICloseAfter after, const char *note);
/* line (whole, with its line end) goes to standard error when the program
 * ends: what the status line said that outlives it (the copy a close's save
 * kept of another program's file). */
void TomoGUIendNote(const char *line);
/* Ends the main loop, first writing the lines of TomoGUIendNote. */
void TomoGUIquit(void);
/* The file chooser of widget (any of its widgets) is left without a series
 * opened: the status line goes back to its note, else to "". */
void TomoGUIchooserLeft(TomoGUIState *st, GtkWidget *widget);
/* Commits both views' corrections to their images' records; a view that
 * changed is computed anew at once (unless a long operation runs), so that
 * the display shows the series as it now is. */
void TomoGUIcommitViews(TomoGUIState *st);
/* Sizes the main window as a start with the open series would. */
void TomoGUIfitWindow(TomoGUIState *st);

/* Error dialog and status bar. */
typedef struct TomoGUIReportContext {
  GtkWidget *dialog;
  GtkWidget *box;
} TomoGUIReportContext;
uint32_t TomoGUIreport(TomoGUIState *st);
void TomoGUIreportLine(uint32_t a, uint64_t b, const char *message, void *context);
/* Shows what opening the series wrote to standard error (TomoGUIopenNotes)
 * in a "Warning" dialog, one line per message; nothing when it wrote nothing. */
void TomoGUIopenNotesShow(void);

/* TomoGUIsaveSensitive (the sensitivity of the save, revert and revert-all
 * items) is declared with the display area, which calls it. */

/* The display port of the GTK widgets, installed by TomoGUIsetup. */
const TomoGUIDisplay *TomoGUIgtkPort(void);

/* Signal handlers. */
void on_errordialog_ok_clicked(GtkButton *button, gpointer user_data);
void on_button_img_entry_down_clicked(GtkButton *button, gpointer user_data);
void on_button_img_entry_up_clicked(GtkButton *button, gpointer user_data);
void on_entry_img_activate(GtkEntry *entry, gpointer user_data);
void on_togglebutton_img_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void on_togglebutton_ref_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void on_entry_ref_activate(GtkEntry *entry, gpointer user_data);
void on_button_ref_entry_down_clicked(GtkButton *button, gpointer user_data);
void on_button_ref_entry_up_clicked(GtkButton *button, gpointer user_data);
void on_togglebutton_match_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void on_togglebutton_rotate_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void on_togglebutton_translate_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void on_closedialog_cancel_clicked(GtkButton *button, gpointer user_data);
/* The close dialog's "delete_event" (Escape, its window closed): a cancel. */
gboolean TomoGUIcloseDialogDelete(GtkWidget *dialog, GdkEvent *event, gpointer user_data);
void on_filechooser_cancel_button_clicked(GtkButton *button, gpointer user_data);
/* The file chooser's "delete_event" (Escape, its window closed): a cancel. */
gboolean TomoGUIchooserDelete(GtkWidget *chooser, GdkEvent *event, gpointer user_data);
void on_button_align_clicked(GtkButton *button, gpointer user_data);
void on_align_current_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_button_reset_clicked(GtkButton *button, gpointer user_data);
void on_view_correlation_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_view_transform_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_view_image_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_view_overlay_activate(GtkMenuItem *menuitem, gpointer user_data);
gboolean on_about_activate(GtkWidget *widget, GdkEventButton *event, gpointer user_data);
void on_image_on_off_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_reference_on_off_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_stretch_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_zoom_reset_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_zoom_out_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_zoom_in_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_refresh_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_save_movie_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_show_movie_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_clear_all_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_align_all_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_quit_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_close_activate(GtkMenuItem *menuitem, gpointer user_data);
gboolean on_top_delete_event(GtkWidget *widget, GdkEvent *event, gpointer user_data);
void on_closedialog_close_clicked(GtkButton *button, gpointer user_data);
void on_closedialog_save_clicked(GtkButton *button, gpointer user_data);
void on_save_activate(GtkMenuItem *menuitem, gpointer user_data);
/* The save item's "can-activate-accel": its key (Ctrl+S) is taken while an
 * alignment or a movie runs, though the item is insensitive then; the save
 * is made once the run has ended. */
gboolean TomoGUIsaveCanActivate(GtkWidget *item, guint signal_id, gpointer user_data);
void on_revert_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_filechooser_open_button_clicked(GtkButton *button, gpointer user_data);
void on_open_activate(GtkMenuItem *menuitem, gpointer user_data);
void on_reset_current_activate(GtkMenuItem *menuitem, gpointer user_data);
/* The question of create_changeddialog: go over the other program's file
 * (the save asked again, now allowed to, from where it was asked: the File
 * menu's save or the close dialog's), or leave it and the changes unsaved. */
void on_changeddialog_overwrite_clicked(GtkButton *button, gpointer user_data);
void on_changeddialog_cancel_clicked(GtkButton *button, gpointer user_data);
gboolean TomoGUIchangedDialogDelete(GtkWidget *dialog, GdkEvent *event, gpointer user_data);
/* The wait of a save for the series file's lock is given up. */
void on_waitdialog_giveup_clicked(GtkButton *button, gpointer user_data);
gboolean TomoGUIwaitDialogDelete(GtkWidget *dialog, GdkEvent *event, gpointer user_data);

#ifdef __cplusplus
}
#endif
#endif
