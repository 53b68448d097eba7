// Element-type conversion: the saturation, rounding and part rules of every
// pairing, and the refusal of types outside the fourteen.
#include <limits>

#include "elem.hpp"
#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

// Feeds small typed buffers through CalcConvert and checks what comes out. Hand-written Case rows
// go through RunCase, both for chosen values and for refused type codes, while one direct call
// checks a zero count. The templates at the end run every ordered pair of the first eight entries
// of AllTypes over boundary values, working out the expected result in 128-bit arithmetic instead
// of listing it. The pointer here is kept only so that its initialiser registers the environment
// before the tests start; GoogleTest owns the object, so it must not be deleted.
[[maybe_unused]] const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Powers of two are exact in a float, the integer maxima next to them are not. Floats just below
// 2^31 are 128 apart, so kTwo31 - 128 = 2147483520 is the largest one that fits an int32.
constexpr float kTwo31 = 2147483648.0f;
constexpr float kTwo64 = 18446744073709551616.0f;

// Builds a row with one source: zeros and an empty buffer stand where the second operand would go.
// The last field of Case, which the refusal rows set to the offending type code, keeps its
// default.
Case Conv(const char *what, TypeCode st, Buf src, TypeCode dt, Buf want) {
  return Case{what, CalcConvert, 0, st, std::move(src), 0, {}, dt, std::move(want)};
}

