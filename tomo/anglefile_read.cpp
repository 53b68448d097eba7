// Module "anglefile": the reader's actions that the grammar drives, and
// the validation at the end of the input.
#include "anglefile_internal.h"
#include "numbernote.h"
#include "y7/recipemsg.h"

// ---------------------------------------------------------------------------
// Reader actions. Errors inside the file are recorded with ParseError at the
// token named; only the first one counts, and after it the actions leave the
// series alone while the parser checks the rest of the syntax.

namespace {

using y7::recon::ValueText;

void Record(AnglefileParseCtx *c, const TomoToken *at, uint32_t code) {
  ParseError(c->parse, ParseLoc{at->line, at->column}, code);
}

bool Failed(const AnglefileParseCtx *c) { return c->parse->status != 0; }

// The image numbers and file names of the series being read, indexed so that
// a file of many images reads in linear time. The index follows the series'
// images and files as they are appended and starts over when it is shown
// another series, or one that shrank; the reader drops it whenever the
// series is reordered or freed.
class ReadIndex {
 public:
  void Reset() {
    series_ = nullptr;
    images_ = files_ = 0;
    numbers_.clear();
    names_.clear();
  }

  // The index of the first image numbered number, or kNone.
  uint64_t Image(const Anglefile *t, uint64_t number) {
    Sync(t);
    auto it = numbers_.find(number);
    return it == numbers_.end() ? kNone : it->second;
  }

  // The index of the file named name, or kNone.
  uint64_t File(const Anglefile *t, const std::string &name) {
    Sync(t);
    auto it = names_.find(name);
    return it == names_.end() ? kNone : it->second;
  }

 private:
  void Sync(const Anglefile *t) {
    if (t != series_ || t->nimages < images_ || t->nfiles < files_) {
      Reset();
      series_ = t;
    }
    // The reader stores the number of a new image before it looks up the
    // next one, so every image is entered with its number.
    for (; images_ < t->nimages; ++images_) {
      numbers_.try_emplace(t->images[images_].number, images_);
    }
    for (; files_ < t->nfiles; ++files_) names_.try_emplace(PoolText(t, t->files[files_].name), files_);
  }

  const Anglefile *series_ = nullptr;
  uint64_t images_ = 0;
  uint64_t files_ = 0;
  std::unordered_map<uint64_t, uint64_t> numbers_;
  std::unordered_map<std::string, uint64_t> names_;
};

ReadIndex &TheReadIndex() {
  static ReadIndex index;
  return index;
}

// What a value given twice is told with: the line where each value of the
// series being read was first given, and the line of each image's FILE
// entry by image number (handed on with the series, see FileLines).
class FirstLines {
 public:
  // The values, as the keys of their lines.
  enum What : uint64_t { kImage = 16, kFile, kFileKind, kReference, kWhats };

  void Reset() {
    lines_.clear();
    file_lines_.clear();
  }

  // The line where what of the record at index was first given: line itself
  // when this is the first time.
  uint64_t Keep(uint64_t index, uint64_t what, uint64_t line) {
    try {
      return lines_.try_emplace(index * kWhats + what, line).first->second;
    } catch (const std::bad_alloc &) {
      return 0;  // no line to tell
    }
  }
  void KeepFileLine(uint32_t number, uint64_t line) {
    try {
      file_lines_.try_emplace(number, line);
    } catch (const std::bad_alloc &) {
    }
  }
  std::unordered_map<uint32_t, uint64_t> TakeFileLines() { return std::move(file_lines_); }

