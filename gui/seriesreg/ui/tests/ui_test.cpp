// The seriesreg window in process under a virtual X server: handlers driven
// by emitting signals, checked through the GUI state, the status text and
// the dialogs among the toplevel windows.
#include <GL/gl.h>
#include <dlfcn.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "seriesreg_gl.h"
#include "seriesreg_ui.h"
#include "y7/guigtk.h"
#include "y7/imageio.h"
#include "y7/mat.h"

// The disk under a file, as a test makes it fail: the next copy into
// (copy_file_range) or flush (fsync) of a file whose name ends in file fails
// with the error set for it, once. Defined in this program, the two calls
// below stand in for the C library's for every library it runs; with no
// error set they only pass the call on.
namespace {

struct DiskFault {
  std::string file;
  int copy = 0, flush = 0;
};
DiskFault g_disk_fault;

// Whether the call on fd fails now with *err (then taken, and errno set).
bool Faulted(int fd, int *err) {
  if (*err == 0 || g_disk_fault.file.empty()) return false;
  char link[64], name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name);
  if (n <= 0 || !std::string_view(name, static_cast<size_t>(n)).ends_with(g_disk_fault.file)) return false;
  errno = std::exchange(*err, 0);
  return true;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return Faulted(fd, &g_disk_fault.flush) ? -1 : next(fd);
}

extern "C" ssize_t copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t n, unsigned flags) {
  using Copy = ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned);
  static const auto next = reinterpret_cast<Copy>(dlsym(RTLD_NEXT, "copy_file_range"));
  return Faulted(out, &g_disk_fault.copy) ? -1 : next(in, in_at, out, out_at, n, flags);
}

namespace y7::seriesreg::test {
namespace {

void Pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The shown toplevel windows titled title.
std::vector<GtkWidget *> Windows(const std::string &title) {
  std::vector<GtkWidget *> out;
  GList *all = gtk_window_list_toplevels();
  for (GList *e = all; e != nullptr; e = e->next) {
    GtkWindow *w = GTK_WINDOW(e->data);
    const char *t = gtk_window_get_title(w);
    if (GTK_WIDGET_VISIBLE(GTK_WIDGET(w)) && t != nullptr && title == t) out.push_back(GTK_WIDGET(w));
  }
  g_list_free(all);
  return out;
}

// The texts of the labels in an error dialog, top to bottom.
std::vector<std::string> Lines(GtkWidget *dialog) {
  std::vector<std::string> out;
  GList *children = gtk_container_get_children(GTK_CONTAINER(lookup_widget(dialog, "errordialog_text_vbox")));
  for (GList *e = children; e != nullptr; e = e->next) out.emplace_back(gtk_label_get_text(GTK_LABEL(e->data)));
  g_list_free(children);
  return out;
}

// Events as the window system hands them to the toolkit, which holds them
// back from a window that a modal dialog shuts off: the window's close
// button pressed, and a key with modifiers pressed in the window.
void Dispatch(GdkEvent *event, GtkWidget *window) {
  event->any.window = GDK_WINDOW(g_object_ref(window->window));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void WindowClosed(GtkWidget *window) { Dispatch(gdk_event_new(GDK_DELETE), window); }

void KeyIn(GtkWidget *window, guint keyval, guint state) {
  GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  // Accelerators are looked up by the key's code.
  GdkKeymapKey *keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(nullptr, keyval, &keys, &n) && n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  Dispatch(event, window);
}

// The ways to cancel a dialog: its cancel button (named button), Escape,
// and its window closed.
struct Cancel {
  const char *what;
  std::function<void(GtkWidget *)> cancel;
};

std::vector<Cancel> Cancels(const std::string &button) {
  return {
      {"cancel button", [button](GtkWidget *d) { gtk_button_clicked(GTK_BUTTON(lookup_widget(d, button.c_str()))); }},
      {"Escape", [](GtkWidget *d) { g_signal_emit_by_name(d, "close"); }},
      {"window closed", WindowClosed},
  };
}

// Steps run from the main loop one after the other, a step every 150 ms,
// while the program waits inside a handler (they run from its event runs).
class Steps {
 public:
  explicit Steps(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {
    source_ = g_timeout_add(150, Next, this);
  }
  ~Steps() {
    if (source_ != 0) g_source_remove(source_);
  }
  Steps(const Steps &) = delete;
  Steps &operator=(const Steps &) = delete;
  bool done() const { return next_ == steps_.size(); }

 private:
  static gboolean Next(gpointer data) {
    auto *s = static_cast<Steps *>(data);
    if (s->done()) {
      s->source_ = 0;
      return FALSE;
    }
    s->steps_[s->next_++]();
    return TRUE;
  }
  std::vector<std::function<void()>> steps_;
  size_t next_ = 0;
  guint source_ = 0;
};

// Frees a lock the test holds once seconds have passed, unless the test
// went on before: a save that no longer runs the window's events while it
// waits then still ends, and the test fails instead of hanging. One that
// still has not ended as long again after (a save waiting inside another
// for the lock that one holds) ends the test binary with a message.
class Watchdog {
 public:
  Watchdog(y7::test::FileLock &lock, double seconds)
      : thread_([this, &lock, seconds] {
          std::unique_lock<std::mutex> hold(mutex_);
          const auto span = std::chrono::duration<double>(seconds);
          if (cv_.wait_for(hold, span, [this] { return over_; })) return;
          lock.Release();
          if (cv_.wait_for(hold, span, [this] { return over_; })) return;
          std::fprintf(stderr, "the save still waits for the lock after it was freed: a save inside another?\n");
          std::abort();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool over_ = false;
  std::thread thread_;
};

// An image at a tilt angle, moved by (dx, dy).
Placement Tilt(double tilt, double dx = 0, double dy = 0) {
  Placement p;
  p.dx = dx;
  p.dy = dy;
  p.tilt = tilt;
  return p;
}

class SeriesregWindow : public SeriesregTest {
 protected:
  void SetUp() override {
    SeriesregTest::SetUp();
    GuigtkModule.init(nullptr);
    ASSERT_EQ(GuigtkInit(), 0) << ::testing::PrintToString(y7::test::TakeErrors());
  }

  void TearDown() override {
    // The program's own windows: each is registered on itself.
    GList *all = gtk_window_list_toplevels();
    for (GList *e = all; e != nullptr; e = e->next) g_object_ref(e->data);
    for (GList *e = all; e != nullptr; e = e->next)
      for (const char *name : {"top", "about", "errordialog", "closedialog", "changeddialog", "waitdialog", "filechooser"})
        if (g_object_get_data(G_OBJECT(e->data), name) == e->data) gtk_widget_destroy(GTK_WIDGET(e->data));
    for (GList *e = all; e != nullptr; e = e->next) g_object_unref(e->data);
    g_list_free(all);
    Pump();
    SeriesregTest::TearDown();
  }

  // Five images at tilts -2..2 (numbers 1..5; the reference is image 3,
  // index 2), the window made and reset; prepare, where given, runs before
  // the series is opened.
  void Start(const std::string &tlt = "", const std::function<void()> &prepare = nullptr) {
    Write({Tilt(-2), Tilt(-1, 1), Tilt(0), Tilt(1, 2, 1), Tilt(2)}, 64);
    if (!tlt.empty()) y7::test::WriteFile(dir_ / "s.tlt", tlt);
    if (prepare) prepare();
    Open();
    ASSERT_EQ(TomoGUIsetup(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    Pump();
  }

  // A start with -tlt: the series made anew from the tilt file s.tlt under
  // the parameter file param (a copy of p.param), the window made. With
  // write the series file is written as the program does once its start-up
  // has passed; else the series' first save or close writes it. Without a
  // tilt file, the series of the parameter file is opened as the program
  // opens it without -tlt.
  void StartNew(const std::string &param, bool write, const char *tilt = "s.tlt") {
    if (param != "p.param") std::filesystem::copy_file(dir_ / "p.param", dir_ / param);
    ASSERT_EQ(TomoGUIopen(path(param).c_str(), tilt, &series_), 0u)
        << ::testing::PrintToString(y7::test::TakeErrors());
    st_.series = &series_;
    st_.ref = &series_.refview;
    st_.img = &series_.imgview;
    st_.zoom = 1;
    ASSERT_EQ(TomoGUIsetup(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    if (write) {
      ASSERT_EQ(TomoGUIwriteNew(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    }
    Pump();
  }

  // Picks file in the shown file chooser and presses its open button.
  void Choose(const char *file) {
    GtkWidget *chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path(file).c_str());
    // The chooser sets its selection from the main loop.
    for (int k = 0; k < 200; ++k) {
      gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      g_free(name);
      if (name != nullptr) break;
      g_usleep(10000);
      Pump();
    }
    gtk_button_clicked(GTK_BUTTON(lookup_widget(chooser, "filechooser_open_button")));
    Pump();
  }

  // The shown file chooser, nullptr when none is shown.
  static GtkWidget *Chooser() {
    GtkWidget *chooser = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *e = all; e != nullptr; e = e->next)
      if (GTK_IS_FILE_CHOOSER(e->data) && GTK_WIDGET_VISIBLE(GTK_WIDGET(e->data))) chooser = GTK_WIDGET(e->data);
    g_list_free(all);
    return chooser;
  }

  // Runs the main loop, doing action from it: true when the action (or what
  // it set going) ended the loop before the loop fell idle after it.
  static bool LoopEnds(const std::function<void()> &action) {
    struct Run {
      const std::function<void()> &action;
      bool idle = false;
      guint sentinel = 0;
    } run{action};
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto *r = static_cast<Run *>(p);
          r->action();
          // Added only now, so that the action's own event runs miss it.
          r->sentinel = g_idle_add_full(
              G_PRIORITY_LOW,
              [](gpointer q) -> gboolean {
                static_cast<Run *>(q)->idle = true;
                gtk_main_quit();
                return FALSE;
              },
              r, nullptr);
          return FALSE;
        },
        &run);
    gtk_main();
    if (!run.idle && run.sentinel != 0) g_source_remove(run.sentinel);
    Pump();
    return !run.idle;
  }

  // Presses a button of the one shown close dialog.
  void Press(const char *button) {
    const auto close = Windows("Close");
    ASSERT_EQ(close.size(), 1u) << button;
    gtk_button_clicked(GTK_BUTTON(lookup_widget(close[0], button)));
    Pump();
  }

  // Presses OK on every shown error dialog.
  void Dismiss() {
    for (GtkWidget *d : Windows("Error")) gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "errordialog_ok")));
    Pump();
  }

  // The picture a view's texture holds, one grey byte per window pixel.
  std::vector<uint8_t> Texture(const TomoGUIView *v) {
    std::vector<uint8_t> out(v->windesc->size[0] * v->windesc->size[1]);
    if (GuigtkAreaBegin(st_.area) != 0) return {};
    glBindTexture(GL_TEXTURE_2D, v->texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, out.data());
    GuigtkAreaEnd(st_.area);
    return out;
  }

  // Arrow-key moves of the image in the display area.
  void Keys(guint keyval, int times) {
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = keyval;
    for (int k = 0; k < times; ++k) TomoGUIareaKey(nullptr, &key, &st_);
    Pump();
  }

  GtkWidget *W(const char *name) { return lookup_widget(st_.top, name); }
  bool Active(const char *name) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W(name))); }
  std::string Text(const char *entry) { return gtk_entry_get_text(GTK_ENTRY(W(entry))); }
  std::string Status() { return gtk_label_get_text(GTK_LABEL(GTK_STATUSBAR(st_.statusbar)->label)); }
  void Type(const char *entry, const char *text) {
    gtk_entry_set_text(GTK_ENTRY(W(entry)), text);
    g_signal_emit_by_name(W(entry), "activate");
    Pump();
  }
  void Item(const char *name) {
    gtk_menu_item_activate(GTK_MENU_ITEM(W(name)));
    Pump();
  }
  // A committed shift on the image view: the series has unsaved changes
  // once the view is committed.
  void Change() {
    const double d[2] = {1.5, -0.5};
    ASSERT_TRUE(TomoGUIviewShift(st_.img, d));
    TomoGUIviewFold(st_.img);
    ASSERT_TRUE(st_.img->shiftset);
  }
  // Saving the geometry fails: the series file "p.tlt" is a directory
  // that the new file cannot be renamed over.
  void BreakSave() {
    std::filesystem::remove(dir_ / "p.tlt");
    std::filesystem::create_directory(dir_ / "p.tlt");
    y7::test::WriteFile(dir_ / "p.tlt" / "keep", "x");
  }
  void MendSave() { std::filesystem::remove_all(dir_ / "p.tlt"); }
  // Nothing was saved: the tilt file is as written, no series file made.
  void NothingSaved(const std::string &tilt) {
    EXPECT_EQ(y7::test::ReadFile(dir_ / "s.tlt"), tilt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt"));
  }
};

TEST_F(SeriesregWindow, StartShowsReferenceAndNeighbourWithBothTogglesOn) {
  Start();
  EXPECT_EQ(series_.refview.index, 2u);
  EXPECT_EQ(series_.imgview.index, 1u);  // the nearest image below the reference
  EXPECT_EQ(Text("entry_ref"), "3");
  EXPECT_EQ(Text("entry_img"), "2");
  for (const char *name : {"togglebutton_ref", "togglebutton_img"}) EXPECT_TRUE(Active(name)) << name;
  for (const char *name : {"reference_on_off", "image_on_off"})
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(W(name)))) << name;
  EXPECT_TRUE(st_.ref->visible);
  EXPECT_TRUE(st_.img->visible);
  EXPECT_TRUE(Active("togglebutton_translate"));
  EXPECT_EQ(Status(), "");
  EXPECT_TRUE(Windows("Error").empty());

