// The address space a process may still take under its address-space
// limit, and what a thread it starts takes of it.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "y7/types.h"

namespace {

// The pages the process maps now, as the address-space limit counts them
// (the first number of /proc/self/statm); false where that cannot be read.
bool MappedBytes(uint64_t &bytes) {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  ssize_t n = 0;
  do n = read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char *end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text) return false;
  bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return true;
}

// Each thread's allocations come from an arena of the C library's allocator
// that reserves 64 MiB of address space at once. The first one made takes
// twice that for a moment (to align it; those that follow are made next to
// it), when the others are not there yet: so two arenas' at most. One that
// finds no room is not made (the thread's allocations are then mapped one
// by one). An arena outlives its thread and serves the next one.
constexpr uint64_t kArenaBytes = uint64_t{64} << 20;

// A number in the first line of text that starts with key.
uint64_t Field(const char *text, const char *key) {
  for (const char *line = text; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : nullptr)
    if (std::strncmp(line, key, std::strlen(key)) == 0) return std::strtoull(line + std::strlen(key), nullptr, 10);
  return 0;
}

// The allocator's arenas that no thread holds now: every arena but the
// main thread's, less one for each other thread (each holds one at most).
uint64_t FreeArenas() {
#if defined(__GLIBC__)
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  if (!f) return 0;
  malloc_info(0, f);
  std::fclose(f);
  uint64_t arenas = 0;
  for (const char *p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
  std::free(text);
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char status[4096];
  const ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return 0;
  status[n] = '\0';
  const uint64_t threads = Field(status, "Threads:");
  return arenas > threads ? arenas - threads : 0;
#else
  return 0;
#endif
}

// The stack of a thread started with the default attributes, and its guard.
uint64_t StackBytes() {
  size_t stack = 8 << 20, guard = 4096;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  return static_cast<uint64_t>(stack) + static_cast<uint64_t>(guard);
}

// The stacks of threads that have ended stay mapped, kept by the C library
// for the threads to come, up to 40 MiB of them.
constexpr uint64_t kStackCache = uint64_t{40} << 20;

}  // namespace

extern "C" {

uint64_t MemoryLeft(uint64_t *limit) {
  if (limit) *limit = UINT64_MAX;
  struct rlimit l {};
  if (getrlimit(RLIMIT_AS, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  if (limit) *limit = l.rlim_cur;
  uint64_t mapped = 0;
  // What cannot be told is taken as nothing left.
  if (!MappedBytes(mapped)) return 0;
  return mapped < l.rlim_cur ? l.rlim_cur - mapped : 0;
}

uint64_t MemoryThreadBytes(uint64_t threads) {
  if (threads == 0) return 0;
  const uint64_t free_arenas = FreeArenas();
  const uint64_t arenas = threads > free_arenas ? threads - free_arenas : 0;
  return threads * StackBytes() + (arenas == 0 ? 0 : std::max<uint64_t>(arenas, 2) * kArenaBytes);
}

uint64_t MemoryArenaBytes(uint64_t threads) {
  const uint64_t free_arenas = FreeArenas();
  return (threads > free_arenas ? (threads - free_arenas) * kArenaBytes : 0) +
         std::min(threads * StackBytes(), kStackCache);
}

}  // extern "C"