 private:
  std::unordered_map<uint64_t, uint64_t> lines_;
  std::unordered_map<uint32_t, uint64_t> file_lines_;
};

FirstLines &TheFirstLines() {
  static FirstLines lines;
  return lines;
}

// Records code at the token with a note that says what was given twice
// (", TILT ANGLE of image 4 also on line 3").
void RecordTwice(AnglefileParseCtx *c, const TomoToken *at, uint32_t code, const std::string &what, uint64_t first) {
  const std::string note = what + (first != 0 ? " also on line " + std::to_string(first) : " given before");
  ParseErrorNote(c->parse, ParseLoc{at->line, at->column}, code, note.c_str());
}

// The keywords of the image values by selector, for messages.
const char *ImageValueName(uint32_t selector) {
  static const char *const kNames[] = {"",      "TILT ANGLE",  "ROTATION",          "CORRECTION",     "SCALE",
                                       "ORIGIN", "PIXEL SIZE", "DEFOCUS", "ASTIGMATISM", "AMPLITUDE CONTRAST"};
  return selector < std::size(kNames) ? kNames[selector] : "";
}

// An inconsistency of the context itself: pushed at once and made the status.
void Internal(AnglefileParseCtx *c) {
  if (!Failed(c)) c->parse->status = ExceptionPush(E_ANGLEFILE);
}

// The common prologue: a usable context, key and value, else E_ANGLEFILE is
// pushed and the action stops.
bool Usable(const AnglefileParseCtx *c, const TomoToken *key, bool values = true) {
  if (!c || !c->parse || !key || !values || !c->series) {
    ExceptionPush(E_ANGLEFILE);
    return false;
  }
  return true;
}

// Stores value into field unless it is already given (E_ANGLEFILE_DEF).
void StoreOnce(AnglefileParseCtx *c, const TomoToken *key, double &field, bool given, double value) {
  if (given) Record(c, key, E_ANGLEFILE_DEF);
  else field = value;
}

// The same for an angle, named as the file gives it (TILT AZIMUTH). Magnitudes
// from kSetLimit on stand for "not given" inside the series, so such an angle
// is refused here (E_ANGLEFILE_VAL) rather than failing later without saying
// where.
void StoreOnceAngle(AnglefileParseCtx *c, const TomoToken *key, const char *name, double &field, bool given,
                    double value) {
  if (!given && !(std::fabs(value) < kSetLimit)) {
    const std::string note = std::string(name) + " " + ValueText(value) + ": an angle in degrees is below " +
                             ValueText(kSetLimit) + " in magnitude";
    ParseErrorNote(c->parse, ParseLoc{key->line, key->column}, E_ANGLEFILE_VAL, note.c_str());
  } else {
    StoreOnce(c, key, field, given, value);
  }
}

// An angle of an axis or orientation, chosen by the selector (NULL: an
// unknown selector); each may be given once.
void StoreAngle(AnglefileParseCtx *c, const TomoToken *key, const char *name, double *field, double value) {
  if (!field) Record(c, key, E_ANGLEFILE);
  else StoreOnceAngle(c, key, name, *field, *field != DBL_MAX, value);
}

// An image's origin is a position in its pixels: one this far from the
// image's corner lies beyond every image that can be read (no axis of an
// image or a map holds 2^31 pixels), and would only make the work that uses
// it fail later without saying where.
constexpr double kOriginLimit = 2147483648.0;

// Electron wavelength (metres) for an acceleration voltage (volts).
double Wavelength(double volts) {
  const double e = volts * 1.602176462e-19;
  return 1.9864454404374119e-25 / std::sqrt((1.6374208279482654e-13 + e) * e);
}

std::string TokenText(const TomoToken *t) { return std::string(t->text ? t->text : "", t->text ? t->len : 0); }

template <class T>
T ParseNumber(AnglefileParseCtx *c, const TomoToken *t, StringParser parse, uint32_t code, T failed,
              const char *note = nullptr) {
  if (!c || !c->parse || !t) {
    ExceptionPush(E_ANGLEFILE);
    return failed;
  }
  // The token's own length bounds the text: it need not be terminated.
  const std::string text = TokenText(t);
  T v{};
  if (parse(text.c_str(), nullptr, &v, nullptr) != 0) {
    ParseErrorNote(c->parse, ParseLoc{t->line, t->column}, code, note);
    return failed;
  }
  return v;
}

}  // namespace

extern "C" double AnglefileParseToReal(AnglefileParseCtx *c, const TomoToken *t) {
  // The scanner's pattern admits only the form of a number: what is refused
  // lies beyond the range of a double.
  return ParseNumber<double>(c, t, StringParseReal64, E_ANGLEFILE_REAL, DBL_MAX, kRealRangeNote);
}