  // The toggle button hides the view and its check item follows.
  gtk_button_clicked(GTK_BUTTON(W("togglebutton_img")));
  Pump();
  EXPECT_FALSE(st_.img->visible);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(W("image_on_off"))));
  // and the check item shows it again, the button following.
  Item("image_on_off");
  EXPECT_TRUE(st_.img->visible);
  EXPECT_TRUE(Active("togglebutton_img"));
}

TEST_F(SeriesregWindow, ModeButtonsKeepAtMostOneActive) {
  Start();
  struct Case {
    const char *click;
    uint32_t mode;
    const char *active;  // nullptr: none
  } cases[] = {
      {"togglebutton_rotate", TomoGUIAlignRotate, "togglebutton_rotate"},
      {"togglebutton_rotate", TomoGUIAlignRotate, nullptr},  // the active one again
      {"togglebutton_match", TomoGUIAlignMatch, "togglebutton_match"},
      {"togglebutton_translate", TomoGUIAlignTranslate, "togglebutton_translate"},
  };
  for (const Case &c : cases) {
    gtk_button_clicked(GTK_BUTTON(W(c.click)));
    Pump();
    EXPECT_EQ(st_.alignmode, c.mode) << c.click;
    for (const char *b : {"togglebutton_translate", "togglebutton_rotate", "togglebutton_match"})
      EXPECT_EQ(Active(b), c.active != nullptr && std::string(b) == c.active) << c.click << " then " << b;
  }
}

TEST_F(SeriesregWindow, EntryLoadsTheImageOfTheTypedNumber) {
  Start();
  Type("entry_img", " 5 ");
  EXPECT_EQ(series_.imgview.index, 4u);
  EXPECT_EQ(Text("entry_img"), "5");
  EXPECT_EQ(Status(), "image 5 loaded");

  Type("entry_img", "4a");
  EXPECT_EQ(Text("entry_img"), " ");
  EXPECT_EQ(series_.imgview.index, 4u);

  Type("entry_img", "   ");
  EXPECT_EQ(series_.imgview.index, 4u);

  Type("entry_ref", "1");
  EXPECT_EQ(series_.refview.index, 0u);
  EXPECT_TRUE(Windows("Error").empty());
}

TEST_F(SeriesregWindow, EntryIgnoresTheNumberOfAnotherAxis) {
  Start(
      "TILT SERIES t\nAXIS TILT AZIMUTH 0\n"
      "IMAGE 1 FILE stack.img[0] TILT ANGLE -1 ORIGIN [48 48]\n"
      "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [48 48]\n"
      "IMAGE 3 FILE stack.img[2] TILT ANGLE 1 ORIGIN [48 48]\n"
      "AXIS TILT AZIMUTH 90\n"
      "IMAGE 12 FILE stack.img[3] TILT ANGLE 0 ORIGIN [48 48]\n"
      "IMAGE 13 FILE stack.img[4] TILT ANGLE 1 ORIGIN [48 48]\n"
      "END\n");
  const uint64_t before = series_.imgview.index;
  Type("entry_img", "12");
  EXPECT_EQ(series_.imgview.index, before);
  EXPECT_EQ(Text("entry_img"), "12");  // the typed text stays
  Type("entry_img", "3");
  EXPECT_EQ(series_.imgview.index, 2u);
}

TEST_F(SeriesregWindow, ReportShowsOneDialogWithALinePerMessage) {
  Start();
  const uint32_t flags = st_.flags;
  EXPECT_EQ(TomoGUIreport(&st_), 0u);
  Pump();
  EXPECT_TRUE(Windows("Error").empty());
  EXPECT_EQ(st_.flags, flags);

  ExceptionPushMsg(0x117, "first", nullptr);
  ExceptionPushMsg(0x117, "second", nullptr);
  ExceptionPushMsg(0x116, nullptr);
  EXPECT_EQ(TomoGUIreport(&st_), 0x117u);
  Pump();
  const auto dialogs = Windows("Error");
  ASSERT_EQ(dialogs.size(), 1u);
  const auto lines = Lines(dialogs[0]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("second"), std::string::npos) << lines[1];
  EXPECT_TRUE(st_.flags & TomoGUIStop);
  EXPECT_EQ(ExceptionGet(0), 0u);  // each message is shown once

  gtk_button_clicked(GTK_BUTTON(lookup_widget(dialogs[0], "errordialog_ok")));
  Pump();
  EXPECT_TRUE(Windows("Error").empty());
}

TEST_F(SeriesregWindow, AlignWithoutImageReportsIt) {
  Start();
  TomoGUIviewUnload(&st_, st_.img);
  gtk_button_clicked(GTK_BUTTON(W("button_align")));
  Pump();
  const auto dialogs = Windows("Error");
  ASSERT_EQ(dialogs.size(), 1u);
  const auto lines = Lines(dialogs[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("image has not been loaded"), std::string::npos) << lines[0];
}

TEST_F(SeriesregWindow, CloseWithoutChangesClosesAndBlanksTheEntries) {
  Start();
  Item("close");
  EXPECT_FALSE(series_.loaded);
  EXPECT_TRUE(Windows("Close").empty());
  EXPECT_EQ(Text("entry_ref"), " ");
  EXPECT_EQ(Text("entry_img"), " ");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(st_.top)), std::string("Tiltworks - ") + [] {
    char v[256];
    return std::string(CoreCopyVersion(254, v));
  }());
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("button_align")));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("entry_img")));
}

TEST_F(SeriesregWindow, CloseDialogSaveFailureKeepsTheSeriesOpen) {
  Start();
  Change();
  BreakSave();
  st_.flags |= TomoGUIQuit;
  TomoGUIclose(&st_);
  Pump();
  auto close = Windows("Close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(Status(), "closing");
  EXPECT_TRUE(series_.loaded);

  // Every press tries the write again and fails again the same way.
  for (int k = 1; k <= 2; ++k) {
    gtk_button_clicked(GTK_BUTTON(lookup_widget(close[0], "closedialog_save")));
    Pump();
    EXPECT_TRUE(series_.loaded) << k;
    EXPECT_TRUE(series_.shiftmodified) << k;
    EXPECT_FALSE(st_.flags & TomoGUIQuit) << k;
    EXPECT_EQ(Status(), "NOT saved: p.tlt: is a directory") << k;
    EXPECT_EQ(Windows("Close").size(), 1u) << k;
    EXPECT_EQ(Windows("Error").size(), static_cast<size_t>(k)) << k;
  }

  // The error dialogs' OK does not end the program.
  EXPECT_FALSE(LoopEnds([&] { Dismiss(); }));

  // Saving works again once the file can be replaced; the dialog goes and
  // the quit that it was opened for is carried out.
  MendSave();
  EXPECT_TRUE(LoopEnds([&] { Press("closedialog_save"); }));
  EXPECT_FALSE(series_.loaded);
  EXPECT_EQ(Status(), "saved");
  EXPECT_TRUE(Windows("Close").empty());
  EXPECT_NE(y7::test::ReadFile(dir_ / "p.tlt").find("IMAGE"), std::string::npos);
}

// The cancel button, Escape and the window's close button all cancel the
// close dialog: the series stays, the quit is no longer pending (an error
// dialog's OK later does not end the program, nor does a run stop at once).
TEST_F(SeriesregWindow, CloseDialogCancelKeepsTheSeriesAndClearsTheQuit) {
  Start();
  Change();
  const auto cases = Cancels("closedialog_cancel");
  for (const Cancel &c : cases) {
    st_.flags |= TomoGUIQuit;
    TomoGUIclose(&st_);
    Pump();
    auto close = Windows("Close");
    ASSERT_EQ(close.size(), 1u) << c.what;
    c.cancel(close[0]);
    Pump();
    EXPECT_TRUE(series_.loaded) << c.what;
    EXPECT_FALSE(st_.flags & TomoGUIQuit) << c.what;
    EXPECT_TRUE(Windows("Close").empty()) << c.what;
    EXPECT_EQ(Status(), "") << c.what;
    ExceptionPushMsg(0x117, "later", nullptr);
    TomoGUIreport(&st_);
    EXPECT_FALSE(LoopEnds([&] { Dismiss(); })) << c.what;
  }
  // The file chooser as well: its cancel, Escape or its window closed leave
  // no "opening".
  Item("revert");
  Item("close");
  ASSERT_FALSE(series_.loaded);
  for (const Cancel &c : cases) {
    Item("open");
    GtkWidget *chooser = Chooser();
    ASSERT_NE(chooser, nullptr) << c.what;
    ASSERT_EQ(Status(), "opening") << c.what;
    if (std::string(c.what) == "cancel button")
      gtk_button_clicked(GTK_BUTTON(lookup_widget(chooser, "filechooser_cancel_button")));
    else
      c.cancel(chooser);
    Pump();
    EXPECT_EQ(Chooser(), nullptr) << c.what;
    EXPECT_EQ(Status(), "") << c.what;
  }
}

TEST_F(SeriesregWindow, SaveSaysSavedOnlyAfterSuccess) {
  Start();
  Change();
  // A second correction, a turn of the reference.
  ASSERT_TRUE(TomoGUIviewRotate(st_.ref, 0.03));
  BreakSave();
  for (int k = 1; k <= 2; ++k) {
    Item("save");
    EXPECT_EQ(Status(), "NOT saved: p.tlt: is a directory") << k;
    // The pointer's position in the area, and leaving it, keep the failure
    // in view.
    const double at[2] = {3, 4};
    TomoGUIviewCoord(&st_, at);
    TomoGUIareaLeave(st_.area->widget, nullptr, &st_);
    EXPECT_EQ(Status(), "NOT saved: p.tlt: is a directory") << k;
    EXPECT_EQ(Windows("Error").size(), static_cast<size_t>(k)) << k;
    EXPECT_TRUE(series_.shiftmodified && series_.rotmodified) << k;
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(W("save"))) << k;
  }
  // A quit now asks first: the corrections are still unsaved.
  st_.flags |= TomoGUIQuit;
  TomoGUIclose(&st_);
  Pump();
  ASSERT_EQ(Windows("Close").size(), 1u);
  EXPECT_TRUE(series_.loaded);
  st_.flags &= ~static_cast<uint32_t>(TomoGUIQuit);

  MendSave();
  Item("save");
  EXPECT_EQ(Status(), "saved");
  const double at[2] = {3, 4};
  TomoGUIviewCoord(&st_, at);
  EXPECT_EQ(Status().rfind("image 2 x=", 0), 0u) << Status();
  EXPECT_FALSE(series_.shiftmodified || series_.rotmodified);
  // image 2 shifted by about (1.5, -0.5) from [48 48], image 3 (the
  // reference) turned by 0.03
  TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[1].origin[0], 49.5, 0.1);
  EXPECT_NEAR(saved->geom[1].origin[1], 47.5, 0.1);
  EXPECT_NEAR(saved->geom[2].rotation, 0.03 * 180 / M_PI, 1e-3);
}

