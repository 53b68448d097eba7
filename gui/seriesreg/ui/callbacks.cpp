// Signal handlers of the main window and the dialogs. Each reads the GUI
// state through the process-wide pointer, changes the state or the views,
// queues a redraw and, as a rule, shows what went wrong with TomoGUIreport.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "seriesreg_ui.h"
#include "y7/exception.h"
#include "y7/reconio.h"
#include "y7/update.h"
#include "y7/strings.h"
#include "y7/sysreason.h"

// While a long operation runs (busy), the handlers that would change what it
// works on (zoom, refresh, stretch, view modes, save, revert, clear, the
// entries and the stepping buttons) do nothing; the align and reset buttons
// only ask it to stop.
namespace {

using Operation = uint32_t (*)(TomoGUIState *);

TomoGUIState *State() { return TomoGUIstate(); }
bool Busy(const TomoGUIState *st) { return (st->flags & TomoGUIBusy) != 0; }
bool Loaded(const TomoGUIState *st) { return st->series != nullptr && st->series->loaded; }
uint64_t Count(const TomoGUIState *st) { return Loaded(st) ? st->series->tomoseries->tilt->nimages : 0; }

GtkWidget *Find(TomoGUIState *st, const char *name) { return lookup_widget(st->top, name); }

// A failure the callee returned without a pending message still gets one,
// so that the error dialog never stays silent.
uint32_t Pending(uint32_t code) {
  if (code != 0 && ExceptionGet(0) == 0) ExceptionPush(code);
  return code;
}

void SetAlignLabel(TomoGUIState *st, const char *label) {
  gtk_button_set_label(GTK_BUTTON(Find(st, "button_align")), label);
}

void ClearView(TomoGUIView *v, bool keep_committed) {
  v->resampled = v->transformed = v->textured = 0;
  v->protset = v->pshiftset = 0;
  if (!keep_committed) v->rotset = v->shiftset = 0;
}

// Stepping the image view along the current axis.
void StepImage(bool up) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  auto step = [&](uint64_t *i) { return up ? TomoGUInext(st, i) : TomoGUIprev(st, i); };
  uint64_t i = st->img->loaded ? st->img->index : st->ref->index;
  step(&i);
  if (st->ref->loaded && i == st->ref->index && !step(&i)) i = st->img->index;
  TomoGUIloadImage(st, i);
  TomoGUIqueueDraw(st);
  TomoGUIreport(st);
}

// Stepping the reference, and the image after it; overlay mode only.
void StepRef(bool up) {
  TomoGUIState *st = State();
  if (Busy(st) || st->viewmode != TomoGUIViewOverlay) return;
  auto step = [&](uint64_t *i) { return up ? TomoGUInext(st, i) : TomoGUIprev(st, i); };
  uint64_t i = TomoGUIaxisRef(st->series);
  if (st->ref->loaded) {
    i = st->ref->index;
    step(&i);
  }
  TomoGUIloadRef(st, i);
  uint64_t j = i;
  if (step(&j))
    TomoGUIloadImage(st, j);
  else
    TomoGUIviewUnload(st, st->img);
  TomoGUIqueueDraw(st);
  TomoGUIreport(st);
}

// An image number typed into a view's entry.
void EntryActivate(GtkEntry *entry, bool ref) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  char *text = StringConcat(gtk_entry_get_text(entry), nullptr);
  if (text == nullptr) return;
  const char *p = text;
  while (g_ascii_isspace(*p)) ++p;
  if (*p != '\0') {
    uint64_t value = 0;
    const char *end = p;
    bool ok = StringParseUint64(p, &end, &value, nullptr) == 0;
    if (ok) {
      while (g_ascii_isspace(*end)) ++end;
      ok = *end == '\0';
    }
    if (!ok) {
      gtk_entry_set_text(entry, " ");
    } else {
      const Anglefile *t = Loaded(st) ? st->series->tomoseries->tilt : nullptr;
      for (uint64_t i = 0; i < Count(st); ++i) {
        if (t->geom[i].axis != st->series->axis || t->images[i].number != value) continue;
        const uint32_t code = ref ? TomoGUIloadRef(st, i) : TomoGUIloadImage(st, i);
        if (code == 0)
          TomoGUIqueueDraw(st);
        else
          TomoGUIreport(st);
        break;
      }
    }
  }
  std::free(text);
}

