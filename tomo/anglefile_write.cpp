// Module "anglefile": the writer of tilt files.
#include "anglefile_internal.h"

// ---------------------------------------------------------------------------
// Writer.

namespace {

// Whether v, written with prec digits after the point, shows a digit other
// than 0. A value that prints as zero ("-0.000") reads back as zero, so it is
// left out wherever a zero is, and written as a zero where a line is always
// written: writing what was read is then a fixed point.
bool Shows(double v, int prec) {
  if (std::isnan(v)) return true;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  return std::any_of(buf, r.ptr, [](char c) { return c >= '1' && c <= '9'; });
}

// printf-style conversions of the writer's formats, independent of the
// locale: the digits come from std::to_chars, which rounds as printf does in
// the C locale; the flags and field widths are applied here.
class TextOut {
 public:
  void Put(std::string_view s) { text_.append(s); }

  // %u, %lu, %ld and %-Nu.
  template <class I>
  void Int(I v, int width = 0, bool left = false) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width, left);
  }

  // %[-][ ][width].<prec>f
  void Fixed(double v, int prec, int width = 0, bool left = false, bool space = false) {
    Real(v, std::chars_format::fixed, prec, width, left, space);
  }
  // %-.<prec>g
  void General(double v, int prec) { Real(v, std::chars_format::general, prec, 0, false, false); }

  const std::string &str() const { return text_; }

 private:
  void Real(double v, std::chars_format fmt, int prec, int width, bool left, bool space) {
    // A value too small for the precision is written as the zero it reads
    // back as, never as "-0.000".
    if (fmt == std::chars_format::fixed && std::isfinite(v) && !Shows(v, prec)) v = 0.0;
    char buf[400];  // DBL_MAX in fixed notation has 309 digits before the point
    char *p = buf;
    if (space && !std::signbit(v)) *p++ = ' ';
    auto r = std::to_chars(p, buf + sizeof buf, v, fmt, prec);
    Field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width, left);
  }
  void Field(std::string_view s, int width, bool left) {
    const size_t pad = width > 0 && s.size() < static_cast<size_t>(width) ? width - s.size() : 0;
    if (!left) text_.append(pad, ' ');
    text_.append(s);
    if (left) text_.append(pad, ' ');
  }

  std::string text_;
};

void WriteParamHead(TextOut &o) { o.Put("\n\n   PARAMETER\n\n"); }

void WriteLength(TextOut &o, std::string_view label, double metres, double factor, std::string_view unit) {
  o.Put(label);
  o.General(metres * factor, 10);
  o.Put(unit);
}

void WriteAngleLine(TextOut &o, std::string_view label, double v) {
  o.Put(label);
  o.Fixed(v, 3, 8, true, true);
  o.Put("\n");
}

void WriteImageKey(TextOut &o, const AnglefileImage &img) {
  o.Put("   IMAGE ");
  o.Int(img.number, 4, true);
}

void WriteHeader(TextOut &o, const Anglefile *t) {
  o.Put("\n TILT SERIES ");
  o.Put(t->pool);
  o.Put("\n\n");
  o.Put(" (* file generated automagically by ");
  o.Put(Main ? Main : "");
  o.Put(" *)\n\n");
  o.Put(" (* ");
  o.Int(t->naxes);
  o.Put(t->naxes == 1 ? " axis" : " axes");
  if (t->norients != 1) {
    o.Put(", ");
    o.Int(t->norients);
    o.Put(" groups");
  }
  o.Put(" *)\n (* ");
  o.Int(t->nimages);
  o.Put(t->nimages == 1 ? " image" : " images");
  o.Put(", ");
  o.Int(t->nfiles);
  o.Put(t->nfiles == 1 ? " file" : " files");
  // A series without a valid reference image (one built by hand) gets no
  // reference comment instead of a read outside the image array.
  if (t->refimage < t->nimages) {
    const AnglefileImage &ref = t->images[t->refimage];
    o.Put(" *)\n (* coordinate reference ");
    o.Int(ref.number);
    if (ref.file < t->nfiles) {
      o.Put(", file ");
      o.Put(PoolText(t, t->files[ref.file].name));
    }
  }
  o.Put(" *)\n");
}