// A save that fails says why in the status line, beside the error dialog,
// and what it left of the series file, which is rewritten in place here (it
// has a second name) and is longer than a page (notes another program put
// in it): its former text is kept under a numbered name before the write
// begins, and standard error names that copy. A full or failing disk at the
// write puts the former text back and the copy goes, which standard error
// says too, at every try. A flush that fails once the new text is whole
// leaves that text in the file, the copy named: the change is made, as the
// status line says; the next save goes on from there as from a save of its
// own, without asking whether another program changed the file.
TEST_F(SeriesregWindow, AFailedSaveSaysWhyAndWhatItLeft) {
  std::string notes;
  for (int k = 1; k <= 150; ++k) notes += "(* checked by hand, note " + std::to_string(k) + " *)\n";
  Start("", [&] {
    y7::test::WriteFile(dir_ / "p.tlt", notes + y7::test::ReadFile(dir_ / "s.tlt"));
    std::filesystem::create_hard_link(dir_ / "p.tlt", dir_ / "twin.tlt");
  });
  const std::string before = y7::test::ReadFile(dir_ / "p.tlt");
  ASSERT_GT(before.size(), 4096u);
  const std::string program = Main != nullptr ? Main : program_invocation_short_name;
  const std::string kept = program + ": p.tlt is rewritten in place; until that is done, its former contents are "
                                     "kept in p.tlt.~1~\n";
  Change();
  const struct Case {
    const char *what;
    int err;
    const char *reason;
  } cases[] = {{"a full disk", ENOSPC, "no space left on device"}, {"a failing disk", EIO, "input/output error"}};
  for (const Case &c : cases)
    for (int k = 1; k <= 2; ++k) {
      SCOPED_TRACE(std::string(c.what) + ", try " + std::to_string(k));
      g_disk_fault = {"/p.tlt", c.err, 0};
      testing::internal::CaptureStderr();
      Item("save");
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                kept + program + ": p.tlt is left as it was, and p.tlt.~1~ is removed\n");
      const auto errors = Windows("Error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(Lines(errors[0]), std::vector<std::string>{std::string("write failure, p.tlt: ") + c.reason});
      Dismiss();
      EXPECT_EQ(Status(), std::string("NOT saved: p.tlt: ") + c.reason);
      EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), before);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~1~"));
      EXPECT_TRUE(series_.shiftmodified);
    }

  g_disk_fault = {"/p.tlt", 0, EIO};
  testing::internal::CaptureStderr();
  Item("save");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kept);
  const auto errors = Windows("Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Lines(errors[0]), std::vector<std::string>{"write failure, p.tlt: input/output error; its new contents "
                                                       "are in place but may not be on the disk; the change is "
                                                       "made and is not to be repeated; its former contents are "
                                                       "kept in p.tlt.~1~"});
  Dismiss();
  EXPECT_EQ(Status(), "saved, but it may not be on the disk: p.tlt: input/output error");
  const double at[2] = {3, 4};
  TomoGUIviewCoord(&st_, at);
  EXPECT_EQ(Status(), "saved, but it may not be on the disk: p.tlt: input/output error");
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), before);
  TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[1].origin[0], 49.5, 0.1);
  EXPECT_FALSE(series_.shiftmodified);
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("save")));

  Change();
  Item("save");
  EXPECT_TRUE(Windows("Save").empty()) << "the window's own write taken for another program's";
  EXPECT_TRUE(Windows("Error").empty());
  EXPECT_EQ(Status(), "saved");
  EXPECT_FALSE(series_.shiftmodified);
  saved.reset(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[1].origin[0], 51, 0.1);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "twin.tlt"), y7::test::ReadFile(dir_ / "p.tlt"));
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), before);
}

// Ctrl+S pressed while align current or align all runs (the save item is
// insensitive then) is taken: the status line says the save follows, and it
// is made once the run has ended, with what the run found.
TEST_F(SeriesregWindow, TheSaveKeyDuringARunSavesOnceItHasEnded) {
  Start();
  // Image 2 (index 1) lies a pixel off the reference, image 4 (index 3) two.
  const struct Run {
    const char *item;
    uint64_t moved;
  } runs[] = {{"align_current", 1}, {"align_all", 3}};
  for (const auto &[item, moved] : runs) {
    SCOPED_TRACE(item);
    const std::string before = std::filesystem::exists(dir_ / "p.tlt") ? y7::test::ReadFile(dir_ / "p.tlt") : "";
    struct Press {
      TomoGUIState *st;
      std::function<std::string()> status_now;
      bool busy;
      std::string status;
    } press{&st_, [this] { return Status(); }, false, ""};
    // From the events the run lets through.
    EXPECT_FALSE(LoopEnds([&] {
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto *k = static_cast<Press *>(p);
            k->busy = (k->st->flags & TomoGUIBusy) != 0;
            KeyIn(k->st->top, GDK_s, GDK_CONTROL_MASK);
            k->status = k->status_now();
            return FALSE;
          },
          &press);
      Item(item);
    }));
    ASSERT_TRUE(press.busy) << "the key came after the run";
    EXPECT_EQ(press.status, "aligning; saving once that has ended");
    EXPECT_TRUE(Windows("Error").empty());
    EXPECT_EQ(Status(), "saved");
    EXPECT_FALSE(series_.shiftmodified || series_.rotmodified);
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("save")));
    const std::string after = y7::test::ReadFile(dir_ / "p.tlt");
    EXPECT_NE(after, before);
    TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
    ASSERT_TRUE(saved);
    EXPECT_GT(std::abs(saved->geom[moved].origin[0] - 48), 0.5);
  }
}

// A rotation found by align current is a change like any other, also after
// an earlier save: save becomes sensitive and writes it beside the shift.
TEST_F(SeriesregWindow, RotationAlignedAfterASaveIsSaved) {
  Placement turned = Tilt(-1, 2, -1);
  turned.angle = 0.05;
  Write({Tilt(-2), turned, Tilt(0), Tilt(1), Tilt(2)}, 64);
  Open();
  ASSERT_EQ(TomoGUIsetup(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  Pump();
  ASSERT_EQ(series_.imgview.index, 1u);
  gtk_button_clicked(GTK_BUTTON(W("button_align")));  // translate
  Pump();
  TomoGUIsensitive(&st_);
  ASSERT_TRUE(GTK_WIDGET_SENSITIVE(W("save")));
  Item("save");
  ASSERT_EQ(Status(), "saved");
  const std::string shifted = y7::test::ReadFile(dir_ / "p.tlt");
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("save")));

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W("togglebutton_rotate")), TRUE);
  Pump();
  gtk_button_clicked(GTK_BUTTON(W("button_align")));
  Pump();
  ASSERT_NE(Status().find("image 2 rotation"), std::string::npos) << Status();
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(W("save")));
  Item("save");
  EXPECT_EQ(Status(), "saved");
  const std::string both = y7::test::ReadFile(dir_ / "p.tlt");
  EXPECT_NE(both, shifted);
  TiltPtr a(AnglefileRead((dir_ / "p.tlt").c_str())), b(AnglefileRead((dir_ / "s.tlt").c_str()));
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(a->geom[1].rotation, 0.05 * 180 / M_PI, 0.3);  // the turn found
  EXPECT_GT(std::hypot(a->geom[1].origin[0] - 48, a->geom[1].origin[1] - 48), 1.5);  // the shift kept
}

TEST_F(SeriesregWindow, SaveInTheErrorStateWritesNothing) {
  Start();
  Change();
  st_.flags |= TomoGUIError;
  const std::string before = y7::test::ReadFile(dir_ / "s.tlt");
  Item("save");
  EXPECT_EQ(Status(), "NOT saved");
  const auto dialogs = Windows("Error");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(Lines(dialogs[0]).at(0).find("not saved due to previous errors"), std::string::npos);
  NothingSaved(before);
}

TEST_F(SeriesregWindow, FileChooserOverAnOpenSeriesOnlyCloses) {
  Start();
  Tomoseries *open = series_.tomoseries;
  GtkWidget *chooser = create_filechooser();
  gtk_widget_show(chooser);
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path("p.param").c_str());
  Pump();
  gtk_button_clicked(GTK_BUTTON(lookup_widget(chooser, "filechooser_open_button")));
  Pump();
  EXPECT_EQ(series_.tomoseries, open);
  EXPECT_TRUE(series_.loaded);
  EXPECT_TRUE(Windows("Error").empty());
  GList *all = gtk_window_list_toplevels();
  for (GList *e = all; e != nullptr; e = e->next) EXPECT_NE(e->data, chooser);
  g_list_free(all);
}