extern "C" int64_t AnglefileParseToInt(AnglefileParseCtx *c, const TomoToken *t) {
  return ParseNumber<int64_t>(c, t, StringParseInt64, E_ANGLEFILE_INT, INT64_MAX);
}

extern "C" uint64_t AnglefileParseToUint(AnglefileParseCtx *c, const TomoToken *t) {
  return ParseNumber<uint64_t>(c, t, StringParseUint64, E_ANGLEFILE_INT, UINT64_MAX);
}

extern "C" uint32_t AnglefileParseInit(AnglefileParseCtx *c, const char *name) {
  if (!c || !c->parse) return ExceptionPush(E_ANGLEFILE);
  TheReadIndex().Reset();
  TheFirstLines().Reset();
  c->series = AnglefileCreate(name, 0, 0, 0, 0, nullptr);
  c->state = AnglefileStateParam;
  const uint32_t status = c->series ? 0 : ExceptionGet(1);
  // An error that the scanner recorded before the series line still counts.
  if (!Failed(c)) c->parse->status = status;
  return status;
}

extern "C" uint32_t AnglefileParseEnd(AnglefileParseCtx *c, const TomoToken *end) {
  if (!Usable(c, end)) return E_ANGLEFILE;
  if (!Failed(c)) c->state = AnglefileStateEnd;
  return c->parse->status;
}

extern "C" void AnglefileParseStoreParam(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key,
                                         const double *value) {
  if (!Usable(c, key, value != nullptr)) return;
  if (c->state != AnglefileStateParam) Record(c, key, E_ANGLEFILE_DEF);
  if (Failed(c)) return;
  Anglefile *t = c->series;
  const double v = value[0];
  // Positive quantities: given when > 0, and the value must be > 0 where a
  // zero or negative value has no meaning.
  auto positive = [c, key, v](double &field, bool value_must_be_positive, double stored) {
    if (field > 0) Record(c, key, E_ANGLEFILE_DEF);
    else if (value_must_be_positive && !(v > 0)) Record(c, key, E_ANGLEFILE_VAL);
    else field = stored;
  };
  switch (selector) {
    case 31: StoreOnceAngle(c, key, "PSI", t->psi, t->psi != DBL_MAX, v); break;
    case 32: StoreOnceAngle(c, key, "THETA", t->theta, t->theta != DBL_MAX, v); break;
    case 33: StoreOnceAngle(c, key, "PHI", t->phi, t->phi != DBL_MAX, v); break;
    case 34:
      if (t->origin[0] != DBL_MAX || t->origin[1] != DBL_MAX || t->origin[2] != DBL_MAX) {
        Record(c, key, E_ANGLEFILE_DEF);
      } else {
        std::copy(value, value + 3, t->origin);
      }
      break;
    case 41: positive(t->cs, true, v); break;
    case 42: positive(t->wavelength, true, v > 0 ? Wavelength(v) : 0.0); break;
    case 43: positive(t->wavelength, true, v); break;
    case 44: positive(t->divergence, false, v); break;
    case 45: positive(t->focusspread, false, v); break;
    case 51: positive(t->pixelsize, true, v); break;
    default: Record(c, key, E_ANGLEFILE); break;
  }
}

extern "C" void AnglefileParseStoreAxis(AnglefileParseCtx *c, int selector, const TomoToken *key, double value) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  c->image = kNone;
  if (c->state & AnglefileStateAxis) {
    if (c->axis >= t->naxes) Internal(c);
  } else {
    uint64_t axis = 0, orient = 0;
    uint32_t st = AnglefileNewAxis(t, &axis);
    if (st == 0) {
      c->axis = axis;
      st = AnglefileNewOrient(t, axis, &orient);
    }
    if (st != 0) {
      Record(c, key, st);
    } else {
      c->orient = orient;
      c->state = AnglefileStateAxis | AnglefileStateOrient;
    }
  }
  if (Failed(c)) return;
  if (!t->axes) Internal(c);
  if (Failed(c)) return;
  AnglefileAxis &ax = t->axes[c->axis];
  double *field = selector == 11 ? &ax.azimuth : selector == 12 ? &ax.elevation : selector == 13 ? &ax.offset : nullptr;
  const char *name = selector == 11 ? "TILT AZIMUTH" : selector == 12 ? "TILT ELEVATION" : "TILT OFFSET";
  StoreAngle(c, key, name, field, value);
}

