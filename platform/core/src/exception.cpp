// The error stack: a plain list of entries (code and appended text), printed
// oldest first. Table messages are looked up when an entry is reported, so a
// code pushed before its module registered its table still prints its text.
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "y7/exception.h"

namespace y7::core {
namespace {

struct Row {
  std::string name;
  std::string message;
};

// One registered table; the rows are copied so that a module that is unloaded
// later leaves no dangling text behind.
struct Table {
  uint32_t first;
  uint32_t end;
  std::vector<Row> rows;
};

struct Entry {
  uint32_t code;
  std::string text;  // pieces and appended texts, joined without separators
};

class ErrorStack {
 public:
  uint32_t Register(const ExceptionRow *rows, uint32_t first, uint32_t end) {
    if (rows == nullptr || end <= first) return E_CORE_ARG;
    std::vector<Row> copy;
    copy.reserve(end - first);
    for (uint32_t i = 0; i < end - first; ++i) {
      copy.push_back({rows[i].name ? rows[i].name : "", rows[i].message ? rows[i].message : ""});
    }
    std::lock_guard lock(mutex_);
    for (const Table &t : tables_) {
      if (t.first == first && t.end == end && SameRows(t.rows, copy)) return 0;  // registered before
      if (first < t.end && t.first < end) return E_CORE_NOTPOSSIBLE;
    }
    auto at = std::lower_bound(tables_.begin(), tables_.end(), first,
                               [](const Table &t, uint32_t f) { return t.first < f; });
    tables_.insert(at, Table{first, end, std::move(copy)});
    return 0;
  }

  uint32_t Push(uint32_t code, std::string text) {
    if (code == 0) return 0;
    std::lock_guard lock(mutex_);
    entries_.push_back({code, std::move(text)});
    return code;
  }

  uint32_t Append(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) entries_.push_back({E_CORE_TEXT, std::string()});
    entries_.back().text.append(text);
    return entries_.back().code;
  }

  uint64_t Count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Appends text to every entry from index on (0: the oldest); the number of
  // entries it went to.
  uint64_t AppendFrom(uint64_t index, std::string_view text) {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (uint64_t i = index; i < entries_.size(); ++i, ++n) entries_[i].text.append(text);
    return n;
  }

  uint32_t Pop() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return 0;
    uint32_t code = entries_.back().code;
    entries_.pop_back();
    return code;
  }

  uint32_t Get(int which) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return 0;
    return which == 0 ? entries_.front().code : entries_.back().code;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  // Takes the pending entries with their full messages and leaves the stack
  // empty; the messages are built now, from the tables registered now.
  std::vector<std::pair<uint32_t, std::string>> Take() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint32_t, std::string>> out;
    out.reserve(entries_.size());
    for (Entry &e : entries_) out.emplace_back(e.code, Message(e.code) + e.text);
    entries_.clear();
    return out;
  }

  void SetHook(ExceptionReportHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = hook;
  }
  ExceptionReportHook Hook() {
    std::lock_guard lock(mutex_);
    return hook_;
  }

 private:
  static bool SameRows(const std::vector<Row> &a, const std::vector<Row> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Row &x, const Row &y) {
      return x.name == y.name && x.message == y.message;
    });
  }

  // Caller holds the mutex.
  std::string Message(uint32_t code) const {
    auto it = std::upper_bound(tables_.begin(), tables_.end(), code,
                               [](uint32_t c, const Table &t) { return c < t.first; });
    if (it != tables_.begin()) {
      const Table &t = *std::prev(it);
      if (code < t.end) return t.rows[code - t.first].message;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "error 0x%08x", code);
    return buf;
  }

  std::mutex mutex_;
  std::vector<Table> tables_;  // sorted by first, ranges disjoint
  std::vector<Entry> entries_;
  ExceptionReportHook hook_ = nullptr;
};

// Never destroyed: the exit handler reports through it after static
// destructors may already have run.
ErrorStack &Errors() {
  static ErrorStack *stack = new ErrorStack;
  return *stack;
}

std::string JoinPieces(va_list ap) {
  std::string text;
  while (const char *piece = va_arg(ap, const char *)) text.append(piece);
  return text;
}

const char *ProgramName() {
  if (Main != nullptr) return Main;
  return program_invocation_short_name;
}

void WriteEntries(const std::vector<std::pair<uint32_t, std::string>> &entries) {
  const char *name = ProgramName();
  for (const auto &[code, message] : entries) fprintf(stderr, "%s: %s\n", name, ShownText(message).c_str());
  fflush(stderr);
}

}  // namespace

void ReportToStderr() { WriteEntries(Errors().Take()); }

}  // namespace y7::core

using y7::core::Errors;

extern "C" {

uint32_t ExceptionRegister(const ExceptionRow *rows, uint32_t first, uint32_t end) {
  return Errors().Register(rows, first, end);
}

uint32_t ExceptionPush(uint32_t code) { return Errors().Push(code, std::string()); }

uint32_t ExceptionPushMsg(uint32_t code, ...) {
  va_list ap;
  va_start(ap, code);
  std::string text = y7::core::JoinPieces(ap);
  va_end(ap);
  return Errors().Push(code, std::move(text));
}

uint32_t ExceptionAppend(const char *text) { return Errors().Append(text ? text : ""); }

uint64_t ExceptionCount(void) { return Errors().Count(); }

uint64_t ExceptionAppendFrom(uint64_t index, const char *text) { return Errors().AppendFrom(index, text ? text : ""); }

uint32_t ExceptionPop(void) { return Errors().Pop(); }

uint32_t ExceptionGet(int which) { return Errors().Get(which); }

void ExceptionClear(void) { Errors().Clear(); }

uint32_t ExceptionReport(void *data) {
  ExceptionReportHook hook = Errors().Hook();
  auto entries = Errors().Take();
  if (hook == nullptr) {
    y7::core::WriteEntries(entries);
    return 0;
  }
  uint64_t index = 0;
  for (const auto &[code, message] : entries) hook(code, index++, y7::core::ShownText(message).c_str(), data);
  return 0;
}

void ExceptionReportRegister(ExceptionReportHook hook) { Errors().SetHook(hook); }

}  // extern "C"
