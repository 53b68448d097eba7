// The display window: one section of an image (and of a second image of the
// same size) as grey levels in an OpenGL drawing area, with an optional
// status line that shows the value under the pointer.
//
// The section is converted to 8-bit levels once, when it is loaded; the
// drawing area holds it as textures (tiles no larger than the largest
// texture the OpenGL implementation takes) and redraws only scale them, so
// a zoom never makes a texture or a window larger than the screen.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <gtk/gtkgl.h>
#include <GL/gl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "pixels.h"
#include "y7/guigtk.h"
#include "y7/message.h"

using namespace y7::gtk;

namespace {

// GuigtkDisplayModuleInit registers these five rows as one block from E_GUIGTKDISPLAY to
// E_GUIGTKDISPLAY + 5, so adding a row means changing that upper end as well.
const ExceptionRow kErrors[] = {
    {"E_GUIGTKDISPLAY", "internal error (guigtkdisplay)"},
    {"E_GUIGTKDISPLAY_POS", "invalid position"},
    {"E_GUIGTKDISPLAY_SIZE", "images differ in size"},
    {"E_GUIGTKDISPLAY_TYPE", "element type cannot be displayed"},
    {"E_GUIGTKDISPLAY_DIM", "dimension count cannot be displayed"},
};

// The Window constructor clamps a finite positive zoom into this range, so later divisions by the
// zoom never meet zero.
constexpr double kZoomMin = 1.0 / 4096, kZoomMax = 4096;

// One image section ready to show.
struct Picture {
  // Shown in the window title; a file name, the caller's title or "image".
  std::string name;
  TypeCode type = 0;
  // Above 2, the title and the status line also give the section's coordinate.
  uint64_t dim = 0;
  uint64_t width = 0, height = 0, depth = 1;
  // Coordinate of the first element along each axis, 0 where the image gives none. It is added to
  // 0-based indices only when they are shown to the user.
  int64_t low[3] = {0, 0, 0};
  // 0-based; with low[2] = -10, section 15 is shown as z 5.
  uint64_t section = 0;
  // The values drawn as black and white; values between them are spread over the grey levels.
  double lo = 0, hi = 0;
  Buffer pixels;   // one grey level (rgb8: three bytes) per element, row 0 first
  Buffer raw;      // the section's elements, kept for the status line only
};

// Size, section and centre of the image described by meta.
struct Layout {
  // count is the number of elements in one section (width * height), not in the whole image.
  uint64_t width = 0, height = 0, depth = 1, count = 0;
  Position pos;
};

// Pushes the code with the image's name after its message and returns the code, so callers can
// return it directly.
uint32_t PushPath(uint32_t code, const char *what) { return ExceptionPushMsg(code, ", ", what, nullptr); }

// Checks a description and a position text; fills the layout.
int CheckLayout(const ImageMeta &meta, const char *pos, const char *name, Layout &out) {
  // Rejects what the window cannot show, then derives the section size. out is written only on
  // success, so a caller's layout stays as it was after a failure.
  if (meta.dim < 1 || meta.dim > 3 || !meta.size) return static_cast<int>(PushPath(E_GUIGTKDISPLAY_DIM, name));
  if (!Displayable(meta.type)) return static_cast<int>(PushPath(E_GUIGTKDISPLAY_TYPE, name));
  Layout l;
  l.width = meta.size[0];
  // Missing axes count as length 1, so a 1-D image becomes a single row and a 2-D image a single
  // section.
  l.height = meta.dim > 1 ? meta.size[1] : 1;
  l.depth = meta.dim > 2 ? meta.size[2] : 1;
  if (l.width == 0 || l.height == 0 || l.depth == 0) return static_cast<int>(PushPath(E_GUIGTKDISPLAY_DIM, name));
  uint64_t total = 0;
  // Proves that the byte size of the whole image fits in 64 bits. The later products of section,
  // count and element size are no larger and so need no checks of their own.
  if (MulSize(l.width, l.height, &l.count) != 0 || MulSize(l.count, l.depth, &total) != 0 ||
      MulSize(total, TypeSize(meta.type), &total) != 0) {
    return static_cast<int>(PushPath(E_CORE_OVERFLOW, name));
  }
  // Without a position the middle section is shown: depth 5 gives section 2, depth 1 gives section
  // 0.
  l.pos.section = l.depth / 2;
  if (pos && !ParsePosition(pos, meta.dim, meta.size, meta.low, l.pos)) {
    return static_cast<int>(ExceptionPushMsg(E_GUIGTKDISPLAY_POS, " \"", pos, "\"", nullptr));
  }
  out = l;
  return 0;
}

// Fills a picture from the elements of its section; 0x109 pushed when the
// memory for it cannot be had.
int Prepare(Picture &pic, const std::string &name, const ImageMeta &meta, const Layout &l, const void *section,
             const DisplayParam &p) {
  // The picture copies everything it needs, because meta and section belong to the caller and may
  // be gone while the window is still open.
  pic.name = name;
  pic.type = meta.type;
  pic.dim = meta.dim;
  pic.width = l.width;
  pic.height = l.height;
  pic.depth = l.depth;
  pic.section = l.pos.section;
  for (uint64_t a = 0; a < meta.dim; ++a) pic.low[a] = meta.low ? meta.low[a] : 0;
  // An explicit range is used only when low is below high. Equal, reversed or not-a-number limits
  // fail this test, and the range is then taken from the section's own values.
  if (p.low < p.high) {
    pic.lo = p.low;
    pic.hi = p.high;
  } else {
    const Range r = ValueRange(meta.type, section, l.count);
    pic.lo = r.lo;
    pic.hi = r.hi;
  }
  // rgb8 keeps its three bytes per element; every other type is reduced to one level.
  pic.pixels = Buffer(l.count * (meta.type == TypeRGB8 ? 3 : 1));
  if (!pic.pixels) return static_cast<int>(ExceptionPush(E_CORE_MEM));
  ToGrey(meta.type, section, l.count, pic.lo, pic.hi, pic.pixels.data());
  if (p.flags & DisplayFlagDetail) {
    // The grey levels cannot be turned back into values, so the status line needs the original
    // elements. Without the detail flag this second buffer is not allocated.
    pic.raw = Buffer(l.count * TypeSize(meta.type));
    if (!pic.raw) return static_cast<int>(ExceptionPush(E_CORE_MEM));
    std::memcpy(pic.raw.data(), section, pic.raw.size());
  }
  if (p.flags & DisplayFlagLog) {
    MessageFormatBegin("%s: %lu", pic.name.c_str(), static_cast<unsigned long>(pic.width));
    for (uint64_t a = 1; a < meta.dim; ++a) MessageFormatPrint(" x %lu", static_cast<unsigned long>(meta.size[a]));
    MessageFormatPrint(", %s", TypeIdent(meta.type));
    // Adds low[2] so that the message names the section by the same coordinate as the title.
    if (meta.dim > 2) MessageFormatPrint(", section %ld", static_cast<long>(pic.section + pic.low[2]));
    MessageFormatEnd(", range %g .. %g\n", pic.lo, pic.hi);
  }
  return 0;
}

// Holds one or two pictures and the widgets that show them. After a successful Show the object
// belongs to its GTK window and deletes itself in OnDestroy; until then the creator must delete
// it. OpenGL work happens between GuigtkAreaBegin and GuigtkAreaEnd, in the expose and unrealize
// handlers; the other handlers only change state and ask for a redraw.
class Window {
 public:
  Window(std::unique_ptr<Picture> first, std::unique_ptr<Picture> second, const DisplayParam &p, const Layout &l)
      : detail_(p.flags & DisplayFlagDetail) {
    // The first picture must exist, as it is dereferenced below; the second may be null, and the
    // space key then changes nothing.
    pics_[0] = std::move(first);
    pics_[1] = std::move(second);
    // Zero, negative, infinite or not-a-number zoom means 1.
    zoom_ = std::isfinite(p.zoom) && p.zoom > 0 ? std::clamp(p.zoom, kZoomMin, kZoomMax) : 1.0;
    const Picture &pic = *pics_[0];
    // The centre is in picture elements. A given position aims at the middle of its element, so x
    // = 10 gives 10.5; otherwise the middle of the picture is used, 256 for a width of 512.
    cx_ = l.pos.has_centre ? static_cast<double>(l.pos.x) + 0.5 : static_cast<double>(pic.width) / 2;
    cy_ = l.pos.has_centre ? static_cast<double>(l.pos.y) + 0.5 : static_cast<double>(pic.height) / 2;
  }

