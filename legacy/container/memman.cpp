// The word-heap allocator. Every walk along the chunk chain demands
// head < next <= words of each link, so that it ends and stays inside the heap
// whatever the file holds; a link that breaks the rule is a corrupt heap.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "y7old/bytes.h"
#include "y7old/memman.h"
#include "y7old/state.h"

using namespace y7::old;

namespace {

constexpr ExceptionRow kErrors[] = {
    {"E_MEMMAN", "internal error (memman)"},
    {"E_MEMMAN_NEW", "memory allocation failure"},
    {"E_MEMMAN_FREE", "memory deallocation failure"},
};
static_assert(std::size(kErrors) == E_MEMMAN_MAXCODE - E_MEMMAN);

// The heap words at an address of any alignment.
class Heap {
 public:
  explicit Heap(void *base) : base_(static_cast<uint8_t *>(base)) {}
  uint32_t operator[](uint32_t i) const { return LoadU32(base_ + uint64_t{i} * 4); }
  void Set(uint32_t i, uint32_t v) { StoreU32(base_ + uint64_t{i} * 4, v); }
  uint8_t *Data(uint32_t head) { return base_ + (uint64_t{head} + 1) * 4; }
  // Head word of a chunk that ends at next.
  void Link(uint32_t head, uint32_t next, bool used) { Set(head, next << 1 | (used ? 1u : 0u)); }

 private:
  uint8_t *base_;
};

bool Used(uint32_t head_word) { return (head_word & 1) != 0; }

// The next chunk behind head, checked against the chain rule.
bool Next(const Heap &h, uint32_t head, uint32_t words, uint32_t *next) {
  uint32_t n = h[head] >> 1;
  if (n <= head || n > words) return false;
  *next = n;
  return true;
}

// Words of a chunk holding n bytes: its head plus ceil(n / 4) data words.
int Need(uint64_t n, uint32_t *need) {
  uint64_t data = n / 4 + (n % 4 != 0);
  if (data >= 0xffffffffu) return E_CORE_OVERFLOW;
  *need = static_cast<uint32_t>(data + 1);
  return 0;
}

// The first free chunk at or behind start, walking over used ones.
bool FreeFrom(const Heap &h, uint32_t start, uint32_t words, uint32_t *found) {
  uint32_t cur = start;
  while (cur < words && Used(h[cur])) {
    if (!Next(h, cur, words, &cur)) return false;
  }
  *found = cur;
  return true;
}

// Walks from word 1 to the chunk whose head is target. 0 with the head found;
// 264 when the chain ends at words without meeting it; E_MEMMAN on a broken link.
int FindHead(const Heap &h, uint32_t first, uint32_t words, uint32_t target) {
  uint32_t cur = first;
  while (cur < words && cur != target) {
    if (!Next(h, cur, words, &cur)) return E_MEMMAN;
  }
  return cur == target && cur < words ? 0 : E_CORE_ARG;
}

Y7State *StateOf(Y7Object *top) {
  return top->methods == &Y7TopFn ? static_cast<Y7State *>(top->parent) : nullptr;
}

// The whole heap mapped through the top-level object, with its header words
// checked against the mapped length and, once per opened container, the whole
// chain validated: a free-list word that points into a live chunk would
// otherwise hand out memory that is in use.
class Mapping {
 public:
  explicit Mapping(Y7Object *top) : top_(top) {}
  ~Mapping() { Release(); }
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;

  int Take() {
    if (top_->size < 12) return E_MEMMAN;  // not even the three header words
    uint32_t st = 0;
    void *base = top_->methods->map(top_, 0, top_->size, &st);
    if (base == nullptr) return st != 0 ? static_cast<int>(st) : E_Y7OLD;
    base_ = base;
    uint32_t first = 0, free = 0;
    if (int s = MemmanCheckHeader(base_, &words_, &first, &free)) return s;
    if (uint64_t{words_} * 4 > top_->size) return E_MEMMAN;
    Y7State *state = StateOf(top_);
    if (state == nullptr || !state->heapchecked) {
      if (int s = MemmanCheck(base_)) return s;
      if (state != nullptr) state->heapchecked = true;
    }
    return 0;
  }
  int Release() {
    if (base_ == nullptr) return 0;
    void *b = base_;
    base_ = nullptr;
    return top_->methods->unmap(top_, b);
  }
  Heap heap() const { return Heap(base_); }
  void *base() const { return base_; }
  uint32_t words() const { return words_; }

