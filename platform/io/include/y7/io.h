/* liby7io: files by handle, text files and value lists, path names. */
#ifndef Y7_IO_H
#define Y7_IO_H

#include <stdint.h>
#include "y7/strings.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fileio Fileio;
typedef struct Textio Textio;

enum {
  FileioModeRead = 0x10,   /* open for reading */
  FileioModeWrite = 0x20,  /* open for writing (0x30: read-write of an existing file) */
  FileioModeCreate = 0x40, /* create when missing */
  FileioModeTrunc = 0x80,  /* truncate */
  FileioModeData = 0x100   /* a regular file or a block device only: anything
                              else (a FIFO) is refused without waiting for it */
};

typedef struct FileioParam {
  uint32_t mode;
  const char *searchpath;  /* NULL: none; colon-separated directories for relative names */
} FileioParam;

/* NULL with the failure pushed (path appended). */
Fileio *FileioOpen(const char *path, const FileioParam *p);
/* Exactly length bytes at offset: short read 0x110, error 0x10f; unpushed. */
int FileioRead(Fileio *f, uint64_t offset, uint64_t length, void *buf);
int FileioWrite(Fileio *f, uint64_t offset, uint64_t length, const void *buf);
/* Sequential writes for streams that cannot seek. */
int FileioWriteStd(Fileio *f, uint64_t offset, uint64_t length, const void *buf);
int FileioFlush(Fileio *f);
uint64_t FileioGetSize(Fileio *f);
int FileioAccess(Fileio *f, uint64_t *length);
int FileioTruncate(Fileio *f, uint64_t length);
int FileioAllocate(Fileio *f, uint64_t length);
int FileioMap(Fileio *f, uint64_t offset, uint64_t length);
int FileioUnmap(Fileio *f);
void *FileioGetAddr(Fileio *f);
int FileioStatusMap(const Fileio *f);
int FileioClose(Fileio *f);
/* The path the handle was opened with (after the search path). */
const char *FileioGetPath(const Fileio *f);
/* The file descriptor, for the image I/O library's own mapping and streams. */
int FileioGetFd(const Fileio *f);

Textio *TextioOpen(const char *path);
/* Next line without its newline, borrowed until the next call; end: *line NULL. */
int TextioReadline(Textio *t, char **line, uint64_t *lineno);
int TextioClose(Textio *t);
/* Every value of the file (white space and "," separate; empty lines and "#"
 * comments skipped) into a malloc'd array of items of per_item values. */
int TextioImportList(const char *path, StringParser elem, uint64_t per_item, void **list, uint64_t *count);

/* malloc'd last path component. */
char *IOPathName(const char *path);

extern const struct ModuleDescriptor IOModule, FileioModule, TextioModule;

#ifdef __cplusplus
}

namespace y7::io {
/* A handle on the open file fd (its owner from now on), as FileioOpen would
 * give for path with mode; NULL pushed. */
Fileio *FileioAdopt(int fd, uint32_t mode, const char *path);
}
#endif
#endif