TEST_F(SeriesregWindow, FileChooserOpensASeriesAfterAClose) {
  Start();
  // The area made one texture per view when the window was shown.
  const uint32_t textures[2] = {st_.ref->texture, st_.img->texture};
  ASSERT_NE(textures[0], 0u);
  ASSERT_NE(textures[1], 0u);
  ASSERT_NE(textures[0], textures[1]);
  Item("close");
  ASSERT_FALSE(series_.loaded);
  Item("open");
  EXPECT_EQ(Status(), "opening");
  Choose("p.param");
  EXPECT_TRUE(series_.loaded);
  EXPECT_EQ(Status(), "file " + path("s.tlt") + " opened");
  EXPECT_EQ(Text("entry_ref"), "3");
  EXPECT_TRUE(Active("togglebutton_ref"));
  // The reopened series draws into the same two textures (opening cleared
  // the view records).
  EXPECT_EQ(st_.ref->texture, textures[0]);
  EXPECT_EQ(st_.img->texture, textures[1]);
}

// A parameter file chosen in another directory opens that directory's
// series, as a start there would: its tilt file (of the same name as the
// working directory's), its images and window size, and its saves go
// there. The window grows to show the larger display area and the status
// bar below it.
TEST_F(SeriesregWindow, FileChooserOpensTheSeriesOfTheChosenDirectory) {
  Start();
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directory(other);
  constexpr uint64_t kBig = 160;
  std::vector<float> stack(kBig * kBig * 3);
  for (uint64_t k = 0; k < 3; ++k)
    for (uint64_t y = 0; y < kBig; ++y)
      for (uint64_t x = 0; x < kBig; ++x) stack[(k * kBig + y) * kBig + x] = 5 + Field(x - 32.0, y - 32.0);
  uint64_t size[3] = {kBig, kBig, 3};
  ImageMeta m{3, size, nullptr, TypeReal32, 0};
  ASSERT_EQ(ImageioOut((other / "stack.img").c_str(), &m, stack.data(), nullptr), 0);
  y7::test::WriteFile(other / "s.tlt",
                      "TILT SERIES big\nAXIS TILT AZIMUTH 0\n"
                      "IMAGE 1 FILE stack.img[0] TILT ANGLE -1 ORIGIN [80 80]\n"
                      "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [80 80]\n"
                      "IMAGE 3 FILE stack.img[2] TILT ANGLE 1 ORIGIN [80 80]\nEND\n");
  y7::test::WriteFile(other / "big.param",
                      "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"big\"\n"
                      "  window {\n    size: {144, 144}\n  }\n}\n");
  Item("close");
  Item("open");
  Choose("other/big.param");
  ASSERT_TRUE(series_.loaded) << ::testing::PrintToString(Windows("Error").size());
  EXPECT_STREQ(series_.tomoseries->name, "big");
  EXPECT_EQ(series_.tomoseries->tilt->nimages, 3u);
  EXPECT_EQ(st_.area->dw, 144);
  EXPECT_EQ(st_.img->windesc->size[0], 144u);
  EXPECT_EQ(Status(), "file " + (other / "s.tlt").string() + " opened");

  // The window grows as for a start with this series: the scrolled view
  // shows the whole larger area, and the status bar stays below it.
  const GtkAllocation &view = W("scrolledwindow")->allocation;
  for (int k = 0; k < 100 && view.height < 144; ++k) {
    g_usleep(10000);
    Pump();
  }
  EXPECT_GE(view.height, 144);
  const GtkAllocation &bar = st_.statusbar->allocation, &top = st_.top->allocation;
  EXPECT_GE(bar.y, view.y + view.height);
  EXPECT_LE(bar.y + bar.height, top.height);

  Change();
  Item("save");
  EXPECT_EQ(Status(), "saved");
  EXPECT_TRUE(std::filesystem::exists(other / "big.tlt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "big.tlt"));
}

// The widget of the given type name inside w, nullptr when none.
GtkWidget *FindType(GtkWidget *w, const char *type) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(w), type) == 0) return w;
  GtkWidget *found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList *children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList *e = children; e != nullptr && found == nullptr; e = e->next)
      found = FindType(GTK_WIDGET(e->data), type);
    g_list_free(children);
  }
  return found;
}

// Open with no file chosen (nothing picked, or a typed name of a file that
// does not exist, which the chooser hands on as it stands) closes the
// chooser with a message saying so; the status no longer says "opening".
TEST_F(SeriesregWindow, FileChooserWithoutAFileSaysSo) {
  Start();
  std::filesystem::create_directory(dir_ / "empty");
  struct Case {
    const char *what;
    const char *typed;  // nullptr: nothing typed
    std::string message;
  } cases[] = {
      {"nothing picked", nullptr, "cannot open file: no existing file chosen"},
      {"typed name", "nothere.param", "cannot open file, " + path("empty/nothere.param") + ": no existing file chosen"},
      {"typed name below a file", "p.param/x.param",
       "cannot open file, " + path("p.param/x.param") + ": no existing file chosen"},
  };
  Item("close");
  for (const Case &c : cases) {
    Item("open");
    GtkWidget *chooser = Chooser();
    ASSERT_NE(chooser, nullptr) << c.what;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path("empty").c_str());
    Pump();
    if (c.typed != nullptr) {
      // What typing into the chooser does: its location entry comes up.
      g_signal_emit_by_name(FindType(chooser, "GtkFileChooserDefault"), "location-popup", "");
      Pump();
      GtkWidget *entry = FindType(chooser, "GtkFileChooserEntry");
      ASSERT_NE(entry, nullptr) << c.what;
      const std::string typed = c.typed[0] == 'p' ? path(c.typed) : c.typed;
      gtk_entry_set_text(GTK_ENTRY(entry), typed.c_str());
      // The chooser takes the typed name once it has read the folder, which
      // a loaded machine may take a while to do.
      for (int k = 0; k < 500; ++k) {
        Pump();
        gchar *chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool taken = chosen != nullptr;
        g_free(chosen);
        if (taken) break;
        g_usleep(10000);
      }
    }
    gtk_button_clicked(GTK_BUTTON(lookup_widget(chooser, "filechooser_open_button")));
    Pump();
    EXPECT_FALSE(series_.loaded) << c.what;
    EXPECT_EQ(Chooser(), nullptr) << c.what;
    EXPECT_EQ(Status(), "") << c.what;
    const std::vector<GtkWidget *> errors = Windows("Error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(Lines(errors[0]), std::vector<std::string>{c.message}) << c.what;
    Dismiss();
  }
}

TEST_F(SeriesregWindow, SeriesOfAnotherWindowSizeResizesTheArea) {
  Start();
  ASSERT_EQ(st_.area->dw, 64);
  // A window larger than either series: the viewport must be centred in
  // the area's larger allocation.
  gtk_window_resize(GTK_WINDOW(st_.top), 400, 400);
  for (int k = 0; k < 100 && st_.area->widget->allocation.width <= 64; ++k) {
    g_usleep(10000);
    Pump();
  }
  ASSERT_GT(st_.area->widget->allocation.width, 64);
  ASSERT_GT(st_.area->widget->allocation.height, 64);
  y7::test::WriteFile(dir_ / "q.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  window {\n    size: {48, 40}\n  }\n}\n");
  Item("close");
  Item("open");
  Choose("q.param");
  ASSERT_TRUE(series_.loaded);
  EXPECT_EQ(st_.area->dw, 48);
  EXPECT_EQ(st_.area->dh, 40);
  gint w = 0, h = 0;
  gtk_widget_get_size_request(st_.area->widget, &w, &h);
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 40);
  // The viewport is centred with the new size, and both textures hold
  // pictures of the new window.
  ASSERT_EQ(GuigtkAreaBegin(st_.area), 0);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const GtkAllocation &a = st_.area->widget->allocation;
  EXPECT_EQ(viewport[0], (a.width - 48) / 2);
  EXPECT_EQ(viewport[1], (a.height - 40) / 2);
  EXPECT_EQ(viewport[2], 48);
  EXPECT_EQ(viewport[3], 40);
  for (const TomoGUIView *v : {st_.ref, st_.img}) {
    GLint tw = 0, th = 0;
    glBindTexture(GL_TEXTURE_2D, v->texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    EXPECT_EQ(tw, 48);
    EXPECT_EQ(th, 40);
  }
  GuigtkAreaEnd(st_.area);
}

TEST_F(SeriesregWindow, WhileBusyHandlersLeaveTheViewsAlone) {
  Start();
  Change();
  st_.flags |= TomoGUIBusy;
  const uint64_t img = series_.imgview.index, ref = series_.refview.index;
  const int64_t zoom = st_.zoom;
  const std::string tlt = y7::test::ReadFile(dir_ / "s.tlt");
  for (const char *item : {"zoom_out", "refresh", "view_image", "save", "revert", "clear_all", "stretch", "close"}) {
    Item(item);
    EXPECT_EQ(st_.zoom, zoom) << item;
    EXPECT_EQ(st_.viewmode, static_cast<uint32_t>(TomoGUIViewOverlay)) << item;
    EXPECT_TRUE(st_.img->shiftset) << item;
    EXPECT_TRUE(series_.loaded) << item;
  }
  Type("entry_img", "5");
  gtk_button_clicked(GTK_BUTTON(W("button_img_entry_up")));
  gtk_button_clicked(GTK_BUTTON(W("button_ref_entry_up")));
  Pump();
  EXPECT_EQ(series_.imgview.index, img);
  EXPECT_EQ(series_.refview.index, ref);
  NothingSaved(tlt);
  EXPECT_FALSE(st_.flags & TomoGUIStop);
  // The align button asks the running operation to stop.
  gtk_button_clicked(GTK_BUTTON(W("button_align")));
  EXPECT_TRUE(st_.flags & TomoGUIStop);
  EXPECT_TRUE(Windows("Error").empty());
  st_.flags &= ~static_cast<uint32_t>(TomoGUIBusy);
}

TEST_F(SeriesregWindow, SteppingTheImageSkipsTheReference) {
  Start();
  ASSERT_EQ(series_.imgview.index, 1u);
  gtk_button_clicked(GTK_BUTTON(W("button_img_entry_up")));
  Pump();
  EXPECT_EQ(series_.imgview.index, 3u);  // index 2 is the reference
  gtk_button_clicked(GTK_BUTTON(W("button_img_entry_up")));
  gtk_button_clicked(GTK_BUTTON(W("button_img_entry_up")));  // nothing above: stays
  Pump();
  EXPECT_EQ(series_.imgview.index, 4u);
  EXPECT_EQ(Text("entry_img"), "5");
}

TEST_F(SeriesregWindow, LookupClimbsFromASubmenuAndAboutOpensAnewEachTime) {
  Start();
  EXPECT_EQ(lookup_widget(W("zoom_reset"), "statusbar"), st_.statusbar);
  GdkEventButton press{};
  press.type = GDK_BUTTON_PRESS;
  for (int k = 0; k < 2; ++k) on_about_activate(W("about"), &press, nullptr);
  Pump();
  int abouts = 0;
  GList *all = gtk_window_list_toplevels();
  for (GList *e = all; e != nullptr; e = e->next)
    if (GTK_IS_ABOUT_DIALOG(e->data) && GTK_WIDGET_VISIBLE(GTK_WIDGET(e->data))) ++abouts;
  g_list_free(all);
  EXPECT_EQ(abouts, 2);
}