  // A chunk of need words: a free one, else one in new space at the end of the
  // heap, which grows (and with it the file) by exactly need words.
  int Obtain(uint32_t need, uint32_t *head) {
    if (int s = MemmanFindFree(base_, words_, need, head)) return s;
    if (*head != 0) return 0;
    const uint32_t old = words_;
    if (uint64_t{old} + need > MEMMAN_MAX_BYTES / 4) return E_CORE_OVERFLOW;
    const uint32_t grown = old + need;
    if (int s = Release()) return s;
    if (int s = top_->methods->resize(top_, uint64_t{grown} * 4)) return s;
    if (int s = Take()) return s;
    Heap h = heap();
    h.Set(0, grown * 4);
    h.Link(old, grown, false);
    words_ = grown;
    if (int s = MemmanFindFree(base_, words_, need, head)) return s;
    return *head != 0 ? 0 : E_MEMMAN_NEW;
  }

 private:
  Y7Object *top_;
  void *base_ = nullptr;
  uint32_t words_ = 0;
};

}  // namespace

extern "C" {

uint64_t MemmanHeapSize(const void *heap) { return LoadU32(static_cast<const uint8_t *>(heap)) & ~uint64_t{3}; }

int MemmanCheckHeader(const void *heap, uint32_t *words, uint32_t *first, uint32_t *free) {
  const Heap h(const_cast<void *>(heap));
  const uint32_t w = h[0] / 4, f = h[1], fr = h[2];
  if (w < 3 || f < 3 || f >= w || fr < f || fr > w) return E_MEMMAN;
  if (fr < w && Used(h[fr])) return E_MEMMAN;
  *words = w;
  *first = f;
  *free = fr;
  return 0;
}

int MemmanCheck(const void *heap) {
  uint32_t words = 0, first = 0, free = 0;
  if (int s = MemmanCheckHeader(heap, &words, &first, &free)) return s;
  const Heap h(const_cast<void *>(heap));
  bool met = free == words;
  for (uint32_t cur = first; cur < words;) {
    if (cur == free) met = true;  // MemmanCheckHeader made sure it is free
    if (!Next(h, cur, words, &cur)) return E_MEMMAN;
  }
  return met ? 0 : E_MEMMAN;
}

// Best fit from word 2 on; runs of free chunks met on the way are merged.
int MemmanFindFree(void *heap, uint32_t words, uint32_t need, uint32_t *index) {
  Heap h(heap);
  *index = 0;
  uint32_t cur = h[2];
  uint32_t best = 0, best_end = 0, best_next = 0;
  while (cur < words) {
    if (Used(h[cur])) return E_MEMMAN;
    uint32_t end = 0;
    if (!Next(h, cur, words, &end)) return E_MEMMAN;
    bool merged = false;
    while (end < words && !Used(h[end])) {
      if (!Next(h, end, words, &end)) return E_MEMMAN;
      merged = true;
    }
    if (merged) h.Link(cur, end, false);
    uint32_t next_free = 0;
    if (!FreeFrom(h, end, words, &next_free)) return E_MEMMAN;
    const uint32_t size = end - cur;
    if (size == need) {
      h.Link(cur, end, true);
      if (h[2] == cur) h.Set(2, next_free);
      *index = cur;
      return 0;
    }
    if (size > need && (best == 0 || size < best_end - best)) {
      best = cur;
      best_end = end;
      best_next = next_free;
    }
    cur = next_free;
  }
  if (best == 0) return 0;
  if (best_end - best - need >= 2) {
    h.Link(best, best + need, true);
    h.Link(best + need, best_end, false);
    if (h[2] == best) h.Set(2, best + need);
  } else {
    h.Link(best, best_end, true);
    if (h[2] == best) h.Set(2, best_next);
  }
  *index = best;
  return 0;
}

int MemmanFreeChunk(void *heap, uint64_t offset) {
  if (offset < 4 || offset % 4 != 0) return E_CORE_ARG;
  if (offset / 4 > 0xffffffffu) return E_CORE_OVERFLOW;
  const uint32_t target = static_cast<uint32_t>(offset / 4 - 1);
  uint32_t words = 0, first = 0, free = 0;
  if (int s = MemmanCheckHeader(heap, &words, &first, &free)) return s;
  Heap h(heap);
  if (int s = FindHead(h, first, words, target)) return s;
  if (!Used(h[target])) return E_MEMMAN_FREE;
  h.Set(target, h[target] & ~1u);
  if (target < h[2]) h.Set(2, target);
  return 0;
}

int MemmanGrowChunk(void *heap, uint32_t need, uint32_t head, uint32_t *moved) {
  uint32_t words = 0, first = 0, free = 0;
  if (int s = MemmanCheckHeader(heap, &words, &first, &free)) return s;
  Heap h(heap);
  if (int s = FindHead(h, first, words, head)) return s;
  if (!Used(h[head])) return E_CORE_ARG;
  *moved = 0;
  uint32_t next = 0;
  if (!Next(h, head, words, &next)) return E_MEMMAN;
  const uint32_t size = next - head;
  if (size >= need) {
    if (size - need >= 2) {
      h.Link(head, head + need, true);
      h.Link(head + need, next, false);
      h.Set(2, std::min(h[2], head + need));
    }
    return 0;
  }
  if (next < words && !Used(h[next])) {
    uint32_t end = next;
    while (end < words && !Used(h[end])) {
      if (!Next(h, end, words, &end)) return E_MEMMAN;
    }
    if (end - head >= need) {
      // Word 2 may name any chunk of the absorbed run, not only its first.
      const uint32_t w2 = h[2];
      const bool w2_absorbed = w2 >= next && w2 < end;
      if (end - head - need >= 2) {
        h.Link(head, head + need, true);
        h.Link(head + need, end, false);
        if (w2_absorbed) h.Set(2, head + need);
      } else {
        h.Link(head, end, true);
        if (w2_absorbed) {
          uint32_t after = 0;
          if (!FreeFrom(h, end, words, &after)) return E_MEMMAN;
          h.Set(2, after);
        }
      }
      return 0;
    }
  }
  *moved = size;
  return 0;
}

int MemmanAlloc(Y7Object *obj, uint64_t n) {
  uint32_t need = 0;
  if (int s = Need(n, &need)) return s;
  Mapping m(static_cast<Y7Object *>(obj->parent));
  if (int s = m.Take()) return s;
  uint32_t head = 0;
  if (int s = m.Obtain(need, &head)) return s;
  if (int s = m.Release()) return s;
  obj->offset = (uint64_t{head} + 1) * 4;
  obj->size = n;
  return 0;
}

int MemmanFree(Y7Object *obj) {
  Mapping m(static_cast<Y7Object *>(obj->parent));
  if (int s = m.Take()) return s;
  if (int s = MemmanFreeChunk(m.base(), obj->offset)) return s;
  if (int s = m.Release()) return s;
  obj->size = 0;
  return 0;
}

int MemmanResize(Y7Object *obj, uint64_t n) {
  uint32_t need = 0;
  if (int s = Need(n, &need)) return s;
  if (obj->offset / 4 > 0xffffffffu) return E_CORE_OVERFLOW;
  if (obj->offset < 4 || obj->offset % 4 != 0) return E_CORE_ARG;
  const uint32_t old = static_cast<uint32_t>(obj->offset / 4 - 1);
  Mapping m(static_cast<Y7Object *>(obj->parent));
  if (int s = m.Take()) return s;
  uint32_t moved = 0;
  if (int s = MemmanGrowChunk(m.base(), need, old, &moved)) return s;
  uint32_t head = old;
  if (moved != 0) {
    if (int s = m.Obtain(need, &head)) return s;
    Heap h = m.heap();
    const uint64_t bytes = std::min<uint64_t>(uint64_t{moved - 1} * 4, n);
    if (bytes > 0) std::memmove(h.Data(head), h.Data(old), bytes);
    h.Set(old, h[old] & ~1u);
    if (old < h[2]) h.Set(2, old);
  }
  if (int s = m.Release()) return s;
  obj->offset = (uint64_t{head} + 1) * 4;
  obj->size = n;
  return 0;
}

int MemmanModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_MEMMAN, E_MEMMAN_MAXCODE));
}

const ModuleDescriptor MemmanModule = {"memman", "1.0.274", CoreNotice, "201406222048", MemmanModuleInit, nullptr, nullptr};

}  // extern "C"
