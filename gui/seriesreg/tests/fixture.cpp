/*
 * Writes small synthetic tilt series to a temporary directory, opens them through the model and
 * records what the model asks of its display. SetUp must come first, since it enters that
 * directory, where the relative names Write puts into its files are looked up; Write then makes
 * the files, and Open reads them into series_ and st_. The display callbacks keep no state of
 * their own and log through port_.data into log_. TearDown closes a series still open.
 */
#include "fixture.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "y7/fourierop.h"
#include "y7/imageio.h"
#include "y7/reconalign.h"
#include "y7/reconio.h"

namespace y7::seriesreg::test {
namespace {

// Blobs near the centre only: every window's content fades to 0 before its
// edges, so cyclic correlation sees no cut.
struct Blob {
  double x, y, s, a;
};

// Built once from a fixed seed, so every image samples the same field. Centres fall in 32..64 and
// s in 2..4.5: a 64 pixel window about 48 spans 16..80, which leaves at least 16 pixels, over 3 s,
// between an unmoved centre and the edge.
const std::vector<Blob> &Blobs() {
  static const std::vector<Blob> blobs = [] {
    std::vector<Blob> b;
    uint64_t seed = 12345;
    auto next = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    // Braces evaluate their values left to right, so the four draws keep a fixed order.
    for (int k = 0; k < 40; ++k) b.push_back({32 + 32 * next(), 32 + 32 * next(), 2 + 2.5 * next(), next() * 2 - 1});
    return b;
  }();
  return blobs;
}

int Index(TomoGUIView *v) { return v == v->ref ? 0 : 1; }

}  // namespace

float SeriesregTest::Field(double x, double y) {
  double sum = 0;
  for (const Blob &b : Blobs()) {
    const double dx = x - b.x, dy = y - b.y;
    sum += b.a * std::exp(-(dx * dx + dy * dy) / (2 * b.s * b.s));
  }
  return static_cast<float>(sum);
}

void SeriesregTest::SetUp() {
  ReaderTest::SetUp();
  for (const ModuleDescriptor *m : {&AnglefileModule, &TomoseriesModule, &TomometaModule, &TomowindowModule,
                                    &DudarizedModule, &WindowFourierModule, &PolarModule})
    m->init(nullptr);
  cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  port_.data = &log_;
  port_.status = [](void *d, TomoGUIState *, const char *text) {
    static_cast<PortLog *>(d)->status.emplace_back(text);
  };
  port_.sensitive = [](void *d, TomoGUIState *) { ++static_cast<PortLog *>(d)->sensitive; };
  port_.texload = [](void *d, TomoGUIState *, TomoGUIView *v) -> uint32_t {
    if (v->texdata == nullptr) return 0;  // nothing to show: the view stays as it was
    ++static_cast<PortLog *>(d)->texloads;
    v->textured = 1;
    return 0;
  };
  port_.queuedraw = [](void *d, TomoGUIState *) { ++static_cast<PortLog *>(d)->draws; };
  port_.events = [](void *d, TomoGUIState *st) -> uint32_t {
    auto *l = static_cast<PortLog *>(d);
    ++l->events;
    // Logged before raise_bits goes in. The count has already moved on, so the first call is 1 and
    // a setting of 0 never matches.
    l->shown.emplace_back(st->ref != nullptr && st->ref->loaded ? st->ref->index : TomoGUINone,
                          st->img != nullptr && st->img->loaded ? st->img->index : TomoGUINone);
    // what a stop button or an error dialog does while the events run
    if (l->events == l->raise_after) st->flags |= l->raise_bits;
    return l->events == l->quit_after ? 1u : 0u;
  };
  port_.entry = [](void *d, TomoGUIView *, const char *text) { static_cast<PortLog *>(d)->entries.emplace_back(text); };
  port_.toggleget = [](void *d, TomoGUIView *v) { return static_cast<PortLog *>(d)->toggles[Index(v)]; };
  port_.toggleset = [](void *d, TomoGUIView *v, bool on) {
    static_cast<PortLog *>(d)->toggles[Index(v)] = on;
    v->visible = !v->visible;  // what the button's handler does
  };
  TomoGUIdisplaySet(&port_);
}

void SeriesregTest::TearDown() {
  if (series_.loaded) TomoGUIfinal(&series_);
  TomoGUIdisplaySet(nullptr);
  std::filesystem::current_path(cwd_);
  ReaderTest::TearDown();
}

void SeriesregTest::Write(const std::vector<Placement> &images, uint64_t win, const std::string &window_extra,
                          const std::string &series_extra) {
  const double c = kN / 2.0;
  std::vector<float> stack(kN * kN * images.size());
  std::string tlt = "TILT SERIES t\nAXIS TILT AZIMUTH 0\n";
  for (size_t k = 0; k < images.size(); ++k) {
    const Placement &p = images[k];
    const double cs = std::cos(p.angle), sn = std::sin(p.angle);
    for (uint64_t y = 0; y < kN; ++y)
      for (uint64_t x = 0; x < kN; ++x) {
        // pixel x shows the field at Rot(-angle)(x - c - d) + c
        const double u = static_cast<double>(x) - c - p.dx, v = static_cast<double>(y) - c - p.dy;
        // With dx = 4 and no turn, pixel x = 52 reads the field at 48, so the content moves by +4.
        // In the stack x runs fastest, then y, then the image.
        stack[(k * kN + y) * kN + x] = Field(cs * u + sn * v + c, -sn * u + cs * v + c);
      }
    // Images count from 1, slices of the stack from 0. Every origin stays at 48, so the placement
    // is left for the alignment to find. extra needs its own leading space.
    tlt += "IMAGE " + std::to_string(k + 1) + " FILE stack.img[" + std::to_string(k) + "] TILT ANGLE " +
           std::to_string(p.tilt) + " ORIGIN [48 48]" + p.extra + "\n";
  }
  tlt += "END\n";
  // A new series: the series file a former one saved is gone with it.
  std::filesystem::remove(dir_ / "p.tlt");
  uint64_t size[3] = {kN, kN, images.size()};
  ImageMeta m{3, size, nullptr, TypeReal32, 0};
  ASSERT_EQ(ImageioOut(path("stack.img").c_str(), &m, stack.data(), nullptr), 0);
  y7::test::WriteFile(dir_ / "s.tlt", tlt);
  y7::test::WriteFile(dir_ / "p.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n" + series_extra +
                                            "  window {\n    size: {" + std::to_string(win) + ", " +
                                            std::to_string(win) + "}\n" + window_extra + "  }\n}\n");
}

void SeriesregTest::Open() {
  // A failed assertion leaves only this function, so the test goes on with st_ not filled in. A
  // second Open does not reset the flags and modes in st_.
  ASSERT_EQ(TomoGUIopen(path("p.param").c_str(), nullptr, &series_), 0u)
      << ::testing::PrintToString(y7::test::TakeErrors());
  st_.series = &series_;
  st_.ref = &series_.refview;
  st_.img = &series_.imgview;
  st_.zoom = 1;
}

}  // namespace y7::seriesreg::test