TEST_F(SeriesregWindow, CloseDialogSaveInTheErrorStateClosesWithoutSaving) {
  Start();
  Change();
  st_.flags |= TomoGUIError | TomoGUIQuit;
  const std::string before = y7::test::ReadFile(dir_ / "s.tlt");
  TomoGUIclose(&st_);
  Pump();
  auto close = Windows("Close");
  ASSERT_EQ(close.size(), 1u);
  gtk_button_clicked(GTK_BUTTON(lookup_widget(close[0], "closedialog_save")));
  Pump();
  EXPECT_FALSE(series_.loaded);
  EXPECT_FALSE(st_.flags & TomoGUIQuit);
  EXPECT_EQ(Status(), "NOT saved");
  EXPECT_EQ(Windows("Close").size(), 1u);
  const auto errors = Windows("Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(Lines(errors[0]).at(0).find("not saved due to previous errors"), std::string::npos);
  NothingSaved(before);

  // The error dialog's OK does not quit; a second press finds no series to
  // close, ends the dialog and carries out the quit it was opened for.
  EXPECT_FALSE(LoopEnds([&] { Dismiss(); }));
  EXPECT_TRUE(LoopEnds([&] { Press("closedialog_save"); }));
  EXPECT_TRUE(Windows("Close").empty());
  EXPECT_FALSE(series_.loaded);
  NothingSaved(before);
}

TEST_F(SeriesregWindow, SensitivityFollowsTheSeriesAndTheBusyBit) {
  Start();
  struct Case {
    const char *widget;
    bool idle, busy;
  } cases[] = {
      {"button_align", true, true}, {"button_reset", true, true}, {"zoom_in", true, true},
      {"entry_img", true, false},   {"align_all", true, false},  {"togglebutton_rotate", true, false},
      {"close", true, false},       {"save", false, false},      {"revert_all", false, false},
  };
  TomoGUIsensitive(&st_);
  for (const Case &c : cases) EXPECT_EQ(GTK_WIDGET_SENSITIVE(W(c.widget)) != 0, c.idle) << c.widget;
  st_.flags |= TomoGUIBusy;
  TomoGUIsensitive(&st_);
  for (const Case &c : cases) EXPECT_EQ(GTK_WIDGET_SENSITIVE(W(c.widget)) != 0, c.busy) << c.widget << " busy";
  st_.flags &= ~static_cast<uint32_t>(TomoGUIBusy);
  // A committed correction on a view is something to save.
  Change();
  TomoGUIsensitive(&st_);
  for (const char *w : {"save", "revert", "revert_all"}) EXPECT_TRUE(GTK_WIDGET_SENSITIVE(W(w))) << w;
}

// Arrow keys move the image by one window pixel times the zoom, ten with
// Shift: the zoom is counted once.
TEST_F(SeriesregWindow, ArrowKeysMoveByTheZoomInWindowPixels) {
  Start();
  struct Case {
    int64_t zoom;
    guint keyval, state;
    double dx, dy;  // window pixels
  } cases[] = {{1, GDK_Right, 0, -1, 0},  {1, GDK_Right, GDK_SHIFT_MASK, -10, 0}, {2, GDK_Left, 0, 2, 0},
               {2, GDK_Up, GDK_SHIFT_MASK, 0, -20}, {3, GDK_Down, GDK_SHIFT_MASK, 0, 30}};
  for (const Case &c : cases) {
    st_.zoom = c.zoom;
    st_.img->resampled = st_.img->textured = 0;
    ASSERT_EQ(TomoGUIupdateImage(&st_, 0), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    Pump();
    TomoGUIView &v = *st_.img;
    v.pshiftset = 0;
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = c.keyval;
    key.state = c.state;
    TomoGUIareaKey(nullptr, &key, &st_);
    ASSERT_TRUE(v.pshiftset) << c.zoom;
    // The pending shift back in window pixels of the picture: through the
    // view's matrix without its zoom.
    const double z = static_cast<double>(c.zoom);
    double inv[4];
    const double m[4] = {v.matrix[0] / z, v.matrix[1] / z, v.matrix[2] / z, v.matrix[3] / z};
    ASSERT_EQ(Mat2Inv(m, inv, nullptr), 0);
    const double wx = inv[0] * v.pshift[0] + inv[2] * v.pshift[1], wy = inv[1] * v.pshift[0] + inv[3] * v.pshift[1];
    EXPECT_NEAR(wx, c.dx, 1e-9) << c.zoom << " " << c.state;
    EXPECT_NEAR(wy, c.dy, 1e-9) << c.zoom << " " << c.state;
  }
}

TEST_F(SeriesregWindow, ViewModesShowTheReferenceOnlyBesideTheImage) {
  Start();
  Item("view_image");
  EXPECT_EQ(st_.viewmode, static_cast<uint32_t>(TomoGUIViewImage));
  EXPECT_TRUE(st_.flags & TomoGUIOwnFrame);
  EXPECT_FALSE(st_.ref->loaded);
  EXPECT_FALSE(Active("togglebutton_ref"));
  EXPECT_TRUE(Active("togglebutton_img"));
  // The reference arrows do nothing outside the overlay mode.
  gtk_button_clicked(GTK_BUTTON(W("button_ref_entry_up")));
  Pump();
  EXPECT_FALSE(st_.ref->loaded);

  Item("view_overlay");
  EXPECT_EQ(st_.viewmode, static_cast<uint32_t>(TomoGUIViewOverlay));
  EXPECT_FALSE(st_.flags & TomoGUIOwnFrame);
  ASSERT_TRUE(st_.ref->loaded);
  EXPECT_EQ(st_.ref->index, 2u);  // image 1 lies below the reference: its neighbour above
  EXPECT_TRUE(Active("togglebutton_ref"));
  EXPECT_TRUE(Windows("Error").empty());
}

// Cancel of the close dialog after arrow-key moves: the close request
// committed the pending move, and the display shows it applied (as refresh
// would), under the dialog and after it, not the picture from before.
TEST_F(SeriesregWindow, CloseDialogCancelShowsThePendingMoveApplied) {
  Start();
  const std::vector<uint8_t> before = Texture(st_.img);
  ASSERT_FALSE(before.empty());
  Keys(GDK_Left, 3);
  ASSERT_TRUE(st_.img->pshiftset);
  Item("close");
  ASSERT_EQ(Windows("Close").size(), 1u);
  const std::vector<uint8_t> asking = Texture(st_.img);
  Press("closedialog_cancel");
  EXPECT_TRUE(series_.loaded);
  EXPECT_TRUE(Windows("Close").empty());
  const std::vector<uint8_t> cancelled = Texture(st_.img);
  // Nothing is left pending: the quad is drawn as its texture holds it.
  EXPECT_FALSE(st_.img->pshiftset || st_.img->protset);
  EXPECT_TRUE(st_.img->textured);
  Item("refresh");
  const std::vector<uint8_t> applied = Texture(st_.img);
  EXPECT_NE(applied, before);
  EXPECT_EQ(asking, applied);
  EXPECT_EQ(cancelled, applied);
  EXPECT_TRUE(Windows("Error").empty());
  // The move is still unsaved: closing asks again.
  Item("close");
  EXPECT_EQ(Windows("Close").size(), 1u);
}

// What a close request was for (quit, or open the file chooser) is carried
// out when the close dialog's save or close succeeds, also after a save
// that failed; until then nothing quits and no chooser comes.
struct CloseRequestCase {
  const char *name;
  const char *item;    // "quit" or "open"
  const char *button;  // the close dialog's button pressed last
  bool fails_first;    // a save fails before
};

void PrintTo(const CloseRequestCase &c, std::ostream *os) { *os << c.name; }

class CloseRequest : public SeriesregWindow, public ::testing::WithParamInterface<CloseRequestCase> {};

TEST_P(CloseRequest, IsCarriedOutOnceTheDialogSucceeds) {
  const CloseRequestCase &c = GetParam();
  const bool quit = std::string(c.item) == "quit", save = std::string(c.button) == "closedialog_save";
  Start();
  const std::string tilt = y7::test::ReadFile(dir_ / "s.tlt");
  Change();
  if (c.fails_first) BreakSave();
  EXPECT_FALSE(LoopEnds([&] { Item(c.item); }));
  ASSERT_EQ(Windows("Close").size(), 1u);
  EXPECT_EQ(Chooser(), nullptr);
  if (c.fails_first) {
    EXPECT_FALSE(LoopEnds([&] {
      Press("closedialog_save");
      Dismiss();
    }));
    EXPECT_TRUE(series_.loaded);
    EXPECT_EQ(Status(), "NOT saved: p.tlt: is a directory");
    EXPECT_EQ(Chooser(), nullptr);
    MendSave();
  }
  EXPECT_EQ(LoopEnds([&] { Press(c.button); }), quit);
  EXPECT_FALSE(series_.loaded);
  EXPECT_TRUE(Windows("Close").empty());
  EXPECT_TRUE(Windows("Error").empty());
  if (save) {
    TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
    ASSERT_TRUE(saved);
    EXPECT_NEAR(saved->geom[1].origin[0], 49.5, 0.1);
  } else {
    NothingSaved(tilt);
  }
  if (quit) {
    EXPECT_EQ(Chooser(), nullptr);
    return;
  }
  EXPECT_EQ(Status(), "opening");
  Choose("p.param");
  EXPECT_TRUE(series_.loaded);
  EXPECT_EQ(Status(), "file " + path(save ? "p.tlt" : "s.tlt") + " opened");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CloseRequest,
    ::testing::Values(CloseRequestCase{"QuitSave", "quit", "closedialog_save", false},
                      CloseRequestCase{"QuitSaveAfterAFailedSave", "quit", "closedialog_save", true},
                      CloseRequestCase{"QuitCloseAfterAFailedSave", "quit", "closedialog_close", true},
                      CloseRequestCase{"OpenSave", "open", "closedialog_save", false},
                      CloseRequestCase{"OpenClose", "open", "closedialog_close", false},
                      CloseRequestCase{"OpenSaveAfterAFailedSave", "open", "closedialog_save", true}),
    [](const ::testing::TestParamInfo<CloseRequestCase> &info) { return std::string(info.param.name); });

// A quit that is pending when the close dialog of a File › Close or Open
// succeeds is carried out by the dialog's Close and Save alike: the program
// ends, and no chooser comes.
TEST_F(SeriesregWindow, AQuitPendingOverACloseDialogIsCarriedOut) {
  Start();
  const std::string tilt = y7::test::ReadFile(dir_ / "s.tlt");
  struct Case {
    const char *item;    // the close dialog's request
    const char *button;  // pressed once the quit is pending
  } cases[] = {{"close", "closedialog_close"}, {"open", "closedialog_close"}, {"close", "closedialog_save"},
               {"open", "closedialog_save"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.item) + ", then " + c.button);
    if (!series_.loaded) {
      st_.flags &= ~static_cast<uint32_t>(TomoGUIQuit);
      Open();
      ASSERT_EQ(TomoGUIreset(&st_), 0u);
      Pump();
    }
    Change();
    EXPECT_FALSE(LoopEnds([&] { Item(c.item); }));
    ASSERT_EQ(Windows("Close").size(), 1u);
    st_.flags |= TomoGUIQuit;
    EXPECT_TRUE(LoopEnds([&] { Press(c.button); }));
    EXPECT_FALSE(series_.loaded);
    EXPECT_TRUE(Windows("Close").empty());
    EXPECT_EQ(Chooser(), nullptr);
    EXPECT_TRUE(Windows("Error").empty());
    if (std::string(c.button) == "closedialog_close") NothingSaved(tilt);
  }
  EXPECT_NE(y7::test::ReadFile(dir_ / "p.tlt").find("IMAGE"), std::string::npos);
}

// A close done at once (nothing changed) that reports an error shows it,
// and what the close was for still follows: File › Open brings the chooser
// beside the error dialog; a quit waits until the error is seen and ends
// with its OK. The close writes the series made anew from a tilt file, which
// is not written yet, and fails: a directory holds the series file's name.
class CloseWithAnError : public SeriesregWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseWithAnError, ShowsTheErrorAndCarriesOutTheRequest) {
  const bool quit = GetParam();
  Write({Tilt(-2), Tilt(-1, 1), Tilt(0), Tilt(1, 2, 1), Tilt(2)}, 64);
  StartNew("p.param", false);
  BreakSave();
  EXPECT_FALSE(LoopEnds([&] { Item(quit ? "quit" : "open"); }));
  EXPECT_FALSE(series_.loaded);
  EXPECT_TRUE(Windows("Close").empty());
  const auto errors = Windows("Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Lines(errors[0]), std::vector<std::string>{"write failure, p.tlt: is a directory"});
  EXPECT_EQ(Chooser() != nullptr, !quit);
  EXPECT_EQ(LoopEnds([&] { Dismiss(); }), quit);
  if (quit) return;
  EXPECT_EQ(Status(), "opening");
  MendSave();
  Choose("p.param");
  EXPECT_TRUE(series_.loaded);
  EXPECT_TRUE(Windows("Error").empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseWithAnError, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Quit" : "Open");
                         });

// The picture the view's texture holds, moved by dx window pixels: what
// the view shows once a move of the image by dx is applied. The columns that
// come in from outside are left out of the comparison (-1).
std::vector<int> Moved(const std::vector<uint8_t> &picture, int width, int dx) {
  std::vector<int> out(picture.size(), -1);
  const int height = static_cast<int>(picture.size()) / width;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (x - dx >= 0 && x - dx < width) out[y * width + x] = picture[y * width + x - dx];
  return out;
}

// The largest difference of a picture from an expected one, over the
// pixels that are expected.
int Difference(const std::vector<uint8_t> &picture, const std::vector<int> &expected) {
  int most = picture.size() == expected.size() ? 0 : 256;
  for (size_t i = 0; i < picture.size() && i < expected.size(); ++i)
    if (expected[i] >= 0) most = std::max(most, std::abs(picture[i] - expected[i]));
  return most;
}

// A quit asked for during a run (the window's close button, or File › Quit,
// which stay usable while it goes) commits the views' corrections, the
// image's move by the arrow keys here, and stops the run; the display is the
// run's until it ends. Cancel of the close dialog then shows the move
// applied: the image where refresh shows it, not back where it was.
TEST_F(SeriesregWindow, CancelOfACloseAskedForDuringARunShowsTheCorrectionsApplied) {
  struct Case {
    const char *what;
    std::function<void()> ask;
  } cases[] = {
      {"window's close button",
       [&] {
         GdkEvent *event = gdk_event_new(GDK_DELETE);
         event->any.window = GDK_WINDOW(g_object_ref(st_.top->window));
         event->any.send_event = TRUE;
         gtk_main_do_event(event);
         gdk_event_free(event);
       }},
      {"File, Quit", [&] { gtk_menu_item_activate(GTK_MENU_ITEM(W("quit"))); }},
  };
  Start();
  const int width = static_cast<int>(st_.img->windesc->size[0]);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Item("revert");
    Item("refresh");
    const std::vector<uint8_t> before = Texture(st_.img);
    ASSERT_FALSE(before.empty());
    Keys(GDK_Left, 3);
    ASSERT_TRUE(st_.img->pshiftset);
    // The request comes from the events the run lets through.
    struct Ask {
      const std::function<void()> &ask;
      bool busy = false;
    } asking{c.ask};
    EXPECT_FALSE(LoopEnds([&] {
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto *a = static_cast<Ask *>(p);
            a->busy = (TomoGUIstate()->flags & TomoGUIBusy) != 0;
            a->ask();
            return FALSE;
          },
          &asking);
      Item("align_all");
    }));
    ASSERT_TRUE(asking.busy) << "the request came after the run";
    ASSERT_EQ(Windows("Close").size(), 1u);
    ASSERT_FALSE(st_.flags & TomoGUIBusy);
    EXPECT_FALSE(LoopEnds([&] { Press("closedialog_cancel"); }));
    EXPECT_TRUE(series_.loaded);
    EXPECT_FALSE(st_.flags & TomoGUIQuit);
    EXPECT_FALSE(st_.img->pshiftset || st_.img->protset);
    const std::vector<uint8_t> cancelled = Texture(st_.img);
    // Three presses of Left take the picture three window pixels left.
    EXPECT_LE(Difference(cancelled, Moved(before, width, -3)), 1);
    EXPECT_GT(Difference(before, Moved(before, width, -3)), 10);  // the move shows
    Item("refresh");
    EXPECT_EQ(Texture(st_.img), cancelled);
    EXPECT_TRUE(Windows("Error").empty());
  }
}