void ModeToggled(GtkToggleButton *button, uint32_t mode) {
  TomoGUIState *st = State();
  if (!gtk_toggle_button_get_active(button)) return;
  const char *const names[3] = {"togglebutton_translate", "togglebutton_rotate", "togglebutton_match"};
  for (uint32_t m = 0; m < 3; ++m) {
    GtkToggleButton *other = GTK_TOGGLE_BUTTON(Find(st, names[m]));
    if (m != mode && gtk_toggle_button_get_active(other)) gtk_toggle_button_set_active(other, FALSE);
  }
  if ((mode == TomoGUIAlignRotate) != (st->alignmode == TomoGUIAlignRotate))
    st->ref->transformed = st->img->transformed = 0;
  st->alignmode = mode;
  TomoGUIqueueDraw(st);
}

// The view's toggle button was pressed (or set by the model): flip the
// view and bring its check item in line without running the item's handler.
void ViewToggled(TomoGUIView *v, const char *item, GCallback handler) {
  TomoGUIState *st = State();
  v->visible = !v->visible;
  TomoGUIviewToggle(v);
  GtkWidget *w = Find(st, item);
  g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(handler), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), v->visible);
  g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(handler), nullptr);
  TomoGUIqueueDraw(st);
}

void ViewItem(GtkMenuItem *item, TomoGUIView *v) {
  v->visible = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  TomoGUIviewToggle(v);
  TomoGUIqueueDraw(State());
}

// The overlay and correlation modes show the reference beside the image.
uint64_t Neighbour(TomoGUIState *st) {
  const uint64_t i = st->img->index, n = Count(st);
  if (i >= n) return TomoGUINone;
  const uint64_t r = TomoGUIaxisRef(st->series);
  if (r != TomoGUINone && i > r) return i - 1;
  if (i + 1 < n) return i + 1;
  return i > 0 ? i - 1 : TomoGUINone;
}

void PairMode(uint32_t mode, bool ref_visible) {
  TomoGUIState *st = State();
  if (Busy(st) || st->viewmode == mode) return;
  st->flags &= ~static_cast<uint32_t>(TomoGUIOwnFrame);
  st->viewmode = mode;
  st->ref->visible = ref_visible;
  st->img->resampled = st->img->textured = 0;
  st->img->visible = 1;
  TomoGUIloadRef(st, Neighbour(st));
  TomoGUIupdateImage(st, 0);
  TomoGUIviewToggle(st->ref);
  TomoGUIviewToggle(st->img);
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
}

void OwnMode(uint32_t mode) {
  TomoGUIState *st = State();
  if (Busy(st) || st->viewmode == mode) return;
  st->flags |= TomoGUIOwnFrame;
  st->viewmode = mode;
  st->ref->visible = 0;
  TomoGUIviewUnload(st, st->ref);
  st->img->resampled = st->img->textured = 0;
  st->img->visible = 1;
  TomoGUIupdateImage(st, 0);
  TomoGUIviewToggle(st->ref);
  TomoGUIviewToggle(st->img);
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
}

void Zoomed(TomoGUIState *st) {
  for (TomoGUIView *v : {st->ref, st->img}) v->resampled = v->transformed = v->textured = 0;
  TomoGUIupdateRef(st, 0);
  TomoGUIupdateImage(st, 0);
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
}

void ResetCurrent() {
  TomoGUIState *st = State();
  if (Busy(st)) {
    st->flags |= TomoGUIStop;
    return;
  }
  ClearView(st->img, false);
  TomoGUIupdateImage(st, 0);
  TomoGUIqueueDraw(st);
  TomoGUIreport(st);
}

// The status after a run that failed: its progress text goes (the error
// dialog tells what happened).
void Failed(TomoGUIState *st, uint32_t code) {
  if (code != 0) TomoGUIstatus(st, nullptr);
}

// The corrections changed: a "saved" in the status line is no longer true,
// "NOT saved" still is.
void Changed(TomoGUIState *st) { TomoGUIstatusPointer(st, ""); }

// The status text of the alignment or movie that runs (nullptr: none).
const char *g_run = nullptr;

// A run starts with its status text; it ends with Ran.
void Run(TomoGUIState *st, const char *status) {
  g_run = status;
  TomoGUIstatus(st, status);
  SetAlignLabel(st, "stop");
  TomoGUIsensitive(st);
}

