// The frame every image tool is built on: start-up, the element callbacks of
// the array walkers, window selection from the window options, and the small
// checks the tools share.
//
// A tool declares its options record and table, its module chain and its
// image-file roles, and calls Start from main:
//
//   WindowOptions *window;
//   ImageFile *src, *dst;
//   const ModuleDescriptor *const kChain[] = {&WindowOptionsModule, &ImageFileModule, &OptionsModule, ...,
//                                             &BaseModule};
//   const y7::tool::Role kRoles[] = {{"_src", &src}, {"_dst", &dst}};
//   const y7::tool::Program kProgram{"y7crop", "0.5.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional,
//                                    &window, kRoles, kChain, kTable, Defaults};
//   int main(int argc, char **argv) {
//     if (y7::tool::Start(argc, argv, kProgram)) return 1;
//     ...                               // the work; every failure pushes and returns 1
//     return y7::tool::Keep(dst);
//   }
//
// Start registers the window-options group (optional or required variant)
// and one image-file handle per role (named program name + suffix), sets the
// core's argument vector, and runs CoreInit with an option callback that
// parses the table (usage text and exit 1 on failure) and then calls the
// tool's defaults hook. It answers 0, or 1 when CoreInit failed (the core
// reports the pending errors at exit).
//
// Every function below that answers a code has already pushed it (with the
// file's path where a file is concerned); the tool only exits with status 1.
#pragma once

#include <cstdint>
#include <span>
#include <memory>

#include "y7/imagefile.h"
#include "y7/options.h"
#include "y7/windowoptions.h"

namespace y7::tool {

// Build tag handed to CorePreinit by the image tools.
inline constexpr const char kToolTag[] = "y7tool";

// Files a tool with a list of names (inputs and the output) accepts: its list
// of 4096 entries keeps one for the null entry that ends it.
inline constexpr uint64_t kMaxNames = 4095;

enum class WindowGroup { none, optional, required };

// One image-file role: the handle is named program name + suffix ("_src").
struct Role {
  const char *suffix;
  ImageFile **slot;
};

struct Program {
  const char *name;
  const char *version;
  const char *buildtag;
  WindowGroup window;
  WindowOptions **window_slot;  // NULL with WindowGroup::none
  std::span<const Role> roles;
  std::span<const ModuleDescriptor *const> chain;  // dependents first, BaseModule last
  const OptionsEntry *table;
  int (*defaults)();  // applied after a successful parse; 0 or a pushed code; may be NULL
  // A tool taking any number of file names: its name list (ended by a null
  // entry) and the most names it accepts; more are an option error.
  char *const *names = nullptr;
  uint64_t max_names = 0;
};

int Start(int &argc, char **argv, const Program &p);

// Context of the element callbacks. A tool's own walker context may start
// with this record. Reads take the source at byte offset + section; writes
// the destination at the byte offset alone. Mapped images are copied with
// memcpy, others through ImageioRead/ImageioWrite, whose pushed entry is
// dropped again: the callbacks return the code, and the tool pushes it once
// the walker hands it back.
struct Elements {
  ImageFile *src;
  ImageFile *dst;
  uint64_t section;  // byte offset of the current section of the source
};
int ReadElements(uint64_t byteoff, uint64_t count, uint64_t elsize, void *buf, void *ctx);
int WriteElements(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx);

// Bytes moved per file transfer when a tool copies data through a buffer of
// its own. Large enough that the calls cost little, small enough that the
// buffer stays in the processor's cache between the read that fills it and
// the write that empties it: a buffer of many MiB is evicted in between, and
// every byte then goes through main memory twice more.
inline constexpr uint64_t kPieceBytes = uint64_t{1} << 20;

// Element callbacks whose writes go out in large pieces: the walker's lines,
// which arrive in order, are gathered into a buffer of kPieceBytes and
// written with one ImageioWrite each (a line out of order flushes first).
// Reads are those of ReadElements. Flush after the walk; a failed write's
// code is returned (its entry dropped), for the tool to push.
//
// ReadBuffered reads ahead instead: a line that is not held brings in the
// source from its first byte on, span bytes (at most kPieceBytes, never past
// the image), with one ImageioRead, and the lines that follow within it are
// copied from there. A walk over a window of an unmapped image then costs a
// call per span rather than one per line; the tool sets span to the bytes a
// window plane covers in the source, so the rows outside the window's planes
// are not read. Lines longer than the span, and mapped images, are read as
// ReadElements does.
struct BufferedElements {
  Elements elements;  // first: the context of ReadElements as well
  std::unique_ptr<unsigned char[]> buffer;  // allocated at the first write
  uint64_t first = 0;     // element offset of the buffer's first element
  uint64_t used = 0;      // bytes held
  uint64_t span = 0;      // bytes read ahead by ReadBuffered
  std::unique_ptr<unsigned char[]> ahead;  // allocated at the first read ahead
  uint64_t ahead_first = 0;  // source byte offset of the bytes held
  uint64_t ahead_used = 0;   // bytes held
};
int ReadBuffered(uint64_t byteoff, uint64_t count, uint64_t elsize, void *buf, void *ctx);
int WriteBuffered(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx);
int FlushBuffered(BufferedElements &b, uint64_t elsize);

// The window selected in an image of at most four axes, on every axis of the
// image: the window axes as ImageWindow(Cyc) gave them, the further axes whole.
struct Window {
  uint64_t dim;       // the image's dimension count
  uint64_t naxes;     // window axes
  uint64_t size[4];
  int64_t origin[4];
  uint64_t start[4];  // first element's index in the stored array
  uint32_t attr;      // attribute of the window image
  uint64_t count;     // elements of one section of naxes axes
};

// Window selection from the window options for naxes window axes. Sizes and
// origins given for fewer axes take the remaining window axes whole; values
// for more axes than the image has (or more window axes than it has) are
// refused with 0x210005 and the path. Origin: -o; else -c: placed by the
// window function; -z: the first index (0 on every axis when cyclic); else
// the first index, or placed by the window function on a half-stored image.
// A clipped window (0x50004) passes only when clip is set. The options record
// receives the window's size and origin.
uint32_t SelectWindow(ImageFile *h, const ImageMeta &m, WindowOptions &w, uint64_t naxes, bool cyclic, bool clip,
                      Window &out);

// Pushes code with the path of the handle's image (only the code when the
// handle is closed).
uint32_t PushPath(const ImageFile *h, uint32_t code);

// Keeps a finished output: clears its deletion mark and closes it, so that a
// failure of the close (the last data written, the final header, the rename
// over an old file) is a failure of the run. Answers 0, or 1 with the
// failure pushed.
int Keep(ImageFile *dst);

// 0x210000 pushed when the description lacks its size or first-index array.
uint32_t CheckArrays(const ImageMeta &m);

// Flushes standard output; a failed write anywhere in it is pushed as a
// free-text error. Tools that print results call it before exiting 0.
uint32_t FinishStdout();

}  // namespace y7::tool