// What opening the series wrote to standard error (a tilt file newer than
// the series file; a series file made anew, and where its former contents
// are kept; parameters that no reader takes) is shown in a "Warning" dialog
// as well, each message a line as written; an open that writes nothing
// shows none.
enum class OpenKind { FileOpen, StartWithTiltFile, MisspelledParameters };

class OpenWarnings : public SeriesregWindow, public ::testing::WithParamInterface<OpenKind> {
 protected:
  // File, Open of the series after its tilt file changed, the series file
  // having been saved before.
  void ChooserOpen() {
    Start();
    Change();
    Item("save");
    ASSERT_EQ(Status(), "saved");
    Item("close");
    const auto saved = std::filesystem::last_write_time(dir_ / "p.tlt");
    std::filesystem::last_write_time(dir_ / "s.tlt", saved + std::chrono::seconds(10));
    Item("open");
    ASSERT_TRUE(Windows("Warning").empty());
    Choose("p.param");
    ASSERT_TRUE(series_.loaded);
  }
  // A start with a tilt file over an earlier series file; or a start of a
  // series whose parameter file misspells two parameters.
  void StartWith(OpenKind kind) {
    const bool misspelled = kind == OpenKind::MisspelledParameters;
    Write({Tilt(-2), Tilt(-1, 1), Tilt(0), Tilt(1, 2, 1), Tilt(2)}, 64, misspelled ? "    meadian: 3\n" : "",
          misspelled ? "  smapling: 1\n" : "");
    if (!misspelled) y7::test::WriteFile(dir_ / "p.tlt", "an earlier series file\n");
    // The echo of the parameters read is no warning.
    series_.paramlog = 1;
    StartNew("p.param", !misspelled, misspelled ? nullptr : "s.tlt");
    TomoGUIopenNotesShow();
    Pump();
  }
};

TEST_P(OpenWarnings, AreShownInTheWindowAsWritten) {
  testing::internal::CaptureStderr();
  if (GetParam() == OpenKind::FileOpen)
    ChooserOpen();
  else
    StartWith(GetParam());
  const std::string err = testing::internal::GetCapturedStderr();
  // The program's own messages among what went to standard error (the
  // warnings about parameters carry the program's name where it has one).
  const std::string prefix = std::string(Main != nullptr ? Main : program_invocation_short_name) + ": ";
  const std::string warning = std::string(Main != nullptr ? prefix : "") + "warning: ";
  std::vector<std::string> messages;
  for (size_t at = 0, end; at < err.size(); at = end + 1) {
    end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, prefix.size(), prefix) == 0 || err.compare(at, warning.size(), warning) == 0)
      messages.push_back(err.substr(at, end - at));
  }
  ASSERT_FALSE(messages.empty()) << err;
  if (GetParam() == OpenKind::StartWithTiltFile) {
    EXPECT_NE(err.find("tiltfile"), std::string::npos) << err;
  }
  if (GetParam() == OpenKind::MisspelledParameters) {
    EXPECT_EQ(messages, (std::vector<std::string>{
                            warning + "unknown parameter smapling, section tiltseries, file " + path("p.param") +
                                " line 3",
                            warning + "unknown parameter meadian, section tiltseries.window, file " +
                                path("p.param") + " line 6"}));
  }
  const auto warnings = Windows("Warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Lines(warnings[0]), messages);
  EXPECT_TRUE(Windows("Error").empty());
}

INSTANTIATE_TEST_SUITE_P(Opens, OpenWarnings,
                         ::testing::Values(OpenKind::FileOpen, OpenKind::StartWithTiltFile,
                                           OpenKind::MisspelledParameters),
                         [](const ::testing::TestParamInfo<OpenKind> &info) {
                           return std::string(info.param == OpenKind::FileOpen            ? "FileOpen"
                                              : info.param == OpenKind::StartWithTiltFile ? "StartWithTiltFile"
                                                                                          : "MisspelledParameters");
                         });

// A note of several lines (the series' name holds a line break: its
// parameter file is "two<newline>lines.param") is shown a label per line,
// each line whole, as standard error has it.
TEST_F(SeriesregWindow, ANoteOfSeveralLinesIsShownLineByLineAsWritten) {
  Write({Tilt(-2), Tilt(-1, 1), Tilt(0), Tilt(1, 2, 1), Tilt(2)}, 64);
  y7::test::WriteFile(dir_ / "two\nlines.tlt", "an earlier series file\n");
  testing::internal::CaptureStderr();
  StartNew("two\nlines.param", true);
  TomoGUIopenNotesShow();
  Pump();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string program = Main != nullptr ? Main : program_invocation_short_name;
  const std::vector<std::string> lines = {program + ": two",
                                          "lines.tlt is made anew; its former contents are kept in two",
                                          "lines.tlt.~1~"};
  ASSERT_NE(err.find(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"), std::string::npos) << err;
  const auto warnings = Windows("Warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Lines(warnings[0]), lines);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "two\nlines.tlt.~1~"), "an earlier series file\n");
}

// A save after another program wrote the series file (here: made it, where
// the window had read the tilt file) writes nothing and asks, naming the
// file, instead of an error. Its cancel, Escape or its window closed leave
// the other program's file and the changes unsaved, and say so; every save
// asks again. "Save over it" saves, keeps the other program's file as the
// next numbered copy and names it in the status line; a later save, with
// nothing else changed, compares with what that save wrote.
TEST_F(SeriesregWindow, SaveAsksBeforeGoingOverAnotherProgramsFile) {
  Start();
  Change();
  const std::string theirs = "TILT SERIES theirs\nEND\n";
  y7::test::WriteFile(dir_ / "p.tlt", theirs);
  for (const Cancel &c : Cancels("changeddialog_cancel")) {
    Item("save");
    auto asked = Windows("Save");
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_TRUE(Windows("Error").empty()) << c.what;
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(lookup_widget(asked[0], "changeddialog_label")))),
              "p.tlt changed by another program since it was opened or last saved.\n"
              "Save over it (what it holds now is kept as a numbered copy beside it),\n"
              "or cancel and keep the changes here unsaved.")
        << c.what;
    EXPECT_EQ(Status(), "NOT saved") << c.what;
    c.cancel(asked[0]);
    Pump();
    EXPECT_TRUE(Windows("Save").empty()) << c.what;
    EXPECT_TRUE(Windows("Error").empty()) << c.what;
    EXPECT_EQ(Status(), "NOT saved: p.tlt changed by another program") << c.what;
    const double at[2] = {3, 4};
    TomoGUIviewCoord(&st_, at);
    EXPECT_EQ(Status(), "NOT saved: p.tlt changed by another program") << c.what;
    EXPECT_TRUE(series_.shiftmodified) << c.what;
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(W("save"))) << c.what;
    EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), theirs) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~1~")) << c.what;
  }

  Item("save");
  auto asked = Windows("Save");
  ASSERT_EQ(asked.size(), 1u);
  gtk_button_clicked(GTK_BUTTON(lookup_widget(asked[0], "changeddialog_overwrite")));
  Pump();
  EXPECT_TRUE(Windows("Save").empty());
  EXPECT_TRUE(Windows("Error").empty());
  EXPECT_EQ(Status(), "saved; what the other program wrote is kept in p.tlt.~1~");
  EXPECT_FALSE(series_.shiftmodified);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), theirs);
  TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[1].origin[0], 49.5, 0.1);

  Change();
  Item("save");
  EXPECT_TRUE(Windows("Save").empty());
  EXPECT_EQ(Status(), "saved");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~2~"));
}