TEST(CalcConvert, Table) {
  // NaN ends at the minimum of an integer destination: INT32_MIN for int32, 0 for uint16. In the
  // uint64 to real32 row, 2^24 + 1 is a tie and goes to the even 16777216, while 2^63 + 2^39 + 1
  // is one above a tie and must go up to 2^63 + 2^40. Rounding through a double first would drop
  // that one and give 2^63.
  const Case cases[] = {
      Conv("int8 to uint8 saturates", TypeInt8, B<int8_t>({-1, 5}), TypeUint8, B<uint8_t>({0, 5})),
      Conv("int8 to uint16 modulo", TypeInt8, B<int8_t>({-1, 5}), TypeUint16, B<uint16_t>({65535, 5})),
      Conv("int8 to uint32 modulo", TypeInt8, B<int8_t>({-1}), TypeUint32, B<uint32_t>({4294967295u})),
      Conv("int8 to uint64 modulo", TypeInt8, B<int8_t>({-1}), TypeUint64, B<uint64_t>({kU64Max})),
      Conv("int32 to uint32", TypeInt32, B<int32_t>({-5, 7}), TypeUint32, B<uint32_t>({0, 7})),
      Conv("int64 to uint64", TypeInt64, B<int64_t>({-1, kI64Max}), TypeUint64,
           B<uint64_t>({0, static_cast<uint64_t>(kI64Max)})),
      Conv("uint32 to int32", TypeUint32, B<uint32_t>({4294967295u, 2147483648u}), TypeInt32,
           B<int32_t>({2147483647, 2147483647})),
      Conv("uint16 to int8", TypeUint16, B<uint16_t>({200}), TypeInt8, B<int8_t>({127})),
      Conv("int16 to uint8", TypeInt16, B<int16_t>({-5, 300}), TypeUint8, B<uint8_t>({0, 255})),
      Conv("uint64 to int64", TypeUint64, B<uint64_t>({kU64Max}), TypeInt64, B<int64_t>({kI64Max})),
      Conv("int64 to int8", TypeInt64, B<int64_t>({kI64Min, 200}), TypeInt8, B<int8_t>({-128, 127})),
      Conv("real32 to int32", TypeReal32, B<float>({kTwo31 - 128, kTwo31, 3e9f, kNaN, -kInf}), TypeInt32,
           B<int32_t>({2147483520, 2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1})),
      Conv("real32 NaN to uint16", TypeReal32, B<float>({kNaN, 65535.9f, 65536.0f}), TypeUint16,
           B<uint16_t>({0, 65535, 65535})),
      Conv("real32 to uint32", TypeReal32, B<float>({4294967296.0f, -0.5f}), TypeUint32, B<uint32_t>({4294967295u, 0})),
      Conv("real32 to uint64", TypeReal32, B<float>({kTwo64, 9.3e18f}), TypeUint64,
           B<uint64_t>({kU64Max, static_cast<uint64_t>(9.3e18f)})),
      Conv("real64 to int64", TypeReal64, B<double>({9223372036854775808.0, -9223372036854775808.0, kNaND}),
           TypeInt64, B<int64_t>({kI64Max, kI64Min, kI64Min})),
      Conv("real64 to uint8", TypeReal64, B<double>({255.9, 256, -0.9, -1, kInfD, -kInfD}), TypeUint8,
           B<uint8_t>({255, 255, 0, 0, 255, 0})),
      Conv("real32 to int8 truncates", TypeReal32, B<float>({-128.5f, -127.9f, 127.9f, 128.0f}), TypeInt8,
           B<int8_t>({-128, -127, 127, 127})),
      Conv("real32 -0.9 to int64", TypeReal32, B<float>({-0.9f}), TypeInt64, B<int64_t>({0})),
      Conv("real64 exact test without rounding to single", TypeReal64, B<double>({2147483647.5}), TypeInt32,
           B<int32_t>({2147483647})),
      Conv("complex32 to int16 takes real parts", TypeCmplx32, B<float>({1.5f, 2.5f, 7, 8}), TypeInt16,
           B<int16_t>({1, 7})),
      Conv("complex64 to imag32", TypeCmplx64, B<double>({1, 2}), TypeImag32, B<float>({2})),
      Conv("complex64 to real32", TypeCmplx64, B<double>({1, 2}), TypeReal32, B<float>({1})),
      Conv("imag64 to complex32", TypeImag64, B<double>({2.5}), TypeCmplx32, B<float>({0.0f, 2.5f})),
      Conv("real32 -0 to complex32", TypeReal32, B<float>({-0.0f}), TypeCmplx32, B<float>({-0.0f, 0.0f})),
      Conv("imag32 to real32 keeps the coefficient", TypeImag32, B<float>({3}), TypeReal32, B<float>({3})),
      Conv("imag32 to int16 by the coefficient", TypeImag32, B<float>({-3.7f}), TypeInt16, B<int16_t>({-3})),
      Conv("real32 to imag32", TypeReal32, B<float>({2}), TypeImag32, B<float>({2})),
      Conv("uint8 to complex64", TypeUint8, B<uint8_t>({200}), TypeCmplx64, B<double>({200, 0})),
      Conv("real64 to real32 rounds", TypeReal64, B<double>({0.1, 1e39, -1e39, kNaND}), TypeReal32,
           B<float>({0.1f, kInf, -kInf, kNaN})),
      Conv("real64 to a subnormal real32 flushes", TypeReal64, B<double>({1e-40, -1e-40}), TypeReal32,
           B<float>({0.0f, -0.0f})),
      Conv("subnormal real32 input counts as zero", TypeReal32, B<float>({1e-40f}), TypeReal64, B<double>({0.0})),
      Conv("uint64 to real32 ties to even", TypeUint64,
           B<uint64_t>({(1ull << 24) + 1, kU64Max, (1ull << 63) + (1ull << 39) + 1}), TypeReal32,
           B<float>({16777216.0f, kTwo64, 9223373136366403584.0f})),
      Conv("int64 to real64", TypeInt64, B<int64_t>({(1ll << 53) + 1}), TypeReal64, B<double>({9007199254740992.0})),
      Conv("uint32 to real32", TypeUint32, B<uint32_t>({4294967295u, 16777217u}), TypeReal32,
           B<float>({4294967296.0f, 16777216.0f})),
      Conv("same type copies", TypeInt16, B<int16_t>({-7, 32767}), TypeInt16, B<int16_t>({-7, 32767})),
  };
  for (const Case &c : cases) RunCase(c, false);
}

