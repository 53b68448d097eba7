// Ignores SIGXFSZ before main runs. A write beyond the user's file-size
// limit then fails with EFBIG and the program reports it as it reports a
// full disk (a message, status 1, no partial output left), instead of being
// killed without a word with the output half-written.
#include <signal.h>

namespace {
[[gnu::constructor(101)]] void y7IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }
}  // namespace