// The close dialog's save asks the same question, whatever the close was
// for. Its cancel keeps the close dialog and the series, and no quit stays
// pending; "Save over it" saves, keeps the other program's file and then
// carries out the request, as a save that had not asked would. The copy is
// named where the user sees it next: on standard error at a quit (the
// window goes), in the status line while the file chooser of an open asks,
// also when the pointer leaves the display area and after the chooser is
// cancelled, and after a plain close.
TEST_F(SeriesregWindow, CloseDialogSaveAsksBeforeGoingOverAnotherProgramsFile) {
  Start();
  struct Case {
    const char *what;
    const char *item;  // the request
    bool quits;
    bool chooser;
  } cases[] = {
      {"quit", "quit", true, false},
      {"open", "open", false, true},
      {"close", "close", false, false},
  };
  int copy = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!series_.loaded) {
      Item("open");
      Choose("p.param");
      ASSERT_TRUE(series_.loaded);
    }
    Change();
    const std::string theirs = "TILT SERIES theirs " + std::to_string(++copy) + "\nEND\n";
    y7::test::WriteFile(dir_ / "p.tlt", theirs);
    EXPECT_FALSE(LoopEnds([&] { Item(c.item); }));
    ASSERT_EQ(Windows("Close").size(), 1u);
    EXPECT_FALSE(LoopEnds([&] { Press("closedialog_save"); }));
    auto asked = Windows("Save");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(LoopEnds(
        [&] { gtk_button_clicked(GTK_BUTTON(lookup_widget(asked[0], "changeddialog_cancel"))); }));
    EXPECT_TRUE(Windows("Save").empty());
    EXPECT_EQ(Windows("Close").size(), 1u);
    EXPECT_TRUE(series_.loaded);
    EXPECT_FALSE(st_.flags & TomoGUIQuit);
    EXPECT_EQ(Status(), "NOT saved: p.tlt changed by another program");
    EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), theirs);

    EXPECT_FALSE(LoopEnds([&] { Press("closedialog_save"); }));
    asked = Windows("Save");
    ASSERT_EQ(asked.size(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoopEnds([&] { gtk_button_clicked(GTK_BUTTON(lookup_widget(asked[0], "changeddialog_overwrite"))); }),
              c.quits);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string kept = "p.tlt.~" + std::to_string(copy) + "~";
    // (The file chooser's toolkit writes warnings of its own there.)
    const std::string program = Main != nullptr ? Main : "seriesreg";
    const std::string line =
        program + ": " + path("p.tlt") + " saved; what the other program wrote is kept in " + path(kept) + "\n";
    EXPECT_EQ(err.find(line) != std::string::npos, c.quits) << err;
    EXPECT_EQ(err.find("kept in") != std::string::npos, c.quits) << err;
    EXPECT_FALSE(series_.loaded);
    EXPECT_TRUE(Windows("Close").empty());
    EXPECT_TRUE(Windows("Save").empty());
    EXPECT_TRUE(Windows("Error").empty());
    const std::string note = "saved; what the other program wrote is kept in " + kept;
    EXPECT_EQ(Status(), note);
    EXPECT_EQ(y7::test::ReadFile(dir_ / kept), theirs);
    TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
    ASSERT_TRUE(saved);
    EXPECT_NEAR(saved->geom[1].origin[0], 48 + 1.5 * copy, 0.1);
    GtkWidget *chooser = Chooser();
    EXPECT_EQ(chooser != nullptr, c.chooser);
    if (chooser != nullptr) {
      TomoGUIareaLeave(st_.area->widget, nullptr, &st_);
      EXPECT_EQ(Status(), note);
      gtk_button_clicked(GTK_BUTTON(lookup_widget(chooser, "filechooser_cancel_button")));
      Pump();
      EXPECT_EQ(Chooser(), nullptr);
      EXPECT_EQ(Status(), note);
    }
  }
  // The copies the open's and the close's saves kept were named in a status
  // line that goes with the window: a quit with no series open names them on
  // standard error too (the quit's own copy was named as it quit).
  ASSERT_FALSE(series_.loaded);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoopEnds([&] { Item("quit"); }));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string program = Main != nullptr ? Main : "seriesreg";
  for (int k = 1; k <= copy; ++k) {
    const std::string line = program + ": " + path("p.tlt") + " saved; what the other program wrote is kept in " +
                             path("p.tlt.~" + std::to_string(k) + "~") + "\n";
    EXPECT_EQ(err.find(line) != std::string::npos, k > 1) << err;
  }

  // A quit carried out by the error dialog's OK writes them too: a close's
  // save keeps a copy once more, then a series made anew from the tilt file
  // fails to be written by the close the quit asks for.
  st_.flags &= ~static_cast<uint32_t>(TomoGUIQuit);
  Open();
  ASSERT_EQ(TomoGUIreset(&st_), 0u);
  Change();
  y7::test::WriteFile(dir_ / "p.tlt", "TILT SERIES theirs " + std::to_string(++copy) + "\nEND\n");
  EXPECT_FALSE(LoopEnds([&] { Item("close"); }));
  EXPECT_FALSE(LoopEnds([&] { Press("closedialog_save"); }));
  const auto asked = Windows("Save");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(LoopEnds([&] { gtk_button_clicked(GTK_BUTTON(lookup_widget(asked[0], "changeddialog_overwrite"))); }));
  ASSERT_FALSE(series_.loaded);
  ASSERT_EQ(TomoGUIopen(path("p.param").c_str(), "s.tlt", &series_), 0u)
      << ::testing::PrintToString(y7::test::TakeErrors());
  ASSERT_EQ(TomoGUIreset(&st_), 0u);
  BreakSave();
  EXPECT_FALSE(LoopEnds([&] { Item("quit"); }));
  ASSERT_EQ(Windows("Error").size(), 1u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoopEnds([&] { Dismiss(); }));
  const std::string last = testing::internal::GetCapturedStderr();
  EXPECT_NE(last.find(program + ": " + path("p.tlt") + " saved; what the other program wrote is kept in " +
                      path("p.tlt.~" + std::to_string(copy) + "~") + "\n"),
            std::string::npos)
      << last;
}

// A save that finds the series file's lock held by another program waits
// with the window live: the status line and a "Waiting" dialog name the
// file, the save items are insensitive, and a second save, a close, an
// open or a revert meanwhile do nothing. The status line keeps saying so
// while the pointer moves over the display area and leaves it. The wait
// ends when the lock is free (the save is made) or is given up by the
// dialog's button, Escape, its window closed or a quit (Ctrl+Q, or the main
// window's close button, as the window system delivers them): nothing is
// written, no error is shown, the status line says why the series is
// unsaved, and a quit asks in the close dialog.
TEST_F(SeriesregWindow, SaveWaitsForTheLockLiveAndCanBeGivenUp) {
  Start();
  Change();
  Item("save");  // the series file exists from here
  ASSERT_EQ(Status(), "saved");
  struct Case {
    const char *what;
    std::function<void(GtkWidget *dialog, y7::test::FileLock &lock)> end;
    bool saved;
  };
  std::vector<Case> cases;
  for (const Cancel &c : Cancels("waitdialog_giveup"))
    cases.push_back({c.what, [c](GtkWidget *d, y7::test::FileLock &) { c.cancel(d); }, false});
  cases.push_back({"lock released", [](GtkWidget *, y7::test::FileLock &lock) { lock.Release(); }, true});
  cases.push_back({"quit: Ctrl+Q", [&](GtkWidget *, y7::test::FileLock &) { KeyIn(st_.top, GDK_q, GDK_CONTROL_MASK); },
                   false});
  cases.push_back({"quit: main window closed", [&](GtkWidget *, y7::test::FileLock &) { WindowClosed(st_.top); },
                   false});
  int shift = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Change();
    ++shift;
    const std::string before = y7::test::ReadFile(dir_ / "p.tlt");
    y7::test::FileLock lock(dir_ / "p.tlt");
    std::vector<std::string> seen;
    size_t waiting = 0, closes = 0;
    bool busy = false, save_sensitive = true, moved = true;
    Steps steps({[&] {
                   seen.push_back(Status());
                   // The pointer over the display area, then out of it.
                   GdkEventMotion motion{};
                   motion.type = GDK_MOTION_NOTIFY;
                   motion.x = 20;
                   motion.y = 30;
                   TomoGUIareaMotion(st_.area->widget, &motion, &st_);
                   seen.push_back(Status());
                   // The arrow keys and a drag move nothing: the save would
                   // not write the move, and "saved" would hide it.
                   Keys(GDK_Right, 2);
                   motion.x = 26;
                   motion.state = GDK_BUTTON1_MASK;
                   TomoGUIareaMotion(st_.area->widget, &motion, &st_);
                   moved = st_.img->pshiftset || st_.img->protset;
                   TomoGUIareaLeave(st_.area->widget, nullptr, &st_);
                   seen.push_back(Status());
                   waiting = Windows("Waiting").size();
                   busy = (st_.flags & TomoGUIBusy) != 0;
                   save_sensitive = GTK_WIDGET_SENSITIVE(W("save"));
                   for (const char *item : {"save", "close", "open", "revert"}) Item(item);
                   waiting += Windows("Waiting").size();
                   closes = Windows("Close").size() + (Chooser() != nullptr);
                 },
                 [&] {
                   auto dialogs = Windows("Waiting");
                   ASSERT_EQ(dialogs.size(), 1u);
                   c.end(dialogs[0], lock);
                 }});
    // From the main loop, as the program saves.
    {
      Watchdog watchdog(lock, 10);
      EXPECT_FALSE(LoopEnds([&] { Item("save"); }));
    }
    EXPECT_TRUE(steps.done());
    EXPECT_EQ(seen, std::vector<std::string>(3, "waiting for p.tlt: another program is updating it"));
    EXPECT_EQ(waiting, 2u) << "one Waiting dialog, before and after the second save";
    EXPECT_EQ(closes, 0u);
    EXPECT_TRUE(busy);
    EXPECT_FALSE(save_sensitive);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(Windows("Waiting").empty());
    EXPECT_TRUE(Windows("Error").empty());
    EXPECT_FALSE(st_.flags & TomoGUIBusy);
    EXPECT_TRUE(series_.loaded);
    if (c.saved) {
      EXPECT_EQ(Status(), "saved");
      EXPECT_FALSE(series_.shiftmodified);
      EXPECT_FALSE(GTK_WIDGET_SENSITIVE(W("save")));  // nothing left unsaved
      TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
      ASSERT_TRUE(saved);
      EXPECT_NEAR(saved->geom[1].origin[0], 48 + 1.5 * (shift + 1), 0.1);
    } else {
      EXPECT_EQ(Status(), "NOT saved: gave up waiting for p.tlt");
      EXPECT_TRUE(series_.shiftmodified);
      EXPECT_TRUE(GTK_WIDGET_SENSITIVE(W("save")));
      EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), before);
    }
    const bool quit = std::string(c.what).rfind("quit", 0) == 0;
    EXPECT_EQ(Windows("Close").size(), quit ? 1u : 0u);
    if (quit) {
      EXPECT_TRUE(st_.flags & TomoGUIQuit);
      Press("closedialog_cancel");
    }
    if (!c.saved) {
      lock.Release();
      EXPECT_FALSE(LoopEnds([&] { Item("save"); }));  // what the given-up save would have written
      EXPECT_EQ(Status(), "saved");
    }
    // The wait over, the arrow keys and a drag move the image again; each
    // is taken back, so that the next save writes the next change only.
    ASSERT_FALSE(st_.img->pshiftset || st_.img->protset);
    Keys(GDK_Right, 1);
    EXPECT_TRUE(st_.img->pshiftset) << "the arrow keys move nothing after the wait";
    Keys(GDK_Left, 1);
    GdkEventMotion drag{};
    drag.type = GDK_MOTION_NOTIFY;
    drag.x = 20;
    drag.y = 30;
    TomoGUIareaMotion(st_.area->widget, &drag, &st_);
    const double shift[2] = {st_.img->pshift[0], st_.img->pshift[1]};
    drag.state = GDK_BUTTON1_MASK;
    for (const double x : {26.0, 20.0}) {
      drag.x = x;
      TomoGUIareaMotion(st_.area->widget, &drag, &st_);
      if (x == 26) {
        EXPECT_NE(st_.img->pshift[0], shift[0]) << "a drag moves nothing after the wait";
      }
    }
    EXPECT_EQ(st_.img->pshift[0], shift[0]);
    EXPECT_EQ(st_.img->pshift[1], shift[1]);
  }
}

