// The word-heap allocator: best fit, splitting, merging, freeing, growing,
// and hostile chains that must end in E_MEMMAN rather than a loop or a stray
// access.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "builder.h"
#include "y7old/memman.h"
#include "y7old/object.h"

using namespace y7::oldtest;

namespace {

// Exercises the heap's chunk calls on two kinds of ground: bare heap images laid out chunk by
// chunk, and whole containers written by Builder. The table tests build an image, run one call and
// compare the complete chunk chain and word 2 with the row, because a call may merge or split
// chunks that it does not return. A head holds the index of the next head shifted left by one,
// with the used flag in bit 0, so all expected numbers are word indices from the start of the
// heap. MemmanCheck closes most of the tests on bare images as the judge of the whole chain.
struct Chunk {
  uint32_t words;
  bool used;
};

// A heap image at an odd address (one leading pad byte): chunks from word 3
// on, word 2 naming the first free chunk or the word count.
class HeapImage {
 public:
  // A chunk's size includes its head word. With chunks of 2 used, 3 used and 2 free words the
  // heads lie at 3, 5 and 8 and the word count is 10, so word 0 becomes 40 (bytes), word 1 becomes
  // 3 and word 2 becomes 8.
  explicit HeapImage(const std::vector<Chunk> &chunks) {
    uint32_t words = 3;
    for (const Chunk &c : chunks) words += c.words;
    // The leading pad byte makes every word of the heap unaligned, so code that reads words
    // through a plain uint32_t pointer would not get by here.
    bytes_.assign(1 + uint64_t{words} * 4, 0);
    Set(0, words * 4);
    Set(1, 3);
    // Starting from the word count gives word 2 its "nothing free" value when no chunk is free;
    // the test against words below lets only the first free chunk replace it.
    uint32_t head = 3, free = words;
    for (const Chunk &c : chunks) {
      Set(head, (head + c.words) << 1 | (c.used ? 1 : 0));
      if (!c.used && free == words) free = head;
      head += c.words;
    }
    Set(2, free);
  }
  void *heap() { return bytes_.data() + 1; }
  uint32_t Get(uint32_t i) const { return GetU32(bytes_, 1 + uint64_t{i} * 4); }
  void Set(uint32_t i, uint32_t v) { PutU32(bytes_, 1 + uint64_t{i} * 4, v); }
  uint32_t words() const { return Get(0) / 4; }
  // The chain from word 1 as (head, size, used).
  std::vector<std::tuple<uint32_t, uint32_t, bool>> Chain() const {
    std::vector<std::tuple<uint32_t, uint32_t, bool>> out;
    // The walk must end on damaged images too: it stops after 64 entries and at a link that does
    // not lead forward, which is still recorded before the break.
    for (uint32_t h = Get(1); h < words() && out.size() < 64;) {
      uint32_t next = Get(h) >> 1;
      out.emplace_back(h, next - h, Get(h) & 1);
      if (next <= h) break;
      h = next;
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

using Chain = std::vector<std::tuple<uint32_t, uint32_t, bool>>;

// The chain and word 2 are compared even where nothing fits, since a search that fails must still
// leave a sound heap.
struct FitCase {
  const char *what;
  std::vector<Chunk> chunks;
  uint32_t need;
  uint32_t index;  // 0: nothing fits
  Chain chain;     // afterwards
  uint32_t word2;
};

// A chunk is split only if at least two words remain. For need 3 a chunk of 4 is handed out whole,
// while one of 5 at word 3 becomes 3 used words and a free chunk of 2 at word 6. Word 2 moves on
// only when the first free chunk itself was taken: to the next free head, or to the word count if
// none is left, as in the merging row (3 + 3 words taken for need 5, word 2 becomes 10).
const FitCase kFits[] = {
    {"exact fit beats an earlier larger candidate",
     {{6, false}, {2, true}, {3, false}, {2, true}},
     3,
     11,
     {{3, 6, false}, {9, 2, true}, {11, 3, true}, {14, 2, true}},
     3},
    {"need + 1 is taken whole",
     {{2, true}, {4, false}},
     3,
     5,
     {{3, 2, true}, {5, 4, true}},
     9},
    {"need + 2 is split, the rest stays free",
     {{5, false}, {1, true}},
     3,
     3,
     {{3, 3, true}, {6, 2, false}, {8, 1, true}},
     6},
    {"free neighbours are merged for a request",
     {{3, false}, {3, false}, {1, true}},
     5,
     3,
     {{3, 6, true}, {9, 1, true}},
     10},
    {"equal candidates keep the earlier",
     {{6, false}, {1, true}, {6, false}},
     3,
     3,
     {{3, 3, true}, {6, 3, false}, {9, 1, true}, {10, 6, false}},
     6},
    {"smallest larger candidate wins",
     {{9, false}, {1, true}, {5, false}, {1, true}},
     3,
     13,
     {{3, 9, false}, {12, 1, true}, {13, 3, true}, {16, 2, false}, {18, 1, true}},
     3},
    {"nothing large enough",
     {{2, false}, {1, true}},
     3,
     0,
     {{3, 2, false}, {5, 1, true}},
     3},
    {"no free chunk at all",
     {{4, true}},
     1,
     0,
     {{3, 4, true}},
     7},
};

TEST(MemmanFindFree, Table) {
  for (const FitCase &c : kFits) {
    SCOPED_TRACE(c.what);
    HeapImage h(c.chunks);
    ASSERT_EQ(MemmanCheck(h.heap()), 0);
    // The 99 is no valid answer in the table, so the row with index 0 also proves that the call
    // writes its result when nothing fits; its status is 0 then as well.
    uint32_t index = 99;
    ASSERT_EQ(MemmanFindFree(h.heap(), h.words(), c.need, &index), 0);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(h.Chain(), c.chain);
    EXPECT_EQ(h.Get(2), c.word2);
    EXPECT_EQ(MemmanCheck(h.heap()), 0);
  }
}

// Offsets given to MemmanFreeChunk are byte offsets of a chunk's data, one word behind its head:
// head 5 is named by (5 + 1) * 4 = 24.
TEST(MemmanFreeChunk, FreeLowersWordTwoAndRefusesSecondFree) {
  HeapImage h({{2, true}, {3, true}, {2, false}});
  EXPECT_EQ(h.Get(2), 8u);
  const uint64_t offset = (5 + 1) * 4;
  EXPECT_EQ(MemmanFreeChunk(h.heap(), offset), 0);
  EXPECT_EQ(h.Get(2), 5u);
  EXPECT_EQ(h.Get(5) & 1, 0u);
  EXPECT_EQ(MemmanFreeChunk(h.heap(), offset), E_MEMMAN_FREE);
  // Offsets that name no chunk head.
  EXPECT_EQ(MemmanFreeChunk(h.heap(), 0), E_CORE_ARG);
  // 26 is no multiple of 4; the next offset, 28, is aligned but names word 6, which lies inside
  // the chunk at 5; the last one gives a word index that does not fit in 32 bits.
  EXPECT_EQ(MemmanFreeChunk(h.heap(), 26), E_CORE_ARG);
  EXPECT_EQ(MemmanFreeChunk(h.heap(), (6 + 1) * 4), E_CORE_ARG);
  EXPECT_EQ(MemmanFreeChunk(h.heap(), uint64_t{1} << 36), E_CORE_OVERFLOW);
}

// moved is 0 when the chunk could be resized where it lies. In the row that cannot grow it is 2,
// equal to the chunk's present size in words, and the heap stays as it was.
struct GrowCase {
  const char *what;
  std::vector<Chunk> chunks;
  uint32_t head, need;
  uint32_t moved;
  Chain chain;
  uint32_t word2;
};

// Growing takes in the free chunks directly behind. In the third row 2 + 2 + 4 words give 8, of
// which 5 are kept and 3 become a new free chunk at word 8. A remainder of one word stays with the
// chunk, as in a search.
const GrowCase kGrows[] = {
    {"shrink by two words splits", {{6, true}, {1, true}}, 3, 4, 0, {{3, 4, true}, {7, 2, false}, {9, 1, true}}, 7},
    {"shrink by one word keeps the chunk", {{6, true}, {1, true}}, 3, 5, 0, {{3, 6, true}, {9, 1, true}}, 10},
    {"grow into a free run, remainder split",
     {{2, true}, {2, false}, {4, false}, {1, true}},
     3,
     5,
     0,
     {{3, 5, true}, {8, 3, false}, {11, 1, true}},
     8},
    {"grow absorbs the run whole",
     {{2, true}, {2, false}, {1, true}, {3, false}},
     3,
     4,
     0,
     {{3, 4, true}, {7, 1, true}, {8, 3, false}},
     8},
    {"cannot grow in place", {{2, true}, {1, true}, {5, false}}, 3, 3, 2, {{3, 2, true}, {5, 1, true}, {6, 5, false}}, 6},
};

TEST(MemmanGrowChunk, Table) {
  for (const GrowCase &c : kGrows) {
    SCOPED_TRACE(c.what);
    HeapImage h(c.chunks);
    uint32_t moved = 99;
    ASSERT_EQ(MemmanGrowChunk(h.heap(), c.need, c.head, &moved), 0);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(h.Chain(), c.chain);
    EXPECT_EQ(h.Get(2), c.word2);
    EXPECT_EQ(MemmanCheck(h.heap()), 0);
  }
}

TEST(MemmanGrowChunk, WordTwoInsideAnAbsorbedRunMovesPastIt) {
  // Word 2 names the second chunk of the run (a free chunk lies before it):
  // after the absorption it must not point into the grown chunk.
  HeapImage h({{2, true}, {2, false}, {2, false}, {1, true}, {2, false}});
  h.Set(2, 7);
  uint32_t moved = 0;
  // Need 6 takes both free chunks, 2 + 2 + 2 words, so the grown chunk ends at 9 where a used
  // chunk stands; the next free head is 10.
  ASSERT_EQ(MemmanGrowChunk(h.heap(), 6, 3, &moved), 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(h.Get(2), 10u);
  EXPECT_EQ(MemmanCheck(h.heap()), 0);
}

// Hostile heaps: each must be refused with E_MEMMAN by the full check and by
// the walks, never loop.
struct Hostile {
  const char *what;
  std::function<void(HeapImage &)> damage;
};

// Each damage is applied to heads 3, 5, 8 and 12 in a heap of 13 words, of which only the chunk at
// 8 is free.
const Hostile kHostile[] = {
    {"self link", [](HeapImage &h) { h.Set(5, 5 << 1); }},
    {"backward link", [](HeapImage &h) { h.Set(5, 4 << 1 | 1); }},
    {"link past the end", [](HeapImage &h) { h.Set(5, (h.words() + 1) << 1 | 1); }},
    {"link of all ones", [](HeapImage &h) { h.Set(3, 0xffffffffu); }},
    {"word 1 at the end", [](HeapImage &h) { h.Set(1, h.words()); }},
    {"word 1 below 3", [](HeapImage &h) { h.Set(1, 2); }},
    {"word 2 below word 1", [](HeapImage &h) { h.Set(2, 2); }},
    {"word 2 past the end", [](HeapImage &h) { h.Set(2, h.words() + 1); }},
    {"word 2 names a used chunk", [](HeapImage &h) { h.Set(2, 5); }},
    {"word 0 below 12", [](HeapImage &h) { h.Set(0, 8); }},
};

TEST(MemmanHostile, RefusedEverywhere) {
  for (const Hostile &c : kHostile) {
    SCOPED_TRACE(c.what);
    HeapImage h({{2, true}, {3, true}, {4, false}, {1, true}});
    c.damage(h);
    EXPECT_EQ(MemmanCheck(h.heap()), E_MEMMAN);
    uint32_t moved = 0, index = 0;
    const int grow = MemmanGrowChunk(h.heap(), 9, 5, &moved);
    // E_CORE_ARG is accepted as well, since the damage can leave the index passed in naming no
    // chunk. Success is not.
    EXPECT_TRUE(grow == E_MEMMAN || grow == E_CORE_ARG) << std::hex << grow;
    const int fr = MemmanFreeChunk(h.heap(), 13 * 4);
    EXPECT_TRUE(fr == E_MEMMAN || fr == E_CORE_ARG || fr == E_MEMMAN_FREE) << std::hex << fr;
    uint32_t words = 0, first = 0, free = 0;
    // The search takes the word count from the header check, so it runs only if that passes. Need
    // 20 exceeds the 13 words, hence status 0 can only mean that nothing fits.
    if (MemmanCheckHeader(h.heap(), &words, &first, &free) == 0) {
      const int ff = MemmanFindFree(h.heap(), words, 20, &index);
      EXPECT_TRUE(ff == 0 || ff == E_MEMMAN) << std::hex << ff;
    }
  }
}

TEST(MemmanHostile, FreeWordIntoLiveChunkStopsTheFirstAllocation) {
  // Word 2 points at a "free" head inside the data of the string table: a
  // search from there alone would hand out live bytes.
  Builder b;
  b.Add(Box("boxA", 0, 1, {1, 2, 3}));
  std::vector<uint8_t> f = b.Build();
  const uint64_t inside = (b.strtab_file() - b.heap()) / 4;  // first data word of the table
  PutU32(f, b.heap() + 8, static_cast<uint32_t>(inside));
  // The forged head has the used bit clear and claims two words, exactly what an allocation of 4
  // bytes needs: one head word and one data word.
  PutU32(f, b.heap() + inside * 4, static_cast<uint32_t>(inside + 2) << 1);
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7Object o{0, 0, &Y7ViewFn, &c.state()->top};
  EXPECT_EQ(MemmanAlloc(&o, 4), E_MEMMAN);
  EXPECT_EQ(c.Bytes(), f);  // nothing written
}

TEST(MemmanAlloc, GrowsTheHeapByExactlyNeed) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1}));
  std::vector<uint8_t> f = b.Build();
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  // Need is one head word plus the data rounded up to words: 10 bytes take 1 + 3 = 4. With no free
  // chunk the heap grows by these four, and the new head stands at the old word count.
  const uint32_t old = b.words();
  Y7Object o{0, 0, &Y7ViewFn, &c.state()->top};
  ASSERT_EQ(MemmanAlloc(&o, 10), 0);  // need 4 words
  EXPECT_EQ(o.offset, (uint64_t{old} + 1) * 4);
  EXPECT_EQ(o.size, 10u);
  std::vector<uint8_t> now = c.Bytes();
  EXPECT_EQ(now.size(), b.heap() + uint64_t{old + 4} * 4);
  EXPECT_EQ(GetU32(now, b.heap()), (old + 4) * 4);
  EXPECT_EQ(GetU32(now, b.heap() + 8), old + 4);  // still nothing free
  EXPECT_EQ(GetU32(now, b.heap() + uint64_t{old} * 4), (old + 4) << 1 | 1);
  EXPECT_EQ(c.state()->top.size, uint64_t{old + 4} * 4);

