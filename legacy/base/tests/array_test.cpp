// Array module: layout and type derivation, Fourier round trips of even and
// odd sizes, descriptor checks, data allocation and mapping, counts.
#include <cstring>
#include <vector>

#include "legacy_test.h"
#include "y7legacy/array.h"

using y7legacy_test::Legacy;
using y7legacy_test::Popped;

namespace {

class Array : public Legacy {};

struct Dims {
  std::vector<ArrayDim> d;
  // The descriptor borrows the storage of d, so this object must outlive it and d must not be
  // resized meanwhile.
  ArrayDescr Descr(uint32_t type, uint16_t flags = 0) { return ArrayDescr{nullptr, d.size(), d.data(), flags, type, 0}; }
};

void ExpectDims(const ArrayDescr *d, const std::vector<ArrayDim> &want) {
  // The fatal check leaves this helper before the loop can index past the shorter list; the
  // calling test goes on.
  ASSERT_EQ(d->ndim, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d->dims[i].len, want[i].len) << "dimension " << i;
    EXPECT_EQ(d->dims[i].low, want[i].low) << "dimension " << i;
  }
}

TEST_F(Array, NewCopiesTheDims) {
  Dims s{{{64, 0}, {32, 0}}};
  ArrayDescr src = s.Descr(DataTypeReal32);
  ArrayDescr *d = nullptr;
  ASSERT_EQ(ArrayNew(&src, &d, 0), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data, nullptr);
  EXPECT_EQ(d->flags, ArrayFlagDims);
  EXPECT_EQ(d->type, uint32_t{DataTypeReal32});
  EXPECT_NE(d->dims, s.d.data());
  s.d[0].len = 1;  // the copy is the descriptor's own
  ExpectDims(d, {{64, 0}, {32, 0}});
  EXPECT_EQ(ArrayDel(d), 0);
  EXPECT_EQ(ArrayDel(nullptr), 0);
}

// Real 64 x 32 and 65 x 32 to their transforms and back: half-stored
// hermitian complex with centred dimension 1, then the full real size again.
TEST_F(Array, FourierRoundTrips) {
  struct Case {
    uint64_t n0;
    uint64_t half;
    uint16_t odd;
  };
  // Both sizes store 33 elements, 64 / 2 + 1 and 65 / 2 + 1, so ArrayFlagOdd alone tells the way
  // back which length to restore.
  for (const Case c : {Case{64, 33, 0}, Case{65, 33, ArrayFlagOdd}}) {
    SCOPED_TRACE(c.n0);
    Dims s{{{c.n0, 0}, {32, 0}}};
    ArrayDescr src = s.Descr(DataTypeReal32);
    ArrayDescr *f = nullptr;
    ASSERT_EQ(ArrayNew(&src, &f, ArrayFlagFou), 0);
    EXPECT_EQ(f->type, uint32_t{DataTypeComplex32});
    EXPECT_EQ(f->flags, 0x1a | ArrayFlagDims | c.odd);
    ExpectDims(f, {{c.half, 0}, {32, -16}});

    ArrayDescr *back = nullptr;
    ASSERT_EQ(ArrayNew(f, &back, ArrayFlagFou), 0);
    EXPECT_EQ(back->type, uint32_t{DataTypeReal32});
    EXPECT_EQ(back->flags, ArrayFlagDims);
    // From 33 stored elements, 2 * (33 - 1) gives 64, and the odd flag adds one for 65.
    ExpectDims(back, {{c.n0, 0}, {32, 0}});

    ArrayDescr *centred = nullptr;
    ASSERT_EQ(ArrayNew(f, &centred, ArrayFlagFou | ArrayFlagCentre), 0);
    // Integer division gives a low of -32 for 64 and for 65 alike.
    ExpectDims(centred, {{c.n0, -static_cast<int64_t>(c.n0 / 2)}, {32, -16}});

    ArrayDel(centred);
    ArrayDel(back);
    ArrayDel(f);
  }
}