  // Builds and shows the window; false with the failure pushed.
  bool Show(bool own_loop) {
    own_loop_ = own_loop;
    const Picture &pic = *pics_[0];
    const uint64_t size[2] = {Zoomed(pic.width), Zoomed(pic.height)};
    // The area comes first because it is the one step here that reports failure. If it fails, no
    // handler refers to this object yet and the caller can delete it.
    area_ = GuigtkAreaCreate(size);
    if (!area_) return false;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Retitle();
    GtkWidget *box = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_box_pack_start(GTK_BOX(box), area_->widget, TRUE, TRUE, 0);
    if (detail_) {
      status_ = gtk_label_new("");
      gtk_misc_set_alignment(GTK_MISC(status_), 0, 0.5);
      gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
      // A drawing area does not receive pointer events unless they are asked for, and this has to
      // happen before the widget is realized by gtk_widget_show_all below.
      gtk_widget_add_events(area_->widget, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
      g_signal_connect(area_->widget, "motion-notify-event", G_CALLBACK(OnMotion), this);
      g_signal_connect(area_->widget, "leave-notify-event", G_CALLBACK(OnLeave), this);
    }
    g_signal_connect(area_->widget, "expose-event", G_CALLBACK(OnExpose), this);
    g_signal_connect(area_->widget, "unrealize", G_CALLBACK(OnUnrealize), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    // The handlers are connected before this call, so the first expose already finds them.
    gtk_widget_show_all(window_);
    return true;
  }

 private:
  // Window pixels needed for n elements, rounded up: 5 elements at zoom 0.5 need 3. The upper cap
  // keeps the conversion to an integer in range; GuigtkAreaCreate then limits the size to the
  // screen.
  uint64_t Zoomed(uint64_t n) const {
    const double z = std::ceil(static_cast<double>(n) * zoom_);
    return z < 1 ? 1 : z > 1e9 ? 1000000000u : static_cast<uint64_t>(z);
  }

  const Picture &Shown() const { return *pics_[shown_]; }

  // Must be called again whenever shown_ changes, since the name and section come from the shown
  // picture.
  void Retitle() {
    const Picture &pic = Shown();
    std::string title;
    if (GuigtkDisplayVersion) title = std::string(GuigtkDisplayVersion) + ": ";
    title += pic.name;
    if (pic.dim > 2) title += ", z " + std::to_string(static_cast<int64_t>(pic.section) + pic.low[2]);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  // Lower left corner of the picture in the drawing area (y upwards).
  void Origin(int w, int h, double &ox, double &oy) const {
    // Places the point (cx_, cy_) in the middle of the area: a width of 800 with cx_ = 256 at zoom
    // 1 gives 144. A picture larger than the area gets a negative origin and is cut at the edges.
    // Draw and ShowPoint both use this, so the status line matches what is drawn.
    ox = std::floor(w / 2 - cx_ * zoom_);
    oy = std::floor(h / 2 - cy_ * zoom_);
  }

  // Needs the area's OpenGL context to be current when textures exist. Setting uploaded_ to -1
  // makes the next Draw upload again.
  void DeleteTextures() {
    if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    textures_.clear();
    tiles_.clear();
    uploaded_ = -1;
  }

  // Uploads the shown picture as textures; smaller tiles when the
  // implementation refuses a size it announced.
  void Upload() {
    DeleteTextures();
    const Picture &pic = Shown();
    GLint max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
    const bool rgb = pic.type == TypeRGB8;
    // Enlarged elements keep sharp edges; a reduced picture is interpolated.
    const GLenum filter = zoom_ >= 1 ? GL_NEAREST : GL_LINEAR;
    // The rows of pixels follow each other without padding, while OpenGL assumes 4-byte aligned
    // rows by default. A grey picture 5 elements wide would otherwise be read with a skew.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // With the full picture width as row length, the skip values below select a tile inside the
    // one pixel buffer, so no tile has to be copied out first.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pic.width));
    // Halves the tile size after each failure, for example 4096, 2048 and so on down to 64. If
    // even 64 fails, no tiles remain and Draw only clears the area.
    for (uint64_t limit = std::max<GLint>(max, 64); limit >= 64; limit /= 2) {
      // Clears errors left by earlier calls, so that the check after the loop over the tiles
      // reports this attempt alone.
      while (glGetError() != GL_NO_ERROR) {
      }
      tiles_ = Tiles(pic.width, pic.height, limit);
      textures_.assign(tiles_.size(), 0);
      glGenTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
      for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const Tile &t = tiles_[i];
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, static_cast<GLint>(t.x));
        glPixelStorei(GL_UNPACK_SKIP_ROWS, static_cast<GLint>(t.y));
        glTexImage2D(GL_TEXTURE_2D, 0, rgb ? GL_RGB8 : GL_LUMINANCE8, static_cast<GLsizei>(t.w),
                     static_cast<GLsizei>(t.h), 0, rgb ? GL_RGB : GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     pic.pixels.data());
      }
      if (glGetError() == GL_NO_ERROR) break;
      DeleteTextures();
    }
    // Pixel-store settings belong to the context and outlast this call, so they go back to their
    // defaults.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    // Set last, because DeleteTextures resets it to -1.
    uploaded_ = shown_;
  }

  void Draw() {
    const int w = area_->widget->allocation.width, h = area_->widget->allocation.height;
    // Covers the first draw, a switch of pictures and a widget that was realized again; other
    // redraws reuse the textures.
    if (uploaded_ != shown_) Upload();
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // One unit is one window pixel with the origin at the lower left, which lets Origin and the
    // zoom give vertex positions directly. Row 0 of the picture is therefore drawn at the bottom.
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    // Shows the texture's levels as they are, without mixing in the current colour.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    double ox = 0, oy = 0;
    Origin(w, h, ox, oy);
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      const Tile &t = tiles_[i];
      // A tile's edges come from element positions, so neighbouring tiles share the same edge.
      // With ox = 10 and zoom 0.5, a tile at x = 2048 of width 952 runs from 1034 to 1510.
      const double x0 = ox + static_cast<double>(t.x) * zoom_, x1 = ox + static_cast<double>(t.x + t.w) * zoom_;
      const double y0 = oy + static_cast<double>(t.y) * zoom_, y1 = oy + static_cast<double>(t.y + t.h) * zoom_;
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      glBegin(GL_QUADS);
      glTexCoord2d(0, 0);
      glVertex2d(x0, y0);
      glTexCoord2d(1, 0);
      glVertex2d(x1, y0);
      glTexCoord2d(1, 1);
      glVertex2d(x1, y1);
      glTexCoord2d(0, 1);
      glVertex2d(x0, y1);
      glEnd();
    }
    glDisable(GL_TEXTURE_2D);
  }