// A save asked for while the run went (its key is taken then, see
// TomoGUIsaveCanActivate) is made now that it has ended.
void Ran(TomoGUIState *st) {
  g_run = nullptr;
  if (!(st->flags & TomoGUISaveAfterRun)) return;
  st->flags &= ~static_cast<uint32_t>(TomoGUISaveAfterRun);
  on_save_activate(nullptr, nullptr);
}

void LongOperation(const char *status, Operation op) {
  TomoGUIState *st = State();
  if (!Loaded(st) || Busy(st)) return;
  Run(st, status);
  Failed(st, Pending(op(st)));
  TomoGUIsensitive(st);
  SetAlignLabel(st, "align");
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
  Ran(st);
}

// The series file of the open series.
Tomometa *Meta(const TomoGUIState *st) { return static_cast<Tomometa *>(st->series->tomoseries->meta); }

// A save that waits for the series file's lock, which another program
// holds: the window stays live meanwhile (its events run between the looks
// at the lock), busy, its status line and the "Waiting" dialog saying so,
// until the lock is had or the user gives the save up (the dialog's
// button, Escape, its window closed, or a quit asked for meanwhile). While
// it waits the handlers that would save, close or open again do nothing.
class SaveWait {
 public:
  explicit SaveWait(TomoGUIState *st) : st_(st) {
    current_ = this;
    y7::io::SetLockWaitHook(Hook, this);
  }
  ~SaveWait() {
    y7::io::SetLockWaitHook(nullptr, nullptr);
    current_ = nullptr;
    if (dialog_ == nullptr) return;
    gtk_widget_destroy(dialog_);
    st_->flags &= ~static_cast<uint32_t>(TomoGUILockWait);
    if (!busy_before_) st_->flags &= ~static_cast<uint32_t>(TomoGUIBusy);
    TomoGUIsensitive(st_);
  }
  SaveWait(const SaveWait &) = delete;
  SaveWait &operator=(const SaveWait &) = delete;

  // The wait of the save that runs, nullptr when none waits.
  static SaveWait *Waiting() { return current_ != nullptr && current_->dialog_ != nullptr ? current_ : nullptr; }
  void GiveUp() { given_up_ = true; }
  // Whether the save ended because the wait was given up.
  bool given_up() const { return given_up_; }
  const std::string &file() const { return file_; }

 private:
  static bool Hook(const char *path, bool first, void *data) {
    auto *w = static_cast<SaveWait *>(data);
    TomoGUIState *st = w->st_;
    // Once per save: a save whose file was replaced while it waited (the
    // update then waits for the new file) goes on with the same wait.
    if (first && w->dialog_ == nullptr) {
      w->file_ = path;
      w->busy_before_ = Busy(st);
      w->quit_before_ = (st->flags & TomoGUIQuit) != 0;
      // Busy, and more: the moves a run takes by hand (arrow keys, drags)
      // would not be in what this save writes.
      st->flags |= TomoGUIBusy | TomoGUILockWait;
      TomoGUIsensitive(st);
      // Said as long as the wait lasts, wherever the pointer goes.
      const std::string text = "waiting for " + w->file_ + ": another program is updating it";
      TomoGUIstatusHeld(st, text.c_str());
      w->dialog_ = create_waitdialog(path);
      gtk_window_set_transient_for(GTK_WINDOW(w->dialog_), GTK_WINDOW(st->top));
      gtk_widget_show(w->dialog_);
    }
    TomoGUIevents(st);
    if (!w->quit_before_ && (st->flags & TomoGUIQuit)) w->given_up_ = true;
    return !w->given_up_;
  }

  static inline SaveWait *current_ = nullptr;
  TomoGUIState *st_;
  GtkWidget *dialog_ = nullptr;
  std::string file_;
  bool busy_before_ = false, quit_before_ = false, given_up_ = false;
};

// How a save ended: written (or nothing to write); failed, the failure
// pending; written but perhaps not on the disk (its flush failed), the
// failure pending; refused, nothing pending, because
// another program changed the series file since this window read it or last
// saved it; or given up while it waited for the file's lock, nothing
// pending.
enum class Saved { done, failed, unflushed, changed, given_up };

// Set while a save runs that the user allowed to go over another program's
// series file.
bool g_save_over = false;