extern "C" void AnglefileParseStoreOrient(AnglefileParseCtx *c, int selector, const TomoToken *key, double value) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->axis == kNone) Record(c, key, E_ANGLEFILE_AXIS);
  if (Failed(c)) return;
  if (c->state & AnglefileStateOrient) {
    if (c->orient >= t->norients) Internal(c);
  } else {
    uint64_t orient = 0;
    const uint32_t st = AnglefileNewOrient(t, c->axis, &orient);
    if (st != 0) {
      Record(c, key, st);
    } else {
      c->state |= AnglefileStateOrient;
      c->orient = orient;
    }
  }
  if (Failed(c)) return;
  if (!t->orients) Internal(c);
  if (Failed(c)) return;
  AnglefileOrient &o = t->orients[c->orient];
  double *field = selector == 21 ? &o.psi : selector == 22 ? &o.theta : selector == 23 ? &o.phi : nullptr;
  const char *name = selector == 21 ? "PSI" : selector == 22 ? "THETA" : "PHI";
  StoreAngle(c, key, name, field, value);
}

extern "C" void AnglefileParseImage(AnglefileParseCtx *c, const TomoToken *key, uint64_t number) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->axis == kNone) Record(c, key, E_ANGLEFILE_AXIS);
  if (!Failed(c) && c->orient == kNone) {
    uint64_t orient = 0;
    const uint32_t st = AnglefileNewOrient(t, c->axis, &orient);
    if (st != 0) Record(c, key, st);
    else c->orient = orient;
  }
  if (!Failed(c) && !t->orients) Internal(c);
  if (Failed(c)) return;
  c->image = kNone;
  // Image numbers live in 32 bits: a larger number is refused, not cut.
  if (number > UINT32_MAX) {
    Record(c, key, E_ANGLEFILE_VAL);
    return;
  }
  uint64_t index = kNone;
  try {
    index = TheReadIndex().Image(t, number);
  } catch (const std::bad_alloc &) {
    TheReadIndex().Reset();
    index = AnglefileGetIndex(t, number);
  }
  if (index != kNone) {
    const AnglefileGeom &g = t->geom[index];
    if (g.axis != c->axis || g.orient != c->orient) {
      const uint64_t first = TheFirstLines().Keep(index, FirstLines::kImage, key->line);
      const std::string note = "image " + std::to_string(number) + " belongs to another axis or orientation" +
                               (first != 0 ? ", from line " + std::to_string(first) : std::string());
      ParseErrorNote(c->parse, ParseLoc{key->line, key->column}, E_ANGLEFILE_REDEF, note.c_str());
    }
  } else {
    const uint32_t st = AnglefileNewImage(t, c->axis, c->orient, kNone, &index);
    if (st != 0) {
      Record(c, key, st);
    } else {
      t->images[index].file = kNone32;
      t->images[index].number = static_cast<uint32_t>(number);
      TheFirstLines().Keep(index, FirstLines::kImage, key->line);
    }
  }
  if (Failed(c)) return;
  c->image = index;
  c->state = (c->state & ~uint64_t{AnglefileStateAxis | AnglefileStateOrient}) | AnglefileStateImage;
}

extern "C" void AnglefileParseStoreFile(AnglefileParseCtx *c, const TomoToken *key, const TomoToken *name) {
  if (!Usable(c, key, name != nullptr) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages) Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  const uint64_t first = TheFirstLines().Keep(c->image, FirstLines::kFile, key->line);
  if (img.file != kNone32) {
    RecordTwice(c, key, E_ANGLEFILE_DEF, "FILE of image " + std::to_string(img.number), first);
    return;
  }
  TheFirstLines().KeepFileLine(img.number, key->line);
  if (!t->pool) {
    Record(c, name, E_ANGLEFILE);
    return;
  }
  const std::string text = TokenText(name);
  uint64_t known = kNone;
  try {
    known = TheReadIndex().File(t, text);
  } catch (const std::bad_alloc &) {
    TheReadIndex().Reset();
    for (uint64_t i = 0; i < t->nfiles && known == kNone; ++i) {
      if (text == PoolText(t, t->files[i].name)) known = i;
    }
  }
  if (known != kNone) {
    img.file = static_cast<uint32_t>(known);
    return;
  }
  uint64_t index = 0;
  const uint32_t st = AnglefileNewFile(t, text.c_str(), &index);
  if (st != 0) Record(c, name, st);
  else t->images[c->image].file = static_cast<uint32_t>(index);
}