// The series file made a link to the raw tilt file while the window has the
// series open (symbolic or hard; the raw file holding other bytes, or the
// very bytes the window last saw there): every save refuses, from the File
// menu, the close dialog (of a quit, which then goes no further) and "Save
// over it" alike. Nothing is written, no question is asked, the error is
// shown and the status says why; once the series file is a file of its own
// again, the save goes on.
TEST_F(SeriesregWindow, NoSaveGoesIntoTheRawTiltFile) {
  Start();
  Change();
  Item("save");
  ASSERT_EQ(Status(), "saved");
  const std::string raw = y7::test::ReadFile(dir_ / "s.tlt");
  enum class Via { menu, close_of_quit, save_over_it };
  const struct Case {
    const char *what;
    bool symbolic, same_bytes;
    Via via;
  } cases[] = {
      {"symbolic link, other bytes, File Save", true, false, Via::menu},
      {"hard link, the same bytes, File Save", false, true, Via::menu},
      {"symbolic link, the same bytes, the Close dialog's Save of a quit", true, true, Via::close_of_quit},
      {"hard link, other bytes, Save over it", false, false, Via::save_over_it},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string series = y7::test::ReadFile(dir_ / "p.tlt");  // as the window last saved it
    const std::string before = c.same_bytes ? series : raw;
    y7::test::WriteFile(dir_ / "s.tlt", before);
    auto relink = [&] {
      std::filesystem::remove(dir_ / "p.tlt");
      if (c.symbolic)
        std::filesystem::create_symlink("s.tlt", dir_ / "p.tlt");
      else
        std::filesystem::create_hard_link(dir_ / "s.tlt", dir_ / "p.tlt");
    };
    Change();
    if (c.via == Via::save_over_it) {
      // Another program's file first: the save asks, and the link is made
      // while it asks.
      y7::test::WriteFile(dir_ / "p.tlt", "TILT SERIES theirs\nEND\n");
      Item("save");
      const auto asked = Windows("Save");
      ASSERT_EQ(asked.size(), 1u);
      relink();
      gtk_button_clicked(GTK_BUTTON(lookup_widget(asked[0], "changeddialog_overwrite")));
      Pump();
    } else if (c.via == Via::menu) {
      relink();
      Item("save");
    } else {
      relink();
      EXPECT_FALSE(LoopEnds([&] { Item("quit"); }));
      EXPECT_FALSE(LoopEnds([&] { Press("closedialog_save"); }));
      EXPECT_EQ(Windows("Close").size(), 1u);
      EXPECT_FALSE(st_.flags & TomoGUIQuit);
    }
    EXPECT_TRUE(Windows("Save").empty());
    const auto errors = Windows("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Lines(errors[0]), std::vector<std::string>{"series file is the raw tilt file, p.tlt (the same file as "
                                                         "s.tlt, which is only ever read); it is left as it was"});
    Dismiss();
    EXPECT_EQ(Status(), "NOT saved: p.tlt is the raw tilt file s.tlt");
    EXPECT_TRUE(series_.shiftmodified);
    EXPECT_EQ(y7::test::ReadFile(dir_ / "s.tlt"), before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~1~"));
    if (c.via == Via::close_of_quit) Press("closedialog_cancel");
    std::filesystem::remove(dir_ / "p.tlt");
    y7::test::WriteFile(dir_ / "p.tlt", series);
    Item("save");
    EXPECT_EQ(Status(), "saved");
  }
}

// The close dialog's save (of a quit) waits in the same way; while it
// waits the close dialog's buttons and Escape do nothing. Given up, the
// close dialog stays, the quit is no longer pending and the status says
// why; once the lock is free its save saves and the program quits.
TEST_F(SeriesregWindow, CloseDialogSaveWaitsForTheLockAndCanBeGivenUp) {
  Start();
  Change();
  Item("save");
  Change();
  const std::string before = y7::test::ReadFile(dir_ / "p.tlt");
  EXPECT_FALSE(LoopEnds([&] { Item("quit"); }));
  ASSERT_EQ(Windows("Close").size(), 1u);
  auto lock = std::make_unique<y7::test::FileLock>(dir_ / "p.tlt");
  std::string status;
  size_t closes = 0;
  bool loaded = false;
  Steps steps({[&] {
                 status = Status();
                 GtkWidget *close = Windows("Close").at(0);
                 for (const char *button : {"closedialog_close", "closedialog_cancel", "closedialog_save"})
                   gtk_button_clicked(GTK_BUTTON(lookup_widget(close, button)));
                 g_signal_emit_by_name(close, "close");
                 Pump();
                 closes = Windows("Close").size();
                 loaded = series_.loaded;
               },
               [&] { gtk_button_clicked(GTK_BUTTON(lookup_widget(Windows("Waiting").at(0), "waitdialog_giveup"))); }});
  {
    Watchdog watchdog(*lock, 10);
    EXPECT_FALSE(LoopEnds([&] { Press("closedialog_save"); }));
  }
  EXPECT_TRUE(steps.done());
  EXPECT_EQ(status, "waiting for p.tlt: another program is updating it");
  EXPECT_EQ(closes, 1u);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(series_.loaded);
  EXPECT_EQ(Windows("Close").size(), 1u);
  EXPECT_TRUE(Windows("Waiting").empty());
  EXPECT_TRUE(Windows("Error").empty());
  EXPECT_FALSE(st_.flags & TomoGUIQuit);
  EXPECT_EQ(Status(), "NOT saved: gave up waiting for p.tlt");
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), before);

  lock.reset();
  EXPECT_TRUE(LoopEnds([&] { Press("closedialog_save"); }));
  EXPECT_FALSE(series_.loaded);
  EXPECT_EQ(Status(), "saved");
  EXPECT_NE(y7::test::ReadFile(dir_ / "p.tlt"), before);
}

// The status line tells the state the series is in after each action: a
// correction after a save removes "saved", "NOT saved" stays while the
// series is unsaved, a close done at once leaves no "closing" and a run
// that failed no "aligning".
TEST_F(SeriesregWindow, StatusFollowsTheSeriesAfterEachAction) {
  Start();
  struct Case {
    const char *what;
    std::function<void()> before, action;
    const char *previous;  // the status before the action
    std::string status;
  } cases[] = {
      {"arrow key after a save",
       [&] {
         Change();
         Item("save");
       },
       [&] { Keys(GDK_Up, 1); }, "saved", ""},
      {"clear after a save",
       [&] {
         Change();
         Item("save");
       },
       [&] { Item("clear_all"); }, "saved", ""},
      {"arrow key after a failed save",
       [&] {
         Change();
         BreakSave();
         Item("save");
         Dismiss();
       },
       [&] { Keys(GDK_Up, 1); }, "NOT saved: p.tlt: is a directory",
       "NOT saved: p.tlt: is a directory"},
      {"failed align all",
       [&] {
         MendSave();
         Item("view_correlation");
         gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W("togglebutton_rotate")), TRUE);
         Pump();
       },
       [&] {
         Item("align_all");
         ASSERT_EQ(Windows("Error").size(), 1u);
         Dismiss();
       },
       nullptr, ""},
      {"close without changes",
       [&] {
         Item("revert");
         Item("view_overlay");
       },
       [&] { Item("close"); }, nullptr, ""},
  };
  for (const Case &c : cases) {
    c.before();
    if (c.previous != nullptr) {
      ASSERT_EQ(Status(), c.previous) << c.what;
    }
    c.action();
    Pump();
    EXPECT_EQ(Status(), c.status) << c.what;
  }
  EXPECT_FALSE(series_.loaded);
  EXPECT_TRUE(Windows("Close").empty());
}

// A Save beyond the user's file-size limit names the limit in bytes, as
// every writer of the suite does, and saves nothing.
TEST_F(SeriesregWindow, ASaveBeyondTheFileSizeLimitNamesIt) {
  Start();
  Change();
  const std::string tilt = y7::test::ReadFile(dir_ / "s.tlt");
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit none = was;
  none.rlim_cur = 0;
  // As the program does: a write beyond the limit fails, not the process.
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  Item("save");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  signal(SIGXFSZ, previous);
  const auto dialogs = Windows("Error");
  ASSERT_EQ(dialogs.size(), 1u);
  const auto lines = Lines(dialogs[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "write failure, p.tlt: file too large (the file-size limit is 0 bytes)");
  NothingSaved(tilt);
  Dismiss();
}

}  // namespace
}  // namespace y7::seriesreg::test