// Writes the corrections. *status is then the status text: "saved" (naming
// the copy of the other program's file, when one was kept), empty when
// there was nothing to write; for a save given up or failed, why it was not
// saved (and what a failure left of the file). *kept, when asked for, names
// the copy this save kept ("" when none).
Saved SaveSeries(TomoGUIState *st, std::string *status, std::string *kept = nullptr) {
  *status = "";
  if (kept != nullptr) kept->clear();
  if (!(st->series->rotmodified || st->series->shiftmodified)) return Saved::done;
  Tomometa *meta = Meta(st);
  TomometaOverwrite(meta, g_save_over);
  uint32_t code = 0;
  bool given_up = false;
  {
    SaveWait wait(st);
    code = TomoGUIgeomSave(st->series);
    if ((given_up = wait.given_up())) *status = "gave up waiting for " + wait.file();
  }
  TomometaOverwrite(meta, 0);
  if (code == 0) {
    const std::string copy = TomometaKept(meta);
    *status = copy.empty() ? "saved" : "saved; what the other program wrote is kept in " + copy;
    if (kept != nullptr) *kept = copy;
    return Saved::done;
  }
  // The user's answers, not errors: a wait given up, a question to ask.
  if ((given_up || code == E_TOMOMETA_CHANGED) && ExceptionGet(1) == code) {
    ExceptionPop();
    return given_up ? Saved::given_up : Saved::changed;
  }
  // The series file was made the raw tilt file (a link to it) while the
  // window had it open: the status line says so beside the error.
  Pending(code);
  if (code == E_TOMOMETA_RAW) {
    *status = std::string(TomometaPath(meta)) + " is the raw tilt file " + TomometaRaw(meta);
    return Saved::failed;
  }
  // Why the series file was not written, and what the write left of it:
  // the corrections stay unsaved here, but where the new text is whole in
  // the file (only its flush failed), which is a change made.
  *status = TomometaFailure(meta);
  switch (TomometaLeft(meta)) {
    case TomometaLeftNew: return Saved::unflushed;
    case TomometaLeftPart: *status += "; it may be left part-written"; break;
    default: break;
  }
  return Saved::failed;
}

// The status after a save (for a question, see AskOverwrite): a failure
// stays shown while the pointer moves, with why where the save said it.
void SaveStatus(TomoGUIState *st, Saved saved, const std::string &status) {
  if (saved == Saved::done) {
    TomoGUIstatus(st, status.c_str());
  } else if (saved == Saved::unflushed) {
    const std::string text = "saved, but it may not be on the disk: " + status;
    TomoGUIstatusHeld(st, text.c_str());
  } else {
    TomoGUIstatusNotSavedFor(st, status.c_str());
  }
}

// The data key of the question dialog: the close dialog's save button when
// the question comes from there.
constexpr char kCloseSaveKey[] = "close-save";

// Asks whether to save over the series file another program changed; the
// answer's handler saves again from where the save came (close_save, the
// close dialog's save button, or the File menu's save when nullptr).
void AskOverwrite(TomoGUIState *st, GtkWidget *close_save) {
  GtkWidget *dialog = create_changeddialog(TomometaPath(Meta(st)));
  if (close_save != nullptr)
    g_object_set_data_full(G_OBJECT(dialog), kCloseSaveKey, g_object_ref(close_save), g_object_unref);
  gtk_widget_show(dialog);
  TomoGUIstatusNotSaved(st);
}

// The question's cancel: the other program's file stays, and the changes
// here stay unsaved (the close dialog, when it asked, stays up).
void CancelOverwrite(GtkWidget *dialog) {
  TomoGUIState *st = State();
  gtk_widget_destroy(dialog);
  if (!Loaded(st)) return;
  const std::string why = std::string(TomometaPath(Meta(st))) + " changed by another program";
  TomoGUIstatusNotSavedFor(st, why.c_str());
}

// A file name made absolute against the working directory (which opening
// a series from the file chooser changes).
std::string Absolute(const std::string &name) {
  if (g_path_is_absolute(name.c_str())) return name;
  gchar *cwd = g_get_current_dir();
  gchar *full = g_build_filename(cwd, name.c_str(), nullptr);
  std::string out = full;
  g_free(full);
  g_free(cwd);
  return out;
}

// The tilt file the open series was read from, as an absolute name: its
// series file once that exists, else the tilt file of its parameters.
std::string OpenedTiltFile(const TomoGUISeries *s) {
  const char *own = TomometaPath(static_cast<const Tomometa *>(s->tomoseries->meta));
  struct stat info {};
  const char *name = own != nullptr && ::stat(own, &info) == 0 ? own : s->seriesparam.tiltfile;
  return name != nullptr ? Absolute(name) : "";
}