TEST(CalcConvert, Refusals) {
  // The last field is the type code the refusal must name. With both types refused it is the
  // source's 0x1234, so the source takes precedence over the destination.
  const Case cases[] = {
      {"rgb8 source", CalcConvert, 0, TypeRGB8, Buf(6, 1), 0, {}, TypeReal32, {}, TypeRGB8},
      {"rgb8 destination", CalcConvert, 0, TypeCmplx64, Buf(32, 0), 0, {}, TypeRGB8, {}, TypeRGB8},
      {"both refused names the source", CalcConvert, 0, 0x1234, Buf(4, 0), 0, {}, TypeRGB8, {}, 0x1234},
  };
  for (const Case &c : cases) RunCase(c, false);
}

TEST(CalcConvert, CountZeroWritesNothing) {
  // 5 differs from the 3 that converting src would store, so a stray write shows.
  float dst = 5.0f;
  const int16_t src = 3;
  // The sixth argument is the element count. Both pointers are valid, so only the zero count keeps
  // dst untouched.
  EXPECT_EQ(CalcConvert(0, &src, TypeInt16, nullptr, 0, 0, &dst, TypeReal32), 0);
  EXPECT_EQ(dst, 5.0f);
}

// Every integer pairing on the boundary values of the source, against the
// rule: a wider destination keeps the value (a signed value into a wider
// unsigned type modulo 2^n), any other saturates.
template <class S, class D>
void CheckIntegerPair() {
  using SL = std::numeric_limits<S>;
  using DL = std::numeric_limits<D>;
  // The casts are needed because -1 in braces does not convert implicitly to an unsigned type. For
  // unsigned S some entries repeat: uint8 gives 0, 1, 255, 0, 1, 254, 255.
  const S values[] = {SL::min(), static_cast<S>(SL::min() + 1), static_cast<S>(-1), 0, 1,
                      static_cast<S>(SL::max() - 1), SL::max()};
  for (const S v : values) {
    D got{};
    // A failed assertion returns from this pair only; the remaining pairs still run.
    ASSERT_EQ(CalcConvert(0, &v, kTypeCodes[TypeIndexOf<S>()], nullptr, 0, 1, &got, kTypeCodes[TypeIndexOf<D>()]), 0);
    // 128 bits hold every int64 and uint64 value, so the comparisons below never mix signedness.
    const __int128 x = v;
    __int128 want = 0;
    if (sizeof(D) > sizeof(S)) {
      // The 1 is widened before the shift, which reaches 64 for an eight-byte D. For int8 -1 into
      // uint16 the sum below is 65536 - 1 = 65535.
      const __int128 mod = static_cast<__int128>(1) << (8 * sizeof(D));
      want = (!DL::is_signed && x < 0) ? x + mod : x;
    } else {
      // Equal widths saturate too: int32 -5 into uint32 gives 0, not 4294967291.
      want = x < static_cast<__int128>(DL::min()) ? DL::min() : x > static_cast<__int128>(DL::max()) ? DL::max() : x;
    }
    // The message prints the source as long long, so a uint64 above the int64 maximum appears
    // negative there.
    EXPECT_TRUE(static_cast<__int128>(got) == want)
        << TypeIdent(kTypeCodes[TypeIndexOf<S>()]) << " " << static_cast<long long>(x) << " to "
        << TypeIdent(kTypeCodes[TypeIndexOf<D>()]);
  }
}

// S is the source and J runs over the destinations, one check after another through the comma
// fold.
template <class S, std::size_t... J>
void CheckIntegerRow(std::index_sequence<J...>) {
  (CheckIntegerPair<S, std::tuple_element_t<J, AllTypes>>(), ...);
}

template <std::size_t... I>
void CheckIntegerPairs(std::index_sequence<I...>) {
  (CheckIntegerRow<std::tuple_element_t<I, AllTypes>>(std::make_index_sequence<8>{}), ...);
}

// The 8 here and the one in CheckIntegerPairs must both match the run of integer types that opens
// AllTypes, since the expected values hold for integers only.
TEST(CalcConvert, IntegerPairingsFollowTheSaturationTable) { CheckIntegerPairs(std::make_index_sequence<8>{}); }

}  // namespace
}  // namespace y7::calc::test