TEST_F(Array, DerivedTypesAndFlags) {
  struct Case {
    const char *what;
    uint16_t flags;
    uint32_t type;
    uint16_t request;
    uint16_t outflags;
    uint32_t outtype;
    int code;
  };
  // Each row starts from flags and type, applies request and lists what must come out. The last
  // two rows fail and still expect cleaned outputs: 0x04 alone is reduced to 0x00, and 0x0a on
  // real data to 0x02.
  const Case cases[] = {
      {"real64 transform", 0, DataTypeReal64, 0x10, 0x1a, DataTypeComplex64, 0},
      {"int16 transform", 0, DataTypeInt16, 0x10, 0x1a, DataTypeComplex32, 0},
      {"imag32 transform", 0, DataTypeImag32, 0x10, 0x1e, DataTypeComplex32, 0},
      {"full complex transform", 0, DataTypeComplex32, 0x10, 0x10, DataTypeComplex32, 0},
      {"antihermitian back", 0x1e, DataTypeComplex64, 0x10, 0x00, DataTypeImag64, 0},
      {"half even real transform", 0x02, DataTypeReal32, 0x10, 0x12, DataTypeReal32, 0},
      {"half odd real transform", 0x06, DataTypeReal32, 0x10, 0x16, DataTypeImag32, 0},
      {"half odd imaginary transform", 0x06, DataTypeImag64, 0x10, 0x16, DataTypeReal64, 0},
      {"full to half, complex hermitian", 0, DataTypeComplex32, 0x0a, 0x0a, DataTypeComplex32, 0},
      {"full to half, real drops hermitian", 0, DataTypeReal32, 0x0e, 0x06, DataTypeReal32, 0},
      {"half to full", 0x17, DataTypeReal32, 0x02, 0x10, DataTypeReal32, 0},
      {"caller bits kept", 0x3000, DataTypeUint8, 0, 0x3000, DataTypeUint8, 0},
      {"odd without half", 0x04, DataTypeReal32, 0, 0x00, DataTypeReal32, E_ARRFLAGS},
      {"hermitian real", 0x0a, DataTypeReal32, 0, 0x02, DataTypeReal32, E_ARRFLAGS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Start values that no row expects, so an output left unwritten shows up.
    uint16_t f = 0xffff;
    uint32_t t = 99;
    EXPECT_EQ(ArrayTypeFlags(c.flags, c.type, &f, &t, c.request), c.code);
    EXPECT_EQ(f, c.outflags);
    EXPECT_EQ(t, c.outtype);
    EXPECT_EQ(Popped(), c.code);
  }
}

TEST_F(Array, DescriptorRefusals) {
  // Flags 0x1a go with a centred dimension 1; its low would have to be -16 here, not 0.
  Dims notcentred{{{33, 0}, {32, 0}}};
  ArrayDescr half = notcentred.Descr(DataTypeComplex32, 0x1a);
  // A non-null start value shows that a failing ArrayNew resets the pointer itself.
  ArrayDescr *d = reinterpret_cast<ArrayDescr *>(1);
  EXPECT_EQ(ArrayNew(&half, &d, 0), E_ARRDSCR);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(Popped(), E_ARRDSCR);

  // Half-stored data with nothing left of dimension 0 once made full.
  for (uint64_t len : {0u, 1u}) {
    Dims s{{{len, 0}, {4, -2}}};
    ArrayDescr h = s.Descr(DataTypeComplex32, 0x1a);
    EXPECT_EQ(ArrayNew(&h, &d, ArrayFlagFou), E_ARRDSCR) << len;
    EXPECT_EQ(Popped(), E_ARRDSCR);
  }
  // The same single element is valid with the odd bit in 0x1b, since 2 * (1 - 1) + 1 leaves one
  // element.
  Dims one{{{1, 0}, {4, -2}}};
  ArrayDescr odd = one.Descr(DataTypeComplex32, 0x1b);
  ASSERT_EQ(ArrayNew(&odd, &d, ArrayFlagFou), 0);
  ExpectDims(d, {{1, 0}, {4, 0}});
  ArrayDel(d);

  Dims s{{{4, 0}}};
  ArrayDescr bad = s.Descr(DataTypeReal32, 0x04);
  EXPECT_EQ(ArrayNew(&bad, &d, 0), E_ARRFLAGS);
  EXPECT_EQ(Popped(), E_ARRFLAGS);

  // This target has no array for dims: without ArrayFlagDims there is nowhere to write, and with
  // it the null source is what gets refused.
  ArrayDescr nodims{nullptr, 2, nullptr, 0, DataTypeReal32, 0};
  EXPECT_EQ(ArrayDescrInit(1, s.d.data(), DataTypeReal32, 0, &nodims, 0), E_ARGVAL);
  EXPECT_EQ(ArrayDescrInit(1, nullptr, DataTypeReal32, 0, &nodims, ArrayFlagDims), E_ARGVAL);
  EXPECT_EQ(Popped(), E_ARGVAL);

  // Without a copy the target's own array receives the dims.
  ArrayDim room[2];
  ArrayDescr in{nullptr, 0, room, 0, 0, 0};
  Dims full{{{10, 3}, {6, 1}}};
  ASSERT_EQ(ArrayDescrInit(2, full.d.data(), DataTypeReal32, 0, &in, ArrayFlagSym), 0);
  EXPECT_EQ(in.dims, room);
  EXPECT_EQ(in.flags, ArrayFlagSym);
  // The symmetric form keeps 10 / 2 + 1 = 6 elements of dimension 0 and centres dimension 1 at -6
  // / 2 = -3; the given lows 3 and 1 are dropped.
  ExpectDims(&in, {{6, 0}, {6, -3}});
}

TEST_F(Array, DataAllocatedMappedAndReleased) {
  Dims s{{{5, 0}, {3, 0}}};
  ArrayDescr src = s.Descr(DataTypeInt16);
  ArrayDescr *a = nullptr;
  ASSERT_EQ(ArrayNew(&src, &a, ArrayFlagAlloc), 0);
  ASSERT_NE(a->data, nullptr);
  EXPECT_EQ(a->flags, ArrayFlagDims | ArrayFlagAlloc);
  // 5 * 3 elements of 2 bytes make 30, so this writes the whole block.
  std::memset(a->data, 0x5a, 30);
  EXPECT_EQ(ArrayAllocData(a, ArrayFlagAlloc), E_ARRFLAGS) << "data already there";
  EXPECT_EQ(Popped(), E_ARRFLAGS);
  EXPECT_EQ(ArrayDel(a), 0);

  ArrayDescr *m = nullptr;
  ASSERT_EQ(ArrayNew(&src, &m, ArrayFlagMap), 0);
  EXPECT_EQ(m->flags, ArrayFlagDims | ArrayFlagMap);
  const auto *bytes = static_cast<const unsigned char *>(m->data);
  // Mapped memory has to start as zeros; the write after the loop then touches the last byte to
  // show that the data is writable to its end.
  for (int k = 0; k < 30; ++k) ASSERT_EQ(bytes[k], 0);
  static_cast<unsigned char *>(m->data)[29] = 1;
  // The whole mapping goes even when the dims grew in between.
  m->dims[1].len = 100000;
  EXPECT_EQ(ArrayFreeData(m), 0);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(m->flags, ArrayFlagDims);
  EXPECT_EQ(ArrayDel(m), 0);

  // The two flags name different ways of release, so together they must be refused, even with data
  // null.
  ArrayDescr both = s.Descr(DataTypeInt16, ArrayFlagAlloc | ArrayFlagMap);
  EXPECT_EQ(ArrayFreeData(&both), E_ARRFLAGS);
  EXPECT_EQ(Popped(), E_ARRFLAGS);

  ArrayDescr bad = s.Descr(16);
  EXPECT_EQ(ArrayAllocData(&bad, ArrayFlagAlloc), E_DATATYPE);
  EXPECT_EQ(Popped(), E_DATATYPE);
  ArrayDescr undefined = s.Descr(DataTypeUndef);
  EXPECT_EQ(ArrayAllocData(&undefined, 0), E_DATATYPE);
  EXPECT_EQ(Popped(), E_DATATYPE);

  // Starts at 1 to show that a size of 0 clears the status although no mapping is made.
  int st = 1;
  EXPECT_EQ(MapZero(&st, 0), nullptr);
  EXPECT_EQ(st, 0);
}

TEST_F(Array, CountsSizesAndNames) {
  // 2^32 * 2^32 is 2^64, one more than uint64_t can hold, so the element count itself overflows.
  Dims huge{{{uint64_t{1} << 32, 0}, {uint64_t{1} << 32, 0}}};
  uint64_t n = 7;
  ArrayDescr h = huge.Descr(DataTypeUint8);
  EXPECT_EQ(ArrayElementCount(&h, &n), E_INTOVFL);
  Dims wide{{{uint64_t{1} << 31, 0}, {uint64_t{1} << 29, 0}}};
  ArrayDescr w = wide.Descr(DataTypeReal32);
  EXPECT_EQ(ArrayElementCount(&w, &n), 0) << "2^60 elements, 2^62 bytes";
  EXPECT_EQ(n, uint64_t{1} << 60);
  // The same 2^60 elements fit as a count, but 16 bytes each push the byte size over.
  ArrayDescr w16 = wide.Descr(DataTypeComplex64);
  EXPECT_EQ(ArrayElementCount(&w16, &n), E_INTOVFL) << "2^64 bytes";
  // No dimensions count as 0 elements, not as the empty product 1.
  Dims none;
  ArrayDescr z = none.Descr(DataTypeReal32);
  EXPECT_EQ(ArrayElementCount(&z, &n), 0);
  EXPECT_EQ(n, 0u);
  ArrayDescr t = none.Descr(17);
  EXPECT_EQ(ArrayElementCount(&t, &n), E_DATATYPE);
  EXPECT_EQ(Popped(), 0) << "counts push nothing";

  EXPECT_EQ(DataTypeSizeOf(14), 16u);
  EXPECT_EQ(DataTypeSizeOf(15), 3u);
  EXPECT_EQ(DataTypeSizeOf(16), 0u);
  EXPECT_STREQ(DataTypeNameOf(20), "unknown");
  EXPECT_STREQ(DataTypeNameOf(13), "complex32");
  // Entry 16 holds a null name and size 0, so a direct lookup there gives no text; DataTypeNameOf
  // answers "unknown" for a code such as 20.
  EXPECT_EQ(DataTypeName[16], nullptr);
  EXPECT_EQ(DataTypeSize[16], 0u);
}

}  // namespace