// A series picked in the file chooser is opened as if the program had
// been started in its parameter file's directory: the relative names the
// file holds (tilt file, images, outbase) and the tilt file holds (images)
// are that directory's, and it stays the working directory while the
// series is open. A failed open leaves the working directory as it was.
uint32_t OpenChosen(TomoGUIState *st, const char *file) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return ExceptionPushMsg(E_CORE_OPEN, ", .: ", y7::io::SysReason(errno).c_str(), nullptr);
  gchar *dir = g_path_get_dirname(file);
  uint32_t code = 0;
  if (::chdir(dir) != 0) {
    code = ExceptionPushMsg(E_CORE_OPEN, ", ", dir, ": ", y7::io::SysReason(errno).c_str(), nullptr);
  } else {
    code = TomoGUIopen(file, nullptr, st->series);
    // The axis index stays from the series before: a new series that has
    // no such axis is closed again.
    if (code == 0 && (code = TomoGUIaxisCheck(st->series)) != 0) TomoGUIfinal(st->series);
    if (code != 0 && ::fchdir(here) != 0)
      ExceptionPushMsg(E_CORE_OPEN, ", .: ", y7::io::SysReason(errno).c_str(), nullptr);
  }
  ::close(here);
  g_free(dir);
  return code;
}

// The chooser gave no file that exists: nothing picked, or a typed name
// (which it hands on as it stands) of a file that does not exist; other
// failures to reach the file are the open's to report.
uint32_t NothingChosen(const char *file) {
  struct stat info {};
  if (file == nullptr) return ExceptionPushMsg(E_CORE_OPEN, ": no existing file chosen", nullptr);
  if (::stat(file, &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return ExceptionPushMsg(E_CORE_OPEN, ", ", file, ": no existing file chosen", nullptr);
  return 0;
}

// What the close dialog's request was for; a quit pending now counts too.
TomoGUICloseAfter AfterClose(TomoGUIState *st, GtkButton *button) {
  return (st->flags & TomoGUIQuit) ? TomoGUICloseQuit : TomoGUIcloseDialogAfter(GTK_WIDGET(button));
}

// Cancel of the close dialog of widget: its button, Escape, or its window
// closed. The series stays open and nothing of the request is done.
void CancelClose(GtkWidget *widget) {
  TomoGUIState *st = State();
  st->flags &= ~static_cast<uint32_t>(TomoGUIQuit);
  TomoGUIstatus(st, nullptr);
  gtk_widget_destroy(gtk_widget_get_toplevel(widget));
  // The close request committed the views' corrections: the display shows
  // them applied (also when the request came during a run that has ended).
  if (!Busy(st)) {
    TomoGUIupdateRef(st, 0);
    TomoGUIupdateImage(st, 0);
    TomoGUIreport(st);
    TomoGUIqueueDraw(st);
  }
}

void Destroy(GtkButton *button) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(button))); }

}  // namespace

