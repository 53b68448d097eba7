// The message log: text on standard error without a prefix. A message is
// collected from Begin to End and written whole; String and Format calls may
// be mixed within one message.
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <utility>

#include "internal.h"
#include "y7/message.h"

namespace y7::core {
namespace {

struct Log {
  std::mutex mutex;
  std::string open;  // text of the message being built
  bool is_open = false;
  MessageObserver observer = nullptr;
  void *data = nullptr;
};

Log &TheLog() {
  static Log *log = new Log;
  return *log;
}

void Write(const std::string &text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

std::string Pieces(const char *first, va_list ap) {
  std::string text;
  for (const char *p = first; p != nullptr; p = va_arg(ap, const char *)) text.append(p);
  return text;
}

// printf formatting in the C locale, whatever locale the program set.
std::string Format(const char *fmt, va_list ap) {
  if (fmt == nullptr) return std::string();
  locale_t old = uselocale(CLocale());
  va_list copy;
  va_copy(copy, ap);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    text.assign(buf, static_cast<size_t>(n));
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  uselocale(old);
  return text;
}

enum class Step { Begin, Print, End };

void Add(Step step, const std::string &text) {
  Log &log = TheLog();
  // What was written, handed to the observer once the lock is released.
  std::string written[2];
  int count = 0;
  MessageObserver observer = nullptr;
  void *data = nullptr;
  {
    std::lock_guard lock(log.mutex);
    if (step == Step::Begin && log.is_open) {
      // A message that was never ended is written as it stands.
      Write(log.open);
      written[count++] = std::move(log.open);
      log.open.clear();
    }
    log.is_open = true;
    log.open += text;
    if (step == Step::End) {
      Write(log.open);
      written[count++] = std::move(log.open);
      log.open.clear();
      log.is_open = false;
    }
    observer = log.observer;
    data = log.data;
  }
  if (observer != nullptr)
    for (int k = 0; k < count; ++k) observer(written[k].c_str(), data);
}

}  // namespace
}  // namespace y7::core

using y7::core::Step;

extern "C" {

void MessageString(const char *piece, ...) {
  va_list ap;
  va_start(ap, piece);
  std::string text = y7::core::Pieces(piece, ap);
  va_end(ap);
  y7::core::Add(Step::Begin, std::string());
  y7::core::Add(Step::End, text);
}

void MessageStringBegin(const char *piece, ...) {
  va_list ap;
  va_start(ap, piece);
  y7::core::Add(Step::Begin, y7::core::Pieces(piece, ap));
  va_end(ap);
}

void MessageStringPrint(const char *piece, ...) {
  va_list ap;
  va_start(ap, piece);
  y7::core::Add(Step::Print, y7::core::Pieces(piece, ap));
  va_end(ap);
}

void MessageStringEnd(const char *piece, ...) {
  va_list ap;
  va_start(ap, piece);
  y7::core::Add(Step::End, y7::core::Pieces(piece, ap));
  va_end(ap);
}

void MessageFormatBegin(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  y7::core::Add(Step::Begin, y7::core::Format(fmt, ap));
  va_end(ap);
}

void MessageFormatPrint(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  y7::core::Add(Step::Print, y7::core::Format(fmt, ap));
  va_end(ap);
}

void MessageFormatEnd(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  y7::core::Add(Step::End, y7::core::Format(fmt, ap));
  va_end(ap);
}

void MessageObserve(MessageObserver observer, void *data) {
  y7::core::Log &log = y7::core::TheLog();
  std::lock_guard lock(log.mutex);
  log.observer = observer;
  log.data = data;
}

}  // extern "C"
