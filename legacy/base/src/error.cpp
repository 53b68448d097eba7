// Legacy error stack, message composition and allocation. Calls only the C
// library: this code links into programs beside the current core, whose error
// stack is a separate thing.
#include "y7legacy/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "y7legacy/cmd.h"

extern "C" {

// In the templates %s stands for the text, %p for the file and %f for ", file " with the file. A
// part between %[ and %] vanishes without a text, so E_VAL reads "illegal value for -A" or just
// "illegal value". The null name ends the table.
const ErrorRow Y7dimErrorTable[] = {
    {0, "E_NONE", "successful return"},
    {1, "E_INTERNAL", "internal error %s"},
    {2, "E_GENERIC", "%s%f"},
    {3, "E_ERROR", "%s%f"},
    {4, "E_INIT", "initialization error %s"},
    {5, "E_INITREG", "%[%s %] not registered"},
    {6, "E_ARG", "illegal argument value (debug)"},
    {7, "E_ARGVAL", "illegal argument value%[ %s%]"},
    {8, "E_VAL", "illegal value%[ for %s%]"},
    {9, "E_VALDEF", "value%[ for %s%] unspecified"},
    {10, "E_VALNUM", "invalid number of values%[ for %s%]"},
    {11, "E_INTOVFL", "integer overflow%[ for %s%]%f"},
    {12, "E_FLTOVFL", "floating point overflow%[ for %s%]%f"},
    {13, "E_FLTUNFL", "floating point underflow%[ for %s%]%f"},
    {14, "E_DATATYPE", "undefined data type%[ %s%]"},
    {15, "E_DATACVT", "illegal data conversion"},
    {16, "E_LAST", "last error%[, text=%s%]%[, file=%p%]"},
    {17, "E_MARK", "error mark%[ %s%]%f"},
    {18, "E_ERR", "internal error (error handling)"},
    {19, "E_SYS", "use system error code errno"},
    {20, "E_Y7", "y7 error"},
    {21, "E_INTERRUPT", "interrupt"},
    {22, "E_EOF", "end of file %p"},
    {23, "E_NOTFOUND", "file %p not found"},
    {24, "E_EXISTS", "file %p already exists"},
    {25, "E_ISDIR", "file %p is a directory"},
    {26, "E_NODIR", "file %p is not a directory"},
    {27, "E_ACCESS", "permission denied for file %p"},
    {28, "E_MEMALLOC", "memory allocation failure"},
    {29, "E_MODULE", "module %s not registered%f"},
    {30, "E_SIGNALOLD", "invalid signal"},
    {31, nullptr, nullptr},
};

// Lookup insists that the first row holds the code base of the module's node and that later rows
// belong to the same base.
const ErrorRow ArrayOldErrorTable[] = {
    {0x80000, "E_ARRAY", "internal error (module array)"},
    {0x80001, "E_ARRDIM", "invalid array dimension%[ %s%]"},
    {0x80002, "E_ARRDSCR", "invalid array descriptor"},
    {0x80003, "E_ARRTYPE", "invalid array type"},
    {0x80004, "E_ARRFLAGS", "invalid array flags"},
    {0x80005, "E_ARRZERO", "zero length array"},
    {0x80006, "E_ARRBOUNDS", "array index out of bounds"},
    {0x80007, "E_ARRSUPPORT", "unsupported array type %s"},
    {0x80008, nullptr, nullptr},
};

const ErrorRow CoordOldErrorTable[] = {
    {0x20000, "E_COORD", "internal error (module coord)"},
    {0x20001, "E_MATSING", "singular matrix"},
    {0x20002, nullptr, nullptr},
};

const ErrorRow OptOldErrorTable[] = {
    {0x70000, "E_OPT", "internal error (module opt)"},
    {0x70001, "E_OPTPARSE", "option parse error %s"},
    {0x70002, "E_OPTNONE", "unknown command line option %s"},
    {0x70003, "E_OPTERR", "invalid command line option %s"},
    {0x70004, "E_OPTDUP", "duplicate command line option %s"},
    {0x70005, "E_OPTREQ", "command line option %s required"},
    {0x70006, "E_OPTCONFL", "conflicting command line options %s"},
    {0x70007, "E_OPTARG", "invalid command line argument %s"},
    {0x70008, "E_OPTARGNUM", "insufficient number of command line arguments"},
    {0x70009, nullptr, nullptr},
};

const ErrorRow OptmiscOldErrorTable[] = {
    {0xf0000, "E_OPTMISC", "internal error (module optmisc)"},
    {0xf0001, "E_OPTBOX", "invalid box argument"},
    {0xf0002, "E_OPTBOXSIZE", "bad box size"},
    {0xf0003, nullptr, nullptr},
};

const ErrorRow StringOldErrorTable[] = {
    {0x40000, "E_STR", "internal error (module str)"},
    {0x40001, "E_CVT", "numeric conversion error%[ for %s%]"},
    {0x40002, nullptr, nullptr},
};

}  // extern "C"