extern "C" {

void on_errordialog_ok_clicked(GtkButton *button, gpointer) {
  Destroy(button);
  // A quit asked for while a save waits goes through the close request
  // once the save has ended.
  if ((State()->flags & TomoGUIQuit) && SaveWait::Waiting() == nullptr) TomoGUIquit();
}

void on_button_img_entry_down_clicked(GtkButton *, gpointer) { StepImage(false); }
void on_button_img_entry_up_clicked(GtkButton *, gpointer) { StepImage(true); }
void on_button_ref_entry_down_clicked(GtkButton *, gpointer) { StepRef(false); }
void on_button_ref_entry_up_clicked(GtkButton *, gpointer) { StepRef(true); }
void on_entry_img_activate(GtkEntry *entry, gpointer) { EntryActivate(entry, false); }
void on_entry_ref_activate(GtkEntry *entry, gpointer) { EntryActivate(entry, true); }

void on_togglebutton_img_toggled(GtkToggleButton *, gpointer) {
  ViewToggled(State()->img, "image_on_off", G_CALLBACK(on_image_on_off_activate));
}
void on_togglebutton_ref_toggled(GtkToggleButton *, gpointer) {
  ViewToggled(State()->ref, "reference_on_off", G_CALLBACK(on_reference_on_off_activate));
}

void on_togglebutton_translate_toggled(GtkToggleButton *b, gpointer) { ModeToggled(b, TomoGUIAlignTranslate); }
void on_togglebutton_rotate_toggled(GtkToggleButton *b, gpointer) { ModeToggled(b, TomoGUIAlignRotate); }
void on_togglebutton_match_toggled(GtkToggleButton *b, gpointer) { ModeToggled(b, TomoGUIAlignMatch); }

// The close dialog's buttons do nothing while its save waits.
void on_closedialog_cancel_clicked(GtkButton *button, gpointer) {
  if (SaveWait::Waiting() == nullptr) CancelClose(GTK_WIDGET(button));
}

gboolean TomoGUIcloseDialogDelete(GtkWidget *dialog, GdkEvent *, gpointer) {
  if (SaveWait::Waiting() == nullptr) CancelClose(dialog);
  return TRUE;
}

void on_filechooser_cancel_button_clicked(GtkButton *button, gpointer) {
  TomoGUIchooserLeft(State(), GTK_WIDGET(button));
  Destroy(button);
}

gboolean TomoGUIchooserDelete(GtkWidget *chooser, GdkEvent *, gpointer) {
  TomoGUIchooserLeft(State(), chooser);
  gtk_widget_destroy(chooser);
  return TRUE;
}

void on_button_align_clicked(GtkButton *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) {
    st->flags |= TomoGUIStop;
    return;
  }
  if (!st->ref->loaded) {
    ExceptionPushMsg(0x117, "reference has not been loaded", nullptr);
  } else if (!st->img->loaded) {
    ExceptionPushMsg(0x117, "image has not been loaded", nullptr);
  } else {
    Run(st, "aligning");
    Operation op = st->alignmode == TomoGUIAlignRotate  ? TomoGUIalignRotate
                   : st->alignmode == TomoGUIAlignMatch ? TomoGUImatch
                                                        : TomoGUIalignShift;
    Failed(st, Pending(op(st)));
    TomoGUIsensitive(st);
    SetAlignLabel(st, "align");
  }
  TomoGUIqueueDraw(st);
  TomoGUIreport(st);
  if (g_run != nullptr) Ran(st);
}

void on_align_current_activate(GtkMenuItem *, gpointer) { on_button_align_clicked(nullptr, nullptr); }
void on_button_reset_clicked(GtkButton *, gpointer) { ResetCurrent(); }
void on_reset_current_activate(GtkMenuItem *, gpointer) { ResetCurrent(); }

void on_view_overlay_activate(GtkMenuItem *, gpointer) { PairMode(TomoGUIViewOverlay, true); }
void on_view_correlation_activate(GtkMenuItem *, gpointer) { PairMode(TomoGUIViewCorrelation, false); }
void on_view_image_activate(GtkMenuItem *, gpointer) { OwnMode(TomoGUIViewImage); }
void on_view_transform_activate(GtkMenuItem *, gpointer) { OwnMode(TomoGUIViewTransform); }

gboolean on_about_activate(GtkWidget *, GdkEventButton *, gpointer) {
  gtk_widget_show(create_about());
  return FALSE;
}

void on_image_on_off_activate(GtkMenuItem *item, gpointer) { ViewItem(item, State()->img); }
void on_reference_on_off_activate(GtkMenuItem *item, gpointer) { ViewItem(item, State()->ref); }

void on_stretch_activate(GtkMenuItem *item, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  st->stretch = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  TomoGUIviewCommit(st->series, st->ref);
  TomoGUIviewCommit(st->series, st->img);
  for (TomoGUIView *v : {st->ref, st->img}) v->resampled = v->transformed = 0;
  TomoGUIupdateRef(st, 0);
  TomoGUIupdateImage(st, 0);
  TomoGUIsensitive(st);
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
}

void on_zoom_reset_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st) || st->zoom < 2) return;
  st->zoom = 1;
  Zoomed(st);
}

void on_zoom_out_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  ++st->zoom;
  Zoomed(st);
}

void on_zoom_in_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st) || st->zoom < 2) return;
  --st->zoom;
  Zoomed(st);
}

void on_refresh_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  TomoGUIupdateRef(st, 0);
  TomoGUIupdateImage(st, 0);
  TomoGUIreport(st);
  TomoGUIqueueDraw(st);
}

void on_save_movie_activate(GtkMenuItem *, gpointer) { LongOperation("save movie", TomoGUImovieSave); }
void on_show_movie_activate(GtkMenuItem *, gpointer) { LongOperation("show movie", TomoGUImovieShow); }

void on_align_all_activate(GtkMenuItem *, gpointer) {
  const uint32_t mode = State()->alignmode;
  LongOperation("aligning", mode == TomoGUIAlignRotate  ? TomoGUIalignRotateAll
                            : mode == TomoGUIAlignMatch ? TomoGUImatchAll
                                                        : TomoGUIalignShiftAll);
}