  static gboolean OnExpose(GtkWidget *, GdkEventExpose *, gpointer data) {
    auto *self = static_cast<Window *>(data);
    // A failed begin must not be followed by GuigtkAreaEnd, so the handler leaves at once. TRUE
    // stops further handling of the expose event.
    if (GuigtkAreaBegin(self->area_) != 0) return TRUE;
    self->Draw();
    GuigtkAreaDraw(self->area_);
    GuigtkAreaEnd(self->area_);
    return TRUE;
  }

  // The textures live in the widget's OpenGL context and have to be deleted while that can still
  // be made current. If the widget is realized again, Draw uploads them anew.
  static void OnUnrealize(GtkWidget *, gpointer data) {
    auto *self = static_cast<Window *>(data);
    if (GuigtkAreaBegin(self->area_) != 0) return;
    self->DeleteTextures();
    GuigtkAreaEnd(self->area_);
  }

  // The status line: the position and value of the shown picture under the
  // window point (x, y) of the area; empty outside the picture.
  void ShowPoint(double x, double y) {
    const Picture &pic = Shown();
    const GtkWidget *w = area_->widget;
    const int ww = w->allocation.width, wh = w->allocation.height;
    double ox = 0, oy = 0;
    Origin(ww, wh, ox, oy);
    // Reverses Draw's mapping for the middle of the window pixel. At zoom 4 and ox = 100, x = 109
    // gives 9.5 / 4, which is element 2.
    const double fx = std::floor((x + 0.5 - ox) / zoom_);
    // Event coordinates run downwards and picture rows upwards, so y is flipped: in an area 600
    // high with oy = 0 at zoom 1, y = 599 is row 0.
    const double fy = std::floor((wh - y - 0.5 - oy) / zoom_);
    std::string text;
    // Tested as floating point before the conversion, since a negative value cannot be converted
    // to an unsigned index.
    if (fx >= 0 && fy >= 0 && fx < static_cast<double>(pic.width) && fy < static_cast<double>(pic.height)) {
      const auto ix = static_cast<uint64_t>(fx), iy = static_cast<uint64_t>(fy);
      const uint64_t at = (iy * pic.width + ix) * TypeSize(pic.type);
      // Appended piece by piece: gcc 12 at -O3 gives a false -Wrestrict on
      // the operator+ that puts a literal before a string.
      text = std::to_string(static_cast<int64_t>(ix) + pic.low[0]);
      text += ' ';
      text += std::to_string(static_cast<int64_t>(iy) + pic.low[1]);
      if (pic.dim > 2) {
        text += ' ';
        text += std::to_string(static_cast<int64_t>(pic.section) + pic.low[2]);
      }
      text += ": ";
      // raw is filled only with the detail flag. The handlers that lead here are connected, and
      // status_ is set, under the same flag.
      text += ValueText(pic.type, pic.raw.data() + at);
    }
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }

  static gboolean OnMotion(GtkWidget *, GdkEventMotion *e, gpointer data) {
    auto *self = static_cast<Window *>(data);
    // Remembered so that OnKey can refresh the status line without a pointer movement.
    self->pointer_[0] = e->x;
    self->pointer_[1] = e->y;
    self->pointer_in_ = true;
    self->ShowPoint(e->x, e->y);
    return FALSE;
  }

  static gboolean OnLeave(GtkWidget *, GdkEventCrossing *, gpointer data) {
    static_cast<Window *>(data)->pointer_in_ = false;
    gtk_label_set_text(GTK_LABEL(static_cast<Window *>(data)->status_), "");
    return FALSE;
  }

  static gboolean OnKey(GtkWidget *, GdkEventKey *e, gpointer data) {
    auto *self = static_cast<Window *>(data);
    switch (e->keyval) {
      case GDK_q: case GDK_Q: case GDK_Escape:
        // This ends in OnDestroy, which deletes self, so nothing may use self afterwards.
        gtk_widget_destroy(self->window_);
        return TRUE;
      case GDK_space:
        if (self->pics_[1]) {
          // Swaps 0 and 1. The textures are not touched here because no context is current; Draw
          // sees that uploaded_ differs from shown_.
          self->shown_ ^= 1;
          self->Retitle();
          gtk_widget_queue_draw(self->area_->widget);
          // The pointer stays where it was: the status line now shows the
          // value of the picture shown there.
          if (self->status_ != nullptr && self->pointer_in_) self->ShowPoint(self->pointer_[0], self->pointer_[1]);
        }
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void OnDestroy(GtkWidget *, gpointer data) {
    auto *self = static_cast<Window *>(data);
    // Quits only a loop that Run started; a host's own main loop keeps running. The flag has to be
    // read before self is deleted.
    if (self->own_loop_) gtk_main_quit();
    delete self;
  }

  std::unique_ptr<Picture> pics_[2];
  int shown_ = 0;
  // Index of the picture held in the textures, -1 for none.
  int uploaded_ = -1;
  bool detail_ = false;
  bool pointer_in_ = false;   // the pointer is over the area, at pointer_
  double pointer_[2] = {0, 0};
  bool own_loop_ = false;
  // zoom_ is window pixels per element; cx_ and cy_ are in elements, with y counted upwards from
  // row 0.
  double zoom_ = 1, cx_ = 0, cy_ = 0;
  // Not freed by this class: the area's widget frees it through its own "destroy" handler.
  GuigtkArea *area_ = nullptr;
  GtkWidget *window_ = nullptr;
  // Null without the detail flag.
  GtkWidget *status_ = nullptr;
  // Parallel to tiles_: texture i holds tile i.
  std::vector<GLuint> textures_;
  std::vector<Tile> tiles_;
};

// The version word is compared before any other field of the parameters is used.
int CheckParam(const DisplayParam *p) {
  if (!p || p->word != DisplayParamVersion) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  return 0;
}

// Runs the window: at once inside a running main loop, else until it closes.
int Run(std::unique_ptr<Picture> first, std::unique_ptr<Picture> second, const DisplayParam &p, const Layout &l) {
  // GuigtkInit returns at once when it has already succeeded, so each display can call it.
  if (int status = GuigtkInit()) return status;
  // Read before the window exists and passed on to it, so that the same answer decides both who
  // starts the loop and who quits it.
  const bool own_loop = !LoopRunning();
  auto *w = new Window(std::move(first), std::move(second), p, l);
  if (!w->Show(own_loop)) {
    // Show failed before any handler was connected, so the object is still owned here. After
    // success w must not be used, because closing the window deletes it.
    delete w;
    return static_cast<int>(ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_GUIGTKDISPLAY));
  }
  if (own_loop) gtk_main();
  return 0;
}

// Opens one file and reads the section the layout names.
int Load(const char *file, const char *pos, const DisplayParam &p, std::unique_ptr<Picture> &out, Layout &l) {
  // On failure out may already hold a picture that is only partly filled, so callers must look at
  // the status before using it.
  const ImageioParam *io = p.param ? p.param : &ImageioParamDefault;
  ImageMeta meta{};
  Imageio *h = ImageioOpenReadOnly(file, &meta, io);
  if (!h) return static_cast<int>(ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_GUIGTKDISPLAY));
  int status = CheckLayout(meta, pos, file, l);
  if (status == 0) {
    // A mapped file is read in place; no copy of the section is made.
    const uint64_t first = l.pos.section * l.count;
    // Positions are counted in elements from the start of the image: section 3 of a 100 x 50 image
    // starts at 15000.
    void *section = ImageioBeginRead(h, first, l.count);
    if (!section) {
      status = static_cast<int>(ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_GUIGTKDISPLAY));
    } else {
      out = std::make_unique<Picture>();
      status = Prepare(*out, file, meta, l, section, p);
      // A begun read is ended even when Prepare failed; the earlier failure is the one returned.
      const int ended = ImageioEndRead(h, first, l.count, section);
      if (status == 0) status = ended;
    }
  }
  // Reached on every path once the file is open. A failure to close is reported only if nothing
  // failed before.
  const int closed = ImageioClose(h);
  return status ? status : closed;
}

}  // namespace