void WriteSeriesParams(TextOut &o, const Anglefile *t) {
  if (t->pixelsize > 0) {
    WriteParamHead(o);
    WriteLength(o, "     PIXEL SIZE ", t->pixelsize, 1e9, " nm\n");
  }
  if (t->cs > 0 || t->wavelength > 0) {
    WriteParamHead(o);
    if (t->wavelength > 0) WriteLength(o, "     WAVELENGTH ", t->wavelength, 1e9, " nm\n");
    if (t->cs > 0) WriteLength(o, "     SPHERICAL ABERRATION ", t->cs, 1000, " mm\n");
    if (t->divergence > 0 && Shows(t->divergence * 1000, 3)) {
      o.Put("     ILLUMINATION DIVERGENCE ");
      o.Fixed(t->divergence * 1000, 3, 8);
      o.Put(" mrad\n");
    }
    if (t->focusspread > 0 && Shows(t->focusspread * 1e9, 3)) {
      o.Put("     FOCUS SPREAD ");
      o.Fixed(t->focusspread * 1e9, 3, 8);
      o.Put(" nm\n");
    }
  }
  if (Shows(t->psi, 3) || Shows(t->theta, 3) || Shows(t->phi, 3)) {
    WriteParamHead(o);
    if (Shows(t->psi, 3)) WriteAngleLine(o, "     PSI   ", t->psi);
    if (Shows(t->theta, 3)) WriteAngleLine(o, "     THETA ", t->theta);
    if (Shows(t->phi, 3)) WriteAngleLine(o, "     PHI   ", t->phi);
  }
  if (Shows(t->origin[0], 3) || Shows(t->origin[1], 3) || Shows(t->origin[2], 3)) {
    WriteParamHead(o);
    o.Put("     ORIGIN  [ ");
    o.Fixed(t->origin[0], 3);
    o.Put(" ");
    o.Fixed(t->origin[1], 3);
    o.Put(" ");
    o.Fixed(t->origin[2], 3);
    o.Put(" ]\n");
  }
}

// One kind of optional image line: "\n" before the first line of the kind.
template <class Has, class Line>
void WriteOptional(TextOut &o, const Anglefile *t, const std::vector<uint64_t> &group, Has has, Line line) {
  bool first = true;
  for (uint64_t i : group) {
    if (!has(t->images[i], t->geom[i])) continue;
    if (first) o.Put("\n");
    first = false;
    WriteImageKey(o, t->images[i]);
    line(t->images[i], t->geom[i]);
  }
}