void on_clear_all_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  ClearView(st->ref, false);
  ClearView(st->img, false);
  if (Pending(TomoGUIgeomClear(st->series)) != 0) st->flags |= TomoGUIError;
  Changed(st);
  TomoGUIupdateRef(st, 0);
  TomoGUIupdateImage(st, 0);
  TomoGUIqueueDraw(st);
  TomoGUIreport(st);
}

// The close request sets the status while its dialog asks; a close done at
// once leaves the status of the closed series.
// A quit while a save waits gives the wait up; the save then asks to close.
void on_quit_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  st->flags |= TomoGUIQuit;
  if (SaveWait::Waiting() != nullptr) return;
  TomoGUIclose(st);
  if (Loaded(st)) TomoGUIstatus(st, "quitting");
}

void on_close_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  TomoGUIcloseFor(st, TomoGUICloseOnly);
}

gboolean on_top_delete_event(GtkWidget *, GdkEvent *, gpointer) {
  TomoGUIState *st = State();
  st->flags |= TomoGUIQuit;
  if (SaveWait::Waiting() == nullptr) TomoGUIclose(st);
  return TRUE;
}

void on_closedialog_close_clicked(GtkButton *button, gpointer) {
  TomoGUIState *st = State();
  if (SaveWait::Waiting() != nullptr) return;
  const TomoGUICloseAfter after = AfterClose(st, button);
  if (Loaded(st)) TomoGUIfinal(st->series);
  TomoGUIreset(st);
  TomoGUIreport(st);
  Destroy(button);
  TomoGUIafterClose(st, after, nullptr);
}

void on_closedialog_save_clicked(GtkButton *button, gpointer) {
  TomoGUIState *st = State();
  if (SaveWait::Waiting() != nullptr) return;
  if (st->flags & TomoGUIError) {
    st->flags &= ~static_cast<uint32_t>(TomoGUIQuit);
    ExceptionPushMsg(0x117, "not saved due to previous errors", nullptr);
    if (Loaded(st)) TomoGUIfinal(st->series);
    TomoGUIreset(st);
    TomoGUIstatusNotSaved(st);
    TomoGUIreport(st);
    return;
  }
  const TomoGUICloseAfter after = AfterClose(st, button);
  std::string status, kept, file;
  if (Loaded(st)) {
    TomoGUIviewCommit(st->series, st->ref);
    TomoGUIviewCommit(st->series, st->img);
    if (const Saved saved = SaveSeries(st, &status, &kept); saved != Saved::done) {
      // The corrections are still only in memory: keep the series and the
      // dialog, which keeps its request for a later save or close; no quit
      // pending meanwhile, so that the error dialog's OK does not end the
      // program.
      st->flags &= ~static_cast<uint32_t>(TomoGUIQuit);
      if (saved == Saved::changed) {
        AskOverwrite(st, GTK_WIDGET(button));
        return;
      }
      SaveStatus(st, saved, status);
      TomoGUIreport(st);
      return;
    }
    if (!kept.empty()) file = TomometaPath(Meta(st));
    TomoGUIfinal(st->series);
  }
  TomoGUIreset(st);
  TomoGUIreport(st);
  Destroy(button);
  TomoGUIstatus(st, status.c_str());
  // The copy of the other program's file is named where the user looks
  // next: in the status line, also while the file chooser of an open asks,
  // and on standard error when the window goes, at this quit or a later one
  // (with full names, for a shell in any directory).
  if (!kept.empty()) {
    const std::string line = std::string(Main != nullptr ? Main : "seriesreg") + ": " + Absolute(file) +
                             " saved; what the other program wrote is kept in " + Absolute(kept) + "\n";
    TomoGUIendNote(line.c_str());
  }
  TomoGUIafterClose(st, after, kept.empty() ? nullptr : status.c_str());
  TomoGUIreport(st);
}