namespace {

// Once all slots are taken, each new error overwrites the top one, so the seven oldest entries,
// nearest to the cause, survive.
constexpr unsigned kCapacity = 8;

void DefaultPrint(const char *line) {
  std::fprintf(stderr, "%s: %s\n", CmdName ? CmdName : "", line);
}

struct Stack {
  // While this is null, pushes record nothing and hand the code straight back.
  ErrorEntry *entries = nullptr;  // kCapacity entries once ErrorInit has run
  unsigned count = 0;
  uint32_t flags = ERROR_RECORD;
  bool started = false;
};

Stack stack;

// The newest pending entry that is not a mark, or -1.
int NewestReal() {
  for (int i = static_cast<int>(stack.count) - 1; i >= 0; --i)
    if (stack.entries[i].code != E_MARK) return i;
  return -1;
}

// Null stays null. A failed copy also gives null, after pushing E_MEMALLOC; that push carries no
// text or file, so it cannot recurse further.
char *Copy(const char *s) {
  if (!s) return nullptr;
  int status = 0;
  return static_cast<char *>(MemDup(&status, s, std::strlen(s) + 1, 1));
}

// Puts code, text and file into slot i, releasing what it held. The copies
// are made after the slot is cleared: a failing copy pushes E_MEMALLOC, which
// may land in this very slot when the stack is full.
void Fill(unsigned i, int code, const char *text, const char *file) {
  ErrorEntry &e = stack.entries[i];
  e.code = code;
  // Entries dropped by lowering the count keep their strings, which are released here when the
  // slot is used again.
  e.text = static_cast<char *>(MemFree(e.text));
  e.file = static_cast<char *>(MemFree(e.file));
  char *t = Copy(text);
  stack.entries[i].text = t;
  char *f = Copy(file);
  stack.entries[i].file = f;
}

int PushImpl(int code, const char *text, const char *file, bool mark) {
  if (!stack.entries) return code == E_LAST ? 0 : code;
  if (!(stack.flags & ERROR_RECORD)) {
    if (code != E_LAST) return code;
    int i = NewestReal();
    return i < 0 ? 0 : stack.entries[i].code;
  }
  // E_LAST adds no entry. It attaches the given text and file to the newest entry that is not a
  // mark and returns that entry's code, or 0 if there is none.
  if (code == E_LAST) {
    int i = NewestReal();
    if (i < 0) return 0;
    ErrorEntry &e = stack.entries[i];
    int found = e.code;
    // The text of E_GENERIC is the message itself, so it must not be replaced.
    if (text && found != E_GENERIC) {
      // The copy is made before the old text is freed, so a failed allocation does not lose it.
      char *t = Copy(text);
      if (t) {
        MemFree(stack.entries[i].text);
        stack.entries[i].text = t;
      }
    }
    if (file) {
      char *f = Copy(file);
      if (f) {
        MemFree(stack.entries[i].file);
        stack.entries[i].file = f;
      }
    }
    return found;
  }
  // A marked push settles the newest mark. On top, the mark shows that nothing failed since, so it
  // is dropped and 0 returned. Deeper down it is replaced: E_MARK, E_VAL plus a marked E_ERROR
  // becomes E_ERROR, E_VAL. With no mark at all the push goes on as usual.
  if (mark && stack.count > 0) {
    if (stack.entries[stack.count - 1].code == E_MARK) {
      stack.count -= 1;
      return 0;
    }
    for (int i = static_cast<int>(stack.count) - 2; i >= 0; --i) {
      if (stack.entries[i].code == E_MARK) {
        Fill(static_cast<unsigned>(i), code, text, file);
        return code;
      }
    }
  }
  unsigned slot = stack.count < kCapacity ? stack.count++ : kCapacity - 1;
  Fill(slot, code, text, file);
  return code;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Appends to a buffer of fixed size; never writes past it.
struct Out {
  char *buf;
  size_t size;
  size_t len = 0;
  void Put(char c) {
    // Keeps one byte back for the terminating zero that ErrorFormat adds.
    if (len + 1 < size) buf[len++] = c;
  }
  void Put(const char *s) {
    while (*s) Put(*s++);
  }
};

// Whether the template uses the %f directive (which cancels the trailer).
bool HasFileDirective(const char *t) {
  for (; *t; ++t) {
    if (*t != '%') continue;
    if (!t[1]) break;
    if (t[1] == 'f') return true;
    // Skips the directive letter too, so the f in "%%f" is not taken for a directive.
    ++t;
  }
  return false;
}

// Copies t into out, interpreting the directives; text and file are cleared
// once used.
void Expand(Out &out, const char *t, const char *&text, const char *&file) {
  while (*t) {
    if (*t != '%') {
      out.Put(*t++);
      continue;
    }
    char d = t[1];
    if (!d) {
      out.Put('%');
      return;
    }
    t += 2;
    const char *value = nullptr;
    switch (d) {
      case 's':
        value = text;
        text = nullptr;
        break;
      case 'p':
        value = file;
        file = nullptr;
        break;
      case 'f':
        if (file) {
          out.Put(", file ");
          value = file;
          file = nullptr;
        }
        break;
      case '[':
        // Without a text, everything up to the closing %] is skipped, or the rest of the template
        // if there is none.
        if (!text) {
          const char *close = std::strstr(t, "%]");
          t = close ? close + 2 : t + std::strlen(t);
        }
        continue;
      case ']':
        continue;
      // An unknown directive is copied as it stands, percent sign included.
      default:
        out.Put('%');
        out.Put(d);
        continue;
    }
    if (value) {
      out.Put(value);
    } else {
      while (IsSpace(*t)) ++t;
    }
  }
}

// The row of the module list's tables for code, as name and template.
void Lookup(int code, const char **name, const char **message) {
  const uint32_t base = static_cast<uint32_t>(code) & ERROR_MODULE_MASK;
  for (const OldModuleNode *n = ModuleListHeadIPS; n; n = n->next) {
    // Program and hook nodes have code base 0 but no table; without the second test they would
    // hide the general table of the same base.
    if (n->codebase != base || !n->table) continue;
    const ErrorRow *row = n->table;
    if (static_cast<uint32_t>(row->code) != base) {
      *name = "E_ERRMSG";
      *message = "internal error (module lookup)";
      return;
    }
    for (; row->name; ++row) {
      const uint32_t c = static_cast<uint32_t>(row->code);
      if ((c & ERROR_MODULE_MASK) != base) {
        *name = "E_ERRMSG";
        *message = "internal error (code lookup)";
        return;
      }
      if (c == static_cast<uint32_t>(code)) {
        *name = row->name;
        *message = row->message;
        return;
      }
    }
  }
  *name = "E_ERRMSG";
  *message = "error message not found";
}

}  // namespace

extern "C" {

ErrorPrintFunc ErrorPrintFn = DefaultPrint;

// Must succeed before errors can be recorded; repeated calls do nothing. A failure is printed at
// once, since there is no stack to keep it.
int ErrorInit(void) {
  if (stack.started) return 0;
  int status = 0;
  void *p = MemAlloc(&status, kCapacity, sizeof(ErrorEntry));
  if (!p) {
    if (status == 0) status = E_MEMALLOC;
    ErrorPrint(status, nullptr, nullptr);
    ErrorPrint(E_ERR, nullptr, nullptr);
    return status;
  }
  // Fill frees the old strings of a slot, so unused slots must hold null pointers.
  std::memset(p, 0, kCapacity * sizeof(ErrorEntry));
  stack.entries = static_cast<ErrorEntry *>(p);
  stack.count = 0;
  std::atexit(ErrorReport);
  stack.started = true;
  return 0;
}

int ErrorPush(int code, const char *text, const char *file) {
  if (code == E_Y7) return E_Y7;
  // The mark bit is taken before any work: copying a text may push again.
  const bool mark = stack.flags & ERROR_MARKNEXT;
  // Cleared right away, so the mark request applies to a single push.
  stack.flags &= ~static_cast<uint32_t>(ERROR_MARKNEXT);
  return PushImpl(code, text, file, mark);
}

// Call it directly after the failed call, before anything else can change errno. Other values
// become E_SYS, whose message ErrorFormat takes from errno at the time of formatting.
int ErrorFromErrno(void) {
  switch (errno) {
    case ENOENT: return E_NOTFOUND;
    case EACCES: return E_ACCESS;
    case EEXIST: return E_EXISTS;
    case ENOTDIR: return E_NODIR;
    case EISDIR: return E_ISDIR;
    default: return E_SYS;
  }
}

// On success *result is a heap string that the caller releases with MemFree. Name and message are
// set even if its allocation fails, which ErrorPrint uses as a fallback.
int ErrorFormat(int code, const char *text, const char *file, const char **name, const char **message,
                char **result) {
  if (!name || !message || !result) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  // Saved because the allocation below may change errno, and restored on success.
  const int err = errno;
  *result = nullptr;
  const char *trailer = "%f";
  char numbered[32];
  if (code == E_SYS) {
    *name = "E_ERRNO";
    *message = std::strerror(err);
    trailer = "%[, %s%]%f";
  } else if (code == E_NONE) {
    // Success is never pushed; should it turn up, name the bare number.
    *name = "E_ERRMSG";
    *message = "error code 0x%x";
    trailer = "%[, %s%]%f";
  } else {
    Lookup(code, name, message);
  }
  const char *tmpl = *message;
  if (code == E_NONE) {
    std::snprintf(numbered, sizeof numbered, "error code 0x%x", static_cast<unsigned>(code));
    tmpl = numbered;
  }
  // The literals a trailer can add are ", ", ", file " and the zero, 2 + 7 + 1 = 10 bytes, so 12
  // is enough. Text and file count once each, as Expand clears them after use.
  const size_t size = std::strlen(tmpl) + 12 + (text ? std::strlen(text) : 0) + (file ? std::strlen(file) : 0);
  int status = 0;
  char *buf = static_cast<char *>(MemAlloc(&status, size, 1));
  if (!buf) return status;
  Out out{buf, size};
  Expand(out, tmpl, text, file);
  // A template without %f gets the trailer. If %p has already used the file, it is not named a
  // second time.
  if (!HasFileDirective(tmpl)) Expand(out, trailer, text, file);
  buf[out.len] = '\0';
  // Lowers the first letter of the system message to match the style of the tables.
  if (code == E_SYS && buf[0] >= 'A' && buf[0] <= 'Z') buf[0] = static_cast<char>(buf[0] - 'A' + 'a');
  *result = buf;
  errno = err;
  return 0;
}

void ErrorPrint(int code, const char *text, const char *file) {
  const char *name = nullptr;
  const char *message = nullptr;
  char *line = nullptr;
  if (ErrorFormat(code, text, file, &name, &message, &line) == 0 && line) {
    ErrorPrintFn(line);
    MemFree(line);
  } else if (message) {
    // With no memory for the full line, the bare template is printed, directives and all.
    ErrorPrintFn(message);
  }
}

// Prints from the oldest entry and normally stops after one. E_ERROR is just a headline, so the
// entry behind it is printed too; ERROR_REPORTALL prints the whole stack.
void ErrorReport(void) {
  if (!stack.entries || stack.count == 0) return;
  unsigned i = 0;
  for (;;) {
    // Works on a copy of the entry, since a failing ErrorPrint may itself push and change the
    // slot.
    const ErrorEntry e = stack.entries[i];
    ErrorPrint(e.code, e.text, e.file);
    ++i;
    if (i >= stack.count) break;
    if (!(stack.flags & ERROR_REPORTALL) && e.code != E_ERROR) break;
  }
  stack.count = 0;
}

// Takes the oldest error off the stack and, unless ERROR_REPORTALL is set, discards the others.
// The text handed out belongs to the caller.
int ErrorGet(char **text) {
  if (text) *text = nullptr;
  if (!stack.entries || stack.count == 0) return 0;
  ErrorEntry &e = stack.entries[0];
  // A stored code of 0 is turned into E_ERR, because 0 tells the caller that the stack is empty.
  const int code = e.code == 0 ? E_ERR : e.code;
  if (text) {
    const char *name = nullptr;
    const char *message = nullptr;
    char *line = nullptr;
    if (ErrorFormat(e.code, e.text, e.file, &name, &message, &line) == 0) *text = line;
  }
  if (stack.flags & ERROR_REPORTALL) {
    // The removed entry's copies go now, and the vacated top slot is cleared,
    // so that no two slots hold the same pointers.
    MemFree(stack.entries[0].text);
    MemFree(stack.entries[0].file);
    std::memmove(stack.entries, stack.entries + 1, (stack.count - 1) * sizeof(ErrorEntry));
    stack.entries[stack.count - 1] = ErrorEntry{0, nullptr, nullptr};
    stack.count -= 1;
  } else {
    stack.count = 0;
  }
  return code;
}

uint32_t ErrorGetFlags(void) { return stack.flags; }

// Changes just the bits in mask and returns their former values, so passing the result back with
// the same mask restores them.
uint32_t ErrorSetFlags(uint32_t mask, uint32_t value) {
  const uint32_t old = stack.flags & mask;
  stack.flags = (stack.flags & ~mask) | (value & mask);
  return old;
}

ErrorPrintFunc ErrorSetPrintFn(ErrorPrintFunc fn) {
  if (!fn) return nullptr;
  ErrorPrintFunc old = ErrorPrintFn;
  ErrorPrintFn = fn;
  return old;
}

// Only the count drops; the strings stay with their slots until Fill or ErrorReset frees them.
void ErrorDiscard(void) { stack.count = 0; }

void ErrorReset(void) {
  if (stack.entries) {
    // Goes over the full capacity, not just the count, because slots above it may still hold
    // strings.
    for (unsigned i = 0; i < kCapacity; ++i) {
      ErrorEntry &e = stack.entries[i];
      e.text = static_cast<char *>(MemFree(e.text));
      e.file = static_cast<char *>(MemFree(e.file));
      e.code = 0;
    }
  }
  stack.count = 0;
  // This clears ERROR_RECORD as well, so later pushes are not recorded until ErrorSetFlags sets it
  // again.
  stack.flags = 0;
}

// Splits both factors into 32-bit halves. Two non-zero high halves already exceed 64 bits, so at
// most one cross product remains. For 2^33 times 2^31 it is 2 * 2^31 = 2^32, which does not fit
// the upper half and is reported.
int MulOverflow(uint64_t a, uint64_t b) {
  const uint64_t ah = a >> 32, al = a & 0xffffffffu;
  const uint64_t bh = b >> 32, bl = b & 0xffffffffu;
  if (ah && bh) return E_INTOVFL;
  const uint64_t cross = ah ? ah * bl : bh * al;
  if (cross >> 32) return E_INTOVFL;
  const uint64_t low = al * bl;
  const uint64_t sum = low + (cross << 32);
  // Unsigned addition wraps, so a sum below one of its terms shows a carry out of 64 bits.
  return sum < low ? E_INTOVFL : 0;
}

// A count of 0 gives null with status 0, so callers that allow empty arrays must test the status
// and not the pointer. The memory is not cleared.
void *MemAlloc(int *status, uint64_t n, uint64_t size) {
  int dummy;
  int &st = status ? *status : dummy;
  st = 0;
  if (n == 0) return nullptr;
  if (MulOverflow(n, size)) {
    st = ErrorPush(E_INTOVFL, nullptr, nullptr);
    return nullptr;
  }
  void *p = std::malloc(n * size);
  if (!p) st = ErrorPush(E_MEMALLOC, nullptr, nullptr);
  return p;
}

void *MemDup(int *status, const void *src, uint64_t n, uint64_t size) {
  void *p = MemAlloc(status, n, size);
  if (p) std::memcpy(p, src, n * size);
  return p;
}

// Returns null so that a caller can free a pointer and clear it in one assignment.
void *MemFree(void *p) {
  std::free(p);
  return nullptr;
}

}  // extern "C"