extern "C" {

// When set, it is put in front of the picture name in window titles; null leaves the name alone.
const char *GuigtkDisplayVersion = nullptr;

// data is the whole image, of which one section is converted before any window is made. The window
// keeps no pointer to data. Inside a running main loop the call returns with the window open,
// otherwise once it is closed.
int GuigtkDisplayCreate(const char *title, const ImageMeta *meta, const DisplayParam *p, const void *data,
                        const char *pos, uint64_t reserved) {
  if (int status = CheckParam(p)) return status;
  if (!meta || !data || reserved != 0) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  const char *name = title ? title : "image";
  Layout l;
  if (int status = CheckLayout(*meta, pos, name, l)) return status;
  // Byte offset of the section: section 3 of a 100 x 50 image with 2-byte elements starts at byte
  // 30000.
  const auto *section = static_cast<const uint8_t *>(data) + l.pos.section * l.count * TypeSize(meta->type);
  auto pic = std::make_unique<Picture>();
  if (int status = Prepare(*pic, name, *meta, l, section, *p)) return status;
  return Run(std::move(pic), nullptr, *p, l);
}

int GuigtkDisplayCreateFile(const char *file, const char *pos, const char *file2, const DisplayParam *p) {
  if (int status = CheckParam(p)) return status;
  if (!file) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  std::unique_ptr<Picture> first, second;
  Layout l, l2;
  if (int status = Load(file, pos, *p, first, l)) return status;
  if (file2) {
    // The position is checked against each file's own size and low coordinates, so the two section
    // indices can differ.
    if (int status = Load(file2, pos, *p, second, l2)) return status;
    // Both pictures are drawn with one centre, zoom and window size, so width and height must
    // agree. Depth and element type may differ.
    if (second->width != first->width || second->height != first->height) {
      return static_cast<int>(ExceptionPushMsg(E_GUIGTKDISPLAY_SIZE, ", ", file, " and ", file2, nullptr));
    }
  }
  // Only the first file's layout sets the centre.
  return Run(std::move(first), std::move(second), *p, l);
}

int GuigtkDisplayModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_GUIGTKDISPLAY, E_GUIGTKDISPLAY + 5));
}

const ModuleDescriptor GuigtkDisplayModule = {"guigtkdisplay", "2.4.1140", CoreNotice, "201511121143",
                                              GuigtkDisplayModuleInit, nullptr, nullptr};

}  // extern "C"