  // n = 0 needs the head only; its data offset still lies behind the head.
  Y7Object z{0, 0, &Y7ViewFn, &c.state()->top};
  ASSERT_EQ(MemmanAlloc(&z, 0), 0);
  EXPECT_EQ(z.offset, (uint64_t{old} + 4 + 1) * 4);
  EXPECT_EQ(MemmanFree(&o), 0);
  EXPECT_EQ(o.size, 0u);
  // Freeing set the size to 0, yet a second free through the same object is told apart from a bad
  // offset.
  EXPECT_EQ(MemmanFree(&o), E_MEMMAN_FREE);
}

TEST(MemmanAlloc, SizesBeyondTheWordCountAreRefused) {
  Builder b;
  std::vector<uint8_t> f = b.Build();
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7Object o{0, 0, &Y7ViewFn, &c.state()->top};
  // need(n) beyond 32 bits, and a heap whose byte count would pass 0xfffffffc.
  for (uint64_t n : {uint64_t{1} << 34, uint64_t{0xfffffff0}, uint64_t{0xfffffffc} - b.words() * 4 + 1}) {
    SCOPED_TRACE(n);
    // The second size fits in 32 bits by itself and fails only with the heap added; the third is
    // one byte more than the room left, before its head word is even counted.
    EXPECT_EQ(MemmanAlloc(&o, n), E_CORE_OVERFLOW);
  }
  EXPECT_EQ(c.Bytes(), f);
}

TEST(MemmanResize, MovesAndKeepsTheData) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1})).FreeTail(3);
  std::vector<uint8_t> f = b.Build();
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7Object o{0, 0, &Y7ViewFn, &c.state()->top};
  // 8 bytes need 1 + 2 = 3 words, the size of the free tail.
  ASSERT_EQ(MemmanAlloc(&o, 8), 0);  // takes the free tail whole
  EXPECT_EQ(o.offset, (uint64_t{b.free_head()} + 1) * 4);
  uint32_t st = 0;
  auto *p = static_cast<uint8_t *>(Y7ViewMap(&o, 0, 8, &st));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(0xa0 + i);
  const uint64_t before = o.offset;
  // 6 bytes still round up to two data words, so the need stays 3 and nothing has to change; 40
  // bytes need 11 words.
  ASSERT_EQ(MemmanResize(&o, 6), 0);  // smaller: stays
  EXPECT_EQ(o.offset, before);
  ASSERT_EQ(MemmanResize(&o, 40), 0);  // larger: moves behind the old end
  EXPECT_NE(o.offset, before);
  // Mapped again, because the earlier pointer belongs to the old offset.
  p = static_cast<uint8_t *>(Y7ViewMap(&o, 0, 8, &st));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0xa0 + i);
  p = static_cast<uint8_t *>(c.state()->top.methods->map(&c.state()->top, 0, c.state()->top.size, &st));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemmanCheck(p), 0);
}

}  // namespace