void on_save_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) {
    // During a run, not during a save's wait: the save follows once it has
    // ended, and the status line says so meanwhile.
    if (g_run != nullptr && !(st->flags & TomoGUILockWait) && Loaded(st)) {
      st->flags |= TomoGUISaveAfterRun;
      const std::string text = std::string(g_run) + "; saving once that has ended";
      TomoGUIstatus(st, text.c_str());
    }
    return;
  }
  if (st->flags & TomoGUIError) {
    ExceptionPushMsg(0x117, "not saved due to previous errors", nullptr);
    TomoGUIstatusNotSaved(st);
  } else if (Loaded(st)) {
    TomoGUIcommitViews(st);
    std::string status;
    const Saved saved = SaveSeries(st, &status);
    if (saved == Saved::changed)
      AskOverwrite(st, nullptr);
    else
      SaveStatus(st, saved, status);
    TomoGUIsensitive(st);
    // A quit that gave the wait up: the close request asks what to do with
    // the changes, which are still unsaved.
    if (saved == Saved::given_up && (st->flags & TomoGUIQuit)) {
      TomoGUIclose(st);
      if (Loaded(st)) SaveStatus(st, saved, status);
    }
  }
  TomoGUIreport(st);
}

gboolean TomoGUIsaveCanActivate(GtkWidget *, guint, gpointer) {
  const TomoGUIState *st = State();
  // TRUE takes the key; FALSE leaves it to the item's sensitivity.
  return st != nullptr && g_run != nullptr && Busy(st) && !(st->flags & TomoGUILockWait) && Loaded(st);
}

void on_changeddialog_overwrite_clicked(GtkButton *button, gpointer) {
  if (SaveWait::Waiting() != nullptr) return;
  GtkWidget *dialog = gtk_widget_get_toplevel(GTK_WIDGET(button));
  auto *close_save = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(dialog), kCloseSaveKey));
  // The close dialog's button, while its dialog is still there.
  if (close_save != nullptr && !GTK_WIDGET_TOPLEVEL(gtk_widget_get_toplevel(close_save))) close_save = nullptr;
  if (close_save != nullptr) g_object_ref(close_save);
  gtk_widget_destroy(dialog);
  g_save_over = true;
  if (close_save != nullptr)
    on_closedialog_save_clicked(GTK_BUTTON(close_save), nullptr);
  else
    on_save_activate(nullptr, nullptr);
  g_save_over = false;
  if (close_save != nullptr) g_object_unref(close_save);
}

void on_changeddialog_cancel_clicked(GtkButton *button, gpointer) {
  if (SaveWait::Waiting() == nullptr) CancelOverwrite(gtk_widget_get_toplevel(GTK_WIDGET(button)));
}

gboolean TomoGUIchangedDialogDelete(GtkWidget *dialog, GdkEvent *, gpointer) {
  if (SaveWait::Waiting() == nullptr) CancelOverwrite(dialog);
  return TRUE;
}

void on_waitdialog_giveup_clicked(GtkButton *, gpointer) {
  if (SaveWait *wait = SaveWait::Waiting()) wait->GiveUp();
}

gboolean TomoGUIwaitDialogDelete(GtkWidget *, GdkEvent *, gpointer) {
  if (SaveWait *wait = SaveWait::Waiting()) wait->GiveUp();
  return TRUE;
}

void on_revert_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  ClearView(st->ref, false);
  ClearView(st->img, false);
  if (Loaded(st) && Pending(TomoGUIgeomLoadAll(st->series)) != 0)
    st->flags |= TomoGUIError;
  else
    TomoGUIreset(st);
  TomoGUIstatus(st, nullptr);
  TomoGUIreport(st);
}

void on_open_activate(GtkMenuItem *, gpointer) {
  TomoGUIState *st = State();
  if (Busy(st)) return;
  TomoGUIcloseFor(st, TomoGUICloseOpen);
}

void on_filechooser_open_button_clicked(GtkButton *button, gpointer) {
  TomoGUIState *st = State();
  GtkWidget *chooser = lookup_widget(GTK_WIDGET(button), "filechooser");
  // A series still open (its close dialog was left up) or a running
  // operation keeps its series: the chooser only closes.
  if (Loaded(st) || Busy(st)) {
    gtk_widget_destroy(chooser);
    return;
  }
  gchar *file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  uint32_t code = NothingChosen(file);
  if (code == 0) code = OpenChosen(st, file);
  if (TomoGUIreset(st) == 0 && code == 0) {
    TomoGUIfitWindow(st);
    std::string text = "file " + OpenedTiltFile(st->series) + " opened";
    TomoGUIstatus(st, text.c_str());
    TomoGUIopenNotesShow();
  } else {
    TomoGUIreport(st);
    TomoGUIchooserLeft(st, chooser);
  }
  g_free(file);
  gtk_widget_destroy(chooser);
}

}  // extern "C"