extern "C" void AnglefileParseStoreFileOffs(AnglefileParseCtx *c, const TomoToken *key, int64_t offset) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages) Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  if (img.file == kNone32 || img.file >= t->nfiles) Record(c, key, E_ANGLEFILE);
  if (Failed(c)) return;
  AnglefileFile &file = t->files[img.file];
  const bool with_offset = offset != INT64_MAX;
  const uint64_t kind = with_offset ? 3 : 2;
  const uint64_t first = TheFirstLines().Keep(img.file, FirstLines::kFileKind, key->line);
  if (file.kind == 0) {
    file.kind = kind;
  } else if (file.kind != kind) {
    // One file is either a stack whose images are named by section, or holds
    // one image: the two forms do not mix.
    const std::string name = PoolText(t, file.name);
    const std::string note = "file " + name +
                             (file.kind == 3 ? " is named with [section]" : " is named without [section]") +
                             (first != 0 ? " on line " + std::to_string(first) : std::string()) +
                             "; the FILE entries of one file all give a [section] or none does";
    ParseErrorNote(c->parse, ParseLoc{key->line, key->column}, E_ANGLEFILE_OFFS, note.c_str());
  }
  if (Failed(c) || !with_offset) return;
  if (img.offset != INT64_MAX) Record(c, key, E_ANGLEFILE);
  else img.offset = offset;
}