void WriteGroup(TextOut &o, const Anglefile *t, uint64_t axis, uint64_t k, const std::vector<uint64_t> &group) {
  const AnglefileOrient &g = t->orients[k];
  if (Shows(g.psi, 3) || Shows(g.theta, 3) || k != 0 || Shows(g.phi, 3)) {
    o.Put("\n\n   ORIENTATION\n\n");
    if (Shows(g.psi, 3)) WriteAngleLine(o, "     PSI   ", g.psi);
    if (Shows(g.theta, 3)) WriteAngleLine(o, "     THETA ", g.theta);
    if (k != 0 || Shows(g.phi, 3)) WriteAngleLine(o, "     PHI   ", g.phi);
  }
  using Img = const AnglefileImage &;
  using Geo = const AnglefileGeom &;
  WriteOptional(
      o, t, group, [t](Img img, Geo) { return img.file < t->nfiles; },
      [&o, t](Img img, Geo) {
        const AnglefileFile &f = t->files[img.file];
        o.Put("  FILE ");
        o.Put(PoolText(t, f.name));
        if (f.kind > 2) {
          o.Put("[");
          o.Int(img.offset);
          o.Put("]");
        }
        o.Put("\n");
      });
  o.Put("\n");
  for (uint64_t i : group) {
    WriteImageKey(o, t->images[i]);
    o.Put("  ORIGIN  [");
    o.Fixed(t->geom[i].origin[0], 3, 9, false, true);
    o.Put(" ");
    o.Fixed(t->geom[i].origin[1], 3, 9, false, true);
    o.Put(" ]\n");
  }
  o.Put("\n");
  for (uint64_t i : group) {
    WriteImageKey(o, t->images[i]);
    o.Put("  TILT ANGLE ");
    o.Fixed(t->geom[i].tilt, 3, 8);
    o.Put("    ROTATION ");
    o.Fixed(t->geom[i].rotation, 3, 8);
    o.Put("\n");
  }
  WriteOptional(
      o, t, group, [](Img, Geo g) { return g.scale > 0 && Shows(g.scale, 6); },
      [&o](Img, Geo g) {
        o.Put("  SCALE  ");
        o.Fixed(g.scale, 6, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group,
      [](Img, Geo g) { return g.corrfactor[0] > 0 && Shows(g.corrfactor[0], 6) && Shows(g.corrfactor[1], 6); },
      [&o](Img, Geo g) {
        o.Put("  CORRECTION  ");
        o.Fixed(g.corrfactor[0], 6, 8);
        o.Put("  ");
        o.Fixed(g.corrfactor[1], 6, 8);
        o.Put("  ");
        o.Fixed(g.corrangle, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.defocus < kSetLimit; },
      [&o](Img img, Geo) {
        o.Put("  DEFOCUS  ");
        o.General(img.defocus * 1e9, 10);
        o.Put(" nm   [");
        o.Fixed(img.defocuspoint[0], 3, 9, false, true);
        o.Put(" ");
        o.Fixed(img.defocuspoint[1], 3, 9, false, true);
        o.Put(" ]\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.astigmatism > 0 && Shows(img.astigmatism, 6); },
      [&o](Img img, Geo) {
        o.Put("  ASTIGMATISM  ");
        o.Fixed(img.astigmatism, 6, 8);
        o.Put("  ");
        o.Fixed(img.astigangle, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return Shows(img.ampcontrast, 3); },
      [&o](Img img, Geo) {
        o.Put("  AMPLITUDE CONTRAST ");
        o.Fixed(img.ampcontrast, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.pixelsize > 0; },
      [&o](Img img, Geo) {
        o.Put("  PIXEL SIZE ");
        o.General(img.pixelsize * 1e9, 10);
        o.Put(" nm\n");
      });
  const uint32_t ref = t->axes[axis].refimage;
  if (std::find(group.begin(), group.end(), uint64_t{ref}) != group.end()) {
    o.Put("\n   REFERENCE IMAGE ");
    o.Int(t->images[ref].number, 4, true);
    o.Put("\n");
  }
}

}  // namespace

extern "C" uint32_t AnglefileWrite(const Anglefile *t, FILE *f) try {
  if (!t || !t->pool || !f) return E_CORE_ARG;
  TextOut o;
  WriteHeader(o, t);
  WriteSeriesParams(o, t);
  // The images by axis, then orientation group, then their own order: each
  // axis takes its groups in the order of the groups, without a pass over
  // every image per group.
  std::vector<uint64_t> order(t->nimages);
  for (uint64_t i = 0; i < t->nimages; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [t](uint64_t a, uint64_t b) {
    const AnglefileGeom &ga = t->geom[a], &gb = t->geom[b];
    return ga.axis != gb.axis ? ga.axis < gb.axis : ga.orient < gb.orient;
  });
  auto next = order.begin();
  std::vector<uint64_t> group;
  for (uint64_t j = 0; j < t->naxes; ++j) {
    const AnglefileAxis &ax = t->axes[j];
    o.Put("\n\n   AXIS\n\n");
    WriteAngleLine(o, "     TILT AZIMUTH   ", ax.azimuth);
    if (Shows(ax.elevation, 3)) WriteAngleLine(o, "     TILT ELEVATION ", ax.elevation);
    if (Shows(ax.offset, 3)) WriteAngleLine(o, "     TILT OFFSET    ", ax.offset);
    while (next != order.end() && t->geom[*next].axis < j) ++next;
    while (next != order.end() && t->geom[*next].axis == j) {
      const uint64_t k = t->geom[*next].orient;
      group.clear();
      for (; next != order.end() && t->geom[*next].axis == j && t->geom[*next].orient == k; ++next) {
        group.push_back(*next);
      }
      if (k < t->norients) WriteGroup(o, t, j, k, group);
    }
  }
  o.Put("\n\n END\n\n");
  // The whole text goes out in one write; a short write or a failed flush
  // (a full disk, a closed pipe) is a failure, never a success.
  const std::string &text = o.str();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 || std::ferror(f)) {
    return kWriteFailure;
  }
  return 0;
} catch (const std::bad_alloc &) {
  // The text is put together in memory before it goes out: running out of
  // memory writes nothing and is reported like any other failure.
  return E_CORE_MEM;
}