extern "C" void AnglefileParseStoreImage(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key,
                                         const double *value, const double *point) {
  const bool values_given = (selector < 1 || selector > 9 || value) && (selector != 7 || point);
  if (!Usable(c, key, values_given) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages || !t->images || !t->geom || !t->axes || t->geom[c->image].axis >= t->naxes)
    Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  AnglefileGeom &geo = t->geom[c->image];
  // The line where this value of the image (or, for a reference, of its
  // axis) was first given, for the message of a second one.
  const uint64_t first = selector == 10 ? TheFirstLines().Keep(geo.axis, FirstLines::kReference, key->line)
                                        : TheFirstLines().Keep(c->image, selector, key->line);
  const auto given_before = [&] {
    if (selector == 10) {
      RecordTwice(c, key, E_ANGLEFILE_DEF, "REFERENCE IMAGE of this axis", first);
    } else {
      RecordTwice(c, key, E_ANGLEFILE_DEF,
                  std::string(ImageValueName(selector)) + " of image " + std::to_string(img.number), first);
    }
  };
  switch (selector) {
    case 1:
      if (geo.tilt != DBL_MAX) given_before();
      else StoreOnceAngle(c, key, "TILT ANGLE", geo.tilt, false, value[0]);
      break;
    case 2:
      if (geo.rotation != DBL_MAX) given_before();
      else StoreOnceAngle(c, key, "ROTATION", geo.rotation, false, value[0]);
      break;
    case 3:
      if (geo.corrfactor[0] > 0) given_before();
      else if (!(value[0] > 0) || !(value[1] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else {
        geo.corrfactor[0] = value[0];
        geo.corrfactor[1] = value[1];
        geo.corrangle = value[2];
      }
      break;
    case 4:
      if (geo.scale > 0) given_before();
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else geo.scale = value[0];
      break;
    case 5:
      if (geo.origin[0] != DBL_MAX) {
        given_before();
      } else if (!(std::fabs(value[0]) < kOriginLimit) || !(std::fabs(value[1]) < kOriginLimit)) {
        const std::string note = "ORIGIN [ " + ValueText(value[0]) + " " + ValueText(value[1]) + " ] of image " +
                                 std::to_string(img.number) +
                                 " lies far beyond any image: its coordinates are pixels of the image, below " +
                                 ValueText(kOriginLimit) + " in magnitude";
        ParseErrorNote(c->parse, ParseLoc{key->line, key->column}, E_ANGLEFILE_VAL, note.c_str());
      } else {
        geo.origin[0] = value[0];
        geo.origin[1] = value[1];
      }
      break;
    case 6:
      if (img.pixelsize > 0) given_before();
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else img.pixelsize = value[0];
      break;
    case 7:
      if (img.defocus != DBL_MAX) given_before();
      else if (value[0] > kSetLimit) Record(c, key, E_ANGLEFILE_VAL);
      else {
        img.defocus = value[0];
        img.defocuspoint[0] = point[0];
        img.defocuspoint[1] = point[1];
      }
      break;
    case 8:
      if (img.astigmatism > 0) given_before();
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else {
        img.astigmatism = value[0];
        img.astigangle = value[1];
      }
      break;
    case 9:
      if (img.ampcontrast != DBL_MAX) given_before();
      else img.ampcontrast = value[0];
      break;
    case 10: {
      AnglefileAxis &ax = t->axes[geo.axis];
      if (ax.refimage != kNone32) given_before();
      else ax.refimage = static_cast<uint32_t>(c->image);
      break;
    }
    default: Record(c, key, E_ANGLEFILE); break;
  }
}

// ---------------------------------------------------------------------------
// Validation at the end of the input.

namespace {

// The problems that the validation notes, pushed at the end in this order. A
// reference to an image that the file never describes comes first: the other
// notes about that image would only follow from it.
constexpr uint32_t kNotedOrder[] = {E_ANGLEFILE_IMAGE, E_ANGLEFILE_EMPARAM, E_ANGLEFILE_PIXEL,
                                    E_ANGLEFILE_DEFOC, E_ANGLEFILE_FILE,    E_ANGLEFILE_AXIS,
                                    E_ANGLEFILE_ORIENT, E_ANGLEFILE_THETA,  E_ANGLEFILE_ORIGIN};

// Every noted message names what is missing where the file shows it: the
// images concerned (", image(s) 3, 7"), the parameters, and the file.
class Notes {
 public:
  void Note(uint32_t code) { noted_[code - E_ANGLEFILE] = true; }
  // Notes code for the image numbered number, which its message names.
  void NoteImage(uint32_t code, uint32_t number) {
    Note(code);
    images_[code - E_ANGLEFILE].push_back(number);
  }
  // Notes code with a text that its message names (the missing parameters).
  void NoteWhat(uint32_t code, std::string_view what) {
    Note(code);
    std::string &text = what_[code - E_ANGLEFILE];
    if (text.find(what) != std::string::npos) return;
    text += text.empty() ? ", " : " and ";
    text += what;
  }
  // Pushes every noted code once, naming the file at path (none for standard
  // input); returns the result of the last push, or last when there was none.
  uint32_t PushAll(uint32_t last, const char *path) {
    for (uint32_t code : kNotedOrder) {
      if (!noted_[code - E_ANGLEFILE]) continue;
      std::vector<uint32_t> &numbers = images_[code - E_ANGLEFILE];
      std::string text = what_[code - E_ANGLEFILE];
      if (code == E_ANGLEFILE_IMAGE) {
        text += ", REFERENCE IMAGE" + NumberList(numbers) + " not in the series";
      } else if (!numbers.empty()) {
        text += ", image(s)" + NumberList(numbers);
      }
      if (path && *path) text += std::string(", file ") + path;
      last = ExceptionPushMsg(code, text.c_str(), nullptr);
    }
    return last;
  }

 private:
  // " 2, 5, 9" in ascending order; a long list is cut short.
  static std::string NumberList(std::vector<uint32_t> &numbers) {
    constexpr size_t kShown = 10;
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::string text;
    for (size_t i = 0; i < numbers.size() && i < kShown; ++i) {
      text += (i == 0 ? " " : ", ") + std::to_string(numbers[i]);
    }
    if (numbers.size() > kShown) text += " and " + std::to_string(numbers.size() - kShown) + " more";
    return text;
  }

  static constexpr size_t kCodes = E_ANGLEFILE_MAXCODE - E_ANGLEFILE;
  bool noted_[kCodes] = {};
  std::vector<uint32_t> images_[kCodes];
  std::string what_[kCodes];
};

// The names of the electron-optical parameters as a tilt file gives them.
constexpr std::string_view kAberration = "SPHERICAL ABERRATION";
constexpr std::string_view kTension = "HIGH TENSION (or WAVELENGTH)";

// Whether image i is an axis' reference that the file names in a REFERENCE
// record only: no tilt angle, origin or file of its own.
bool OnlyReferenced(const Anglefile *t, uint64_t i) {
  const AnglefileGeom &geo = t->geom[i];
  if (geo.tilt != DBL_MAX || geo.origin[0] != DBL_MAX || geo.origin[1] != DBL_MAX ||
      t->images[i].file != kNone32) {
    return false;
  }
  return geo.axis < t->naxes && t->axes[geo.axis].refimage == i;
}

void Default(double &v, double unset, double value) {
  if (v == unset) v = value;
}

}  // namespace

extern "C" uint32_t AnglefileParseCommit(AnglefileParseCtx *c) {
  if (!c || !c->parse || !c->series) {
    const uint32_t pushed = ExceptionPush(E_ANGLEFILE);
    return pushed ? E_ANGLEFILE : 0;
  }
  // The series is reordered below, and read no further.
  TheReadIndex().Reset();
  if (Failed(c)) return E_ANGLEFILE_PARSE;
  Anglefile *t = c->series;
  auto fail_now = [c](uint32_t code) {
    c->parse->status = ExceptionPush(code);
    return c->parse->status ? E_ANGLEFILE_PARSE : 0;
  };
  if (t->nimages == 0) return fail_now(E_ANGLEFILE_EMPTY);
  for (uint64_t i = 0; i < t->nfiles; ++i) {
    if (t->files[i].kind == 0) return fail_now(E_ANGLEFILE);
  }

  Notes notes;
  Default(t->psi, DBL_MAX, 0);
  Default(t->theta, DBL_MAX, 0);
  Default(t->phi, DBL_MAX, 0);
  for (double &v : t->origin) Default(v, DBL_MAX, 0);

  // The electron optics go together: a spherical aberration and a
  // wavelength (or the high tension it follows from), with a divergence and
  // focus spread that are not negative.
  bool optics = false;
  if (t->cs > 0) {
    optics = true;
    if (t->wavelength <= 0) notes.NoteWhat(E_ANGLEFILE_EMPARAM, kTension);
    if (t->focusspread < 0) notes.NoteWhat(E_ANGLEFILE_EMPARAM, "FOCUS SPREAD below 0");
    if (t->divergence < 0) notes.NoteWhat(E_ANGLEFILE_EMPARAM, "ILLUMINATION DIVERGENCE below 0");
  } else if (t->wavelength > 0 || t->focusspread > 0 || t->divergence > 0) {
    optics = true;
    notes.NoteWhat(E_ANGLEFILE_EMPARAM, kAberration);
    if (t->wavelength <= 0) notes.NoteWhat(E_ANGLEFILE_EMPARAM, kTension);
  }

  // Images without a file, pixel size or defocus, by number: a message lists
  // them where other images have one.
  std::vector<uint32_t> without_file, without_pixel, without_defocus;
  bool with_file = false, with_pixel = false, with_defocus = false;
  for (uint64_t i = 0; i < t->nimages; ++i) {
    AnglefileImage &img = t->images[i];
    AnglefileGeom &geo = t->geom[i];
    const bool contrast = img.ampcontrast != DBL_MAX;
    Default(img.astigangle, DBL_MAX, 0);
    Default(img.ampcontrast, DBL_MAX, 0);
    Default(geo.rotation, DBL_MAX, 0);
    if (OnlyReferenced(t, i)) {
      notes.NoteImage(E_ANGLEFILE_IMAGE, img.number);
      continue;
    }
    if (img.file == kNone32) without_file.push_back(img.number);
    else with_file = true;
    if (img.pixelsize <= 0) without_pixel.push_back(img.number);
    else with_pixel = true;
    if (img.defocus == DBL_MAX) without_defocus.push_back(img.number);
    else with_defocus = true;
    if ((img.astigmatism > 0 || contrast) && img.defocus == DBL_MAX) {
      notes.NoteImage(E_ANGLEFILE_DEFOC, img.number);
    }
    if (geo.axis == kNone32) notes.NoteImage(E_ANGLEFILE_AXIS, img.number);
    if (geo.orient == kNone32) notes.NoteImage(E_ANGLEFILE_ORIENT, img.number);
    if (geo.tilt == DBL_MAX) notes.NoteImage(E_ANGLEFILE_THETA, img.number);
    if (geo.origin[0] == DBL_MAX || geo.origin[1] == DBL_MAX) notes.NoteImage(E_ANGLEFILE_ORIGIN, img.number);
  }
  if (t->pixelsize > 0) without_pixel.clear();
  if (optics || with_defocus) {
    if (!without_pixel.empty()) {
      notes.Note(E_ANGLEFILE_PIXEL);
      if (with_pixel) {
        for (uint32_t n : without_pixel) notes.NoteImage(E_ANGLEFILE_PIXEL, n);
      }
    }
    if (with_defocus) {
      if (!optics) {
        notes.NoteWhat(E_ANGLEFILE_EMPARAM, kAberration);
        notes.NoteWhat(E_ANGLEFILE_EMPARAM, kTension);
      }
      for (uint32_t n : without_defocus) notes.NoteImage(E_ANGLEFILE_DEFOC, n);
    }
  }
  if (with_file) {
    for (uint32_t n : without_file) notes.NoteImage(E_ANGLEFILE_FILE, n);
  }

  uint64_t remembered = kNone;
  for (uint64_t a = 0; a < t->naxes; ++a) {
    AnglefileAxis &ax = t->axes[a];
    if (remembered == kNone && ax.refimage != kNone32) remembered = a;
    Default(ax.azimuth, DBL_MAX, 0);
    Default(ax.elevation, DBL_MAX, 0);
    Default(ax.offset, DBL_MAX, 0);
  }
  for (uint64_t k = 0; k < t->norients; ++k) {
    Default(t->orients[k].psi, DBL_MAX, 0);
    Default(t->orients[k].theta, DBL_MAX, 0);
    Default(t->orients[k].phi, DBL_MAX, 0);
  }

  uint32_t last = 0;
  if (remembered == kNone && t->naxes > 0) {
    remembered = 0;
    double best = DBL_MAX;
    for (uint64_t i = 0; i < t->nimages; ++i) {
      if (t->geom[i].axis != 0) continue;
      const double mag = std::fabs(t->geom[i].tilt);
      if (mag < best) {
        best = mag;
        t->axes[0].refimage = static_cast<uint32_t>(i);
      }
    }
  }
  if (remembered != kNone && t->axes[remembered].refimage < t->nimages) {
    t->refimage = t->axes[remembered].refimage;
  } else {
    last = ExceptionPush(E_ANGLEFILE);
  }

  AnglefileSortNumber(t);

  last = notes.PushAll(last, c->parse->path);
  c->parse->status = last;
  return last ? E_ANGLEFILE_PARSE : 0;
}

extern "C" uint32_t AnglefileParseFinal(AnglefileParseCtx *c) {
  if (!c) return E_ANGLEFILE;
  TheReadIndex().Reset();
  TheFirstLines().Reset();
  AnglefileDestroy(c->series);
  const uint32_t status = c->parse ? static_cast<uint32_t>(ParseFinal(c->parse)) : 0;
  c->series = nullptr;
  c->image = c->axis = c->orient = kNone;
  c->state = 0;
  return status;
}

extern "C" Anglefile *AnglefileRead(const char *path) {
  ParseContext parse;
  if (y7::recon::ParseInput(&parse, path) != 0) return nullptr;
  AnglefileParseCtx c{nullptr, kNone, kNone, kNone, 0, &parse};
  const int result = anglefile_yyparse(&c);
  // Whatever the parser left unread in the scanner's buffer belongs to this
  // input only: it is dropped so that the next read starts on its own text.
  anglefile_yylex_destroy();
  Anglefile *series = nullptr;
  if (y7::recon::ParseStatusOf(&parse, result, path) == 0) {
    series = c.series;
    c.series = nullptr;
    KeepFileLines(series, path, TheFirstLines().TakeFileLines());
  }
  AnglefileParseFinal(&c);
  return series;
}
