#include "platform/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "platform/SysUtils.h"

namespace travo {
namespace {

// Runs f and returns the message of the EVariantError it raises ("" when none).
std::string VariantErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVariantError& e) {
    return e.Message;
  }
  return "";
}

TEST(Variant, ScalarsTakeTheTypeOfTheirCxxType) {
  struct Case {
    Variant v;
    TVarType type;
  } cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t{-1}), varShortInt},
      {Variant(uint8_t{1}), varByte},
      {Variant(int16_t{1}), varSmallint},
      {Variant(uint16_t{1}), varWord},
      {Variant(1), varInteger},
      {Variant(1u), varLongWord},
      {Variant(int64_t{1}), varInt64},
      {Variant(1LL), varInt64},
      {Variant(uint64_t{1}), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(Currency{15000}), varCurrency},
      {Variant::FromDate(2.5), varDate},
      {Variant("abc"), varString},
      {Variant(std::string("abc")), varString},
      {Variant(u"abc"), varOleStr},
      {Variant::FromUString(u"abc"), varUString},
      {Variant::FromError(5), varError},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.VType(), c.type) << VarTypeAsText(c.type);
  static_assert(sizeof(Variant) <= 32, "scalars stay inline");
}

TEST(Variant, IntegerConversionsCheckTheTargetRange) {
  const Variant maxI64(INT64_MAX), minI64(INT64_MIN);
  for (const auto& f : std::vector<std::function<void()>>{
           [&] { (void)maxI64.AsInteger(); }, [&] { (void)minI64.AsInteger(); },
           [&] { (void)minI64.AsSmallInt(); }, [&] { (void)maxI64.AsShortInt(); },
           [&] { (void)Variant(-1).AsByte(); }, [&] { (void)Variant(65536).AsWord(); },
           [&] { (void)Variant(-1).AsLongWord(); }, [&] { (void)minI64.AsUInt64(); },
           [&] { (void)Variant(UINT64_MAX).AsInt64(); },
           [&] { (void)Variant(std::nan("")).AsInteger(); },
           [&] { (void)Variant(1e300).AsInt64(); }, [&] { (void)Variant(1e300).AsSingle(); },
           [&] { (void)Variant(1e19).AsCurrency(); }, [&] { (void)maxI64.AsCurrency(); },
           [&] { (void)Variant("99999999999").AsInteger(); },
           [&] { (void)VarAsType(maxI64, varInteger); }}) {
    EXPECT_EQ(VariantErrorOf(f), "Variant overflow");
  }
  EXPECT_THROW((void)maxI64.AsInteger(), EVariantOverflowError);
  EXPECT_EQ(maxI64.AsInt64(), INT64_MAX);
  EXPECT_EQ(Variant(UINT64_MAX).AsUInt64(), UINT64_MAX);
  EXPECT_EQ(Variant(255).AsByte(), 255);
  EXPECT_EQ(Variant(-128).AsShortInt(), -128);
  EXPECT_EQ(Variant(int64_t{INT32_MIN}).AsInteger(), INT32_MIN);
  EXPECT_EQ(Variant(uint32_t{UINT32_MAX}).AsInt64(), UINT32_MAX);
  EXPECT_TRUE(std::isnan(Variant(std::nan("")).AsDouble()));
}

TEST(Variant, FloatsRoundHalfToEvenIntoIntegers) {
  struct Case {
    Variant v;
    int32_t want;
  } cases[] = {
      {Variant(2.5), 2},   {Variant(3.5), 4},   {Variant(-2.5), -2},          {Variant(-3.5), -4},
      {Variant(2.4999), 2}, {Variant(0.5f), 0}, {Variant::FromDate(1.75), 2}, {Variant("1.5"), 2},
      {Variant(Currency{25000}), 2},            {Variant(Currency{35000}), 4},
      {Variant(Currency{-15000}), -2},          {Variant(Currency{12345}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.AsInteger(), c.want) << c.v.AsString();
}

TEST(Variant, NullAndUnreadableTextRaiseTheRuntimeMessages) {
  const Variant null = Variant::Null();
  struct Case {
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {[&] { (void)null.AsDouble(); }, "Could not convert variant of type (Null) into type (Double)"},
      {[&] { (void)null.AsInteger(); }, "Could not convert variant of type (Null) into type (Integer)"},
      {[&] { (void)null.AsString(); }, "Could not convert variant of type (Null) into type (String)"},
      {[&] { (void)null.AsBoolean(); }, "Could not convert variant of type (Null) into type (Boolean)"},
      {[&] { (void)VarAsType(null, varDate); }, "Could not convert variant of type (Null) into type (Date)"},
      {[&] { (void)Variant("abc").AsInteger(); }, "Could not convert variant of type (String) into type (Integer)"},
      {[&] { (void)Variant(u"abc").AsDouble(); }, "Could not convert variant of type (OleStr) into type (Double)"},
      {[&] { (void)Variant("yes").AsBoolean(); }, "Could not convert variant of type (String) into type (Boolean)"},
      {[&] { (void)Variant("no date").AsDateTime(); }, "Could not convert variant of type (String) into type (Date)"},
      {[&] { (void)VarAsType(Variant(1), static_cast<TVarType>(varArray | varByte)); },
       "Could not convert variant of type (Integer) into type (Array Byte)"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantErrorOf(c.f), c.message);
  EXPECT_THROW((void)null.AsDouble(), EVariantTypeCastError);
  EXPECT_EQ(VarToStr(null), "");
  EXPECT_EQ(VarToWideStr(null), u"");
  EXPECT_EQ(VarToStrDef(null, "-"), "-");
  EXPECT_TRUE(VarAsType(null, varVariant).IsNull());
  // Empty reads as zero, "" and False.
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant().AsString(), "");
  EXPECT_FALSE(Variant().AsBoolean());
}

TEST(Variant, TextConversionsBothWays) {
  EXPECT_EQ(Variant(" 42 ").AsInteger(), 42);
  EXPECT_EQ(Variant("-9223372036854775808").AsInt64(), INT64_MIN);
  EXPECT_EQ(Variant("18446744073709551615").AsUInt64(), UINT64_MAX);
  EXPECT_EQ(Variant("$FF").AsInteger(), 255);
  EXPECT_DOUBLE_EQ(Variant("1.5E3").AsDouble(), 1500.0);
  EXPECT_EQ(Variant("12.34567").AsCurrency().Value, 123457);
  EXPECT_EQ(Variant("True").AsInteger(), -1);
  // Booleans: words in any letter case, or numbers.
  EXPECT_TRUE(Variant("true").AsBoolean());
  EXPECT_FALSE(Variant("FALSE").AsBoolean());
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_TRUE(Variant("-2.5").AsBoolean());
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_DOUBLE_EQ(Variant(true).AsDouble(), -1.0);
  // Numbers to text through the runtime's formats.
  EXPECT_EQ(Variant(INT64_MIN).AsString(), "-9223372036854775808");
  EXPECT_EQ(Variant(UINT64_MAX).AsString(), "18446744073709551615");
  EXPECT_EQ(Variant(0.1).AsString(), FloatToStr(0.1));
  EXPECT_EQ(Variant(0.1f).AsString(), "0.1");
  EXPECT_EQ(Variant(Currency{-5000}).AsString(), CurrToStr(Currency{-5000}));
  EXPECT_EQ(Variant::FromDate(EncodeDate(2024, 5, 17)).AsString(),
            DateTimeToStr(EncodeDate(2024, 5, 17)));
  // Dates from text through the default settings.
  EXPECT_DOUBLE_EQ(Variant(DateTimeToStr(EncodeDate(2001, 2, 3))).AsDateTime(), EncodeDate(2001, 2, 3));
  // UTF-8 and UTF-16 text convert into each other.
  EXPECT_EQ(Variant(u"h\u00e9llo \U0001F600").AsString(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(Variant("h\xc3\xa9llo").AsUString(), u"h\u00e9llo");
  EXPECT_EQ(VarAsType(Variant("x"), varOleStr).VType(), varOleStr);
  EXPECT_EQ(VarAsType(Variant(u"x"), varString).StrRef(), "x");
  EXPECT_EQ(VarAsType(Variant(12), varUString).UStrRef(), u"12");
}

TEST(Variant, VarAsTypeMakesEveryStandardType) {
  const Variant seven(7);
  for (TVarType t : {varSmallint, varInteger, varSingle, varDouble, varCurrency, varDate, varOleStr,
                     varBoolean, varShortInt, varByte, varWord, varLongWord, varInt64, varUInt64,
                     varString, varUString}) {
    const Variant v = VarAsType(seven, t);
    EXPECT_EQ(v.VType(), t) << VarTypeAsText(t);
    if (t != varBoolean) {
      EXPECT_EQ(v.AsInteger(), 7) << VarTypeAsText(t);
    }
  }
  EXPECT_EQ(VarAsType(Variant(1.5), varCurrency).AsCurrency().Value, 15000);
  EXPECT_TRUE(VarAsType(Variant(5), varEmpty).IsEmpty());
}

TEST(Variant, CopiesShareStringsAndKeepValues) {
  Variant a("some text");
  Variant b = a;
  EXPECT_EQ(&a.StrRef(), &b.StrRef());
  a = Variant(3);
  EXPECT_EQ(b.StrRef(), "some text");
  Variant c = std::move(b);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(c.AsString(), "some text");
  const Variant& same = c;
  c = same;  // self-assignment keeps the value
  EXPECT_EQ(c.AsString(), "some text");
  c.Clear();
  EXPECT_TRUE(VarIsClear(c));
}

TEST(Variant, ArraysCreateQueryGetAndPut) {
  Variant a = VarArrayCreate({1, 3, -1, 0}, varInteger);
  EXPECT_EQ(a.VType(), varArray | varInteger);
  EXPECT_TRUE(VarIsArray(a));
  EXPECT_EQ(VarArrayDimCount(a), 2);
  EXPECT_EQ(VarArrayLowBound(a, 1), 1);
  EXPECT_EQ(VarArrayHighBound(a, 1), 3);
  EXPECT_EQ(VarArrayLowBound(a, 2), -1);
  EXPECT_EQ(VarArrayHighBound(a, 2), 0);
  EXPECT_EQ(VarArrayGet(a, {2, -1}).VType(), varInteger);
  EXPECT_EQ(VarArrayGet(a, {2, -1}).AsInteger(), 0);
  VarArrayPut(a, Variant("7"), {2, 0});  // converted to the element type
  EXPECT_EQ(VarArrayGet(a, {2, 0}).VType(), varInteger);
  EXPECT_EQ(VarArrayGet(a, {2, 0}).AsInteger(), 7);
  // The first index varies fastest.
  EXPECT_EQ(a.Array()->IndexOf(std::vector<int32_t>{2, 0}), 4u);
  EXPECT_EQ(a.Array()->Items()[4].AsInteger(), 7);

  EXPECT_THROW(VarArrayGet(a, {4, 0}), EVariantBadIndexError);
  EXPECT_THROW(VarArrayGet(a, {1}), EVariantBadIndexError);
  EXPECT_THROW(VarArrayHighBound(a, 3), EVariantBadIndexError);
  EXPECT_EQ(VariantErrorOf([&] { VarArrayPut(a, Variant("x"), {1, 0}); }),
            "Could not convert variant of type (String) into type (Integer)");
  EXPECT_EQ(VariantErrorOf([&] { VarArrayPut(a, Variant(INT64_MAX), {1, 0}); }), "Variant overflow");

  // Not arrays.
  EXPECT_EQ(VarArrayDimCount(Variant(1)), 0);
  EXPECT_THROW(VarArrayLowBound(Variant(1), 1), EVariantInvalidArgError);
  Variant notArray(1);
  EXPECT_THROW(VarArrayPut(notArray, Variant(1), {0}), EVariantInvalidArgError);
  // Bad bounds and element types.
  for (const auto& f : std::vector<std::function<void()>>{
           [] { VarArrayCreate({0, 1, 2}, varInteger); }, [] { VarArrayCreate({}, varInteger); },
           [] { VarArrayCreate({5, 3}, varInteger); }, [] { VarArrayCreate({0, 1}, varNull); },
           [] { VarArrayCreate({0, 1}, varEmpty); }}) {
    EXPECT_EQ(VariantErrorOf(f), "Error creating variant or safe array");
  }
  // A high bound one below the low bound is an empty dimension.
  const Variant empty = VarArrayCreate({0, -1}, varVariant);
  EXPECT_EQ(empty.Array()->ElementCount(), 0u);
  EXPECT_EQ(VarArrayHighBound(empty, 1), -1);
}

TEST(Variant, VariantArraysHoldAnyValue) {
  Variant a = VarArrayOf({Variant(1), Variant("a"), Variant::Null()});
  EXPECT_EQ(a.VType(), varArray | varVariant);
  EXPECT_EQ(VarArrayHighBound(a, 1), 2);
  EXPECT_EQ(VarArrayGet(a, {1}).VType(), varString);
  EXPECT_TRUE(VarArrayGet(a, {2}).IsNull());
  VarArrayPut(a, VarArrayGet(a, {1}), {0});
  EXPECT_EQ(VarArrayGet(a, {0}).AsString(), "a");
  int32_t local = 3;
  VarArrayPut(a, Variant::FromRef(varInteger, &local), {1});  // stored by value
  local = 4;
  EXPECT_EQ(VarArrayGet(a, {1}).VType(), varInteger);
  EXPECT_EQ(VarArrayGet(a, {1}).AsInteger(), 3);
  VarArrayRedim(a, 4);
  EXPECT_EQ(VarArrayHighBound(a, 1), 4);
  EXPECT_TRUE(VarArrayGet(a, {4}).IsEmpty());
  EXPECT_EQ(VarArrayGet(a, {0}).AsString(), "a");
}

TEST(Variant, ByteArraysExposeTheirBytesAndCopyOnWrite) {
  const uint8_t raw[] = {0, 1, 0xFF, 0x80};
  Variant a = VarArrayFromBytes(raw);
  EXPECT_EQ(a.VType(), 0x2011);
  std::span<const uint8_t> bytes = VarArrayBytes(a);
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_EQ(VarArrayGet(a, {3}).VType(), varByte);
  EXPECT_EQ(VarArrayGet(a, {3}).AsInteger(), 0x80);
  EXPECT_EQ(VariantErrorOf([&] { VarArrayPut(a, Variant(256), {0}); }), "Variant overflow");

  Variant b = a;  // shares until written
  EXPECT_EQ(VarArrayBytes(b).data(), VarArrayBytes(a).data());
  VarArrayMutableBytes(b)[0] = 9;
  VarArrayPut(b, Variant(7), {1});
  EXPECT_EQ(VarArrayToBytes(a), (TBytes{0, 1, 0xFF, 0x80}));
  EXPECT_EQ(VarArrayToBytes(b), (TBytes{9, 7, 0xFF, 0x80}));

  EXPECT_TRUE(VarArrayBytes(VarArrayFromBytes({})).empty());
  EXPECT_THROW(VarArrayBytes(VarArrayCreate({0, 1}, varInteger)), EVariantInvalidArgError);
  EXPECT_THROW(VarArrayBytes(Variant("bytes")), EVariantInvalidArgError);
}

TEST(Variant, ByReferenceValuesAreFollowed) {
  int32_t number = 5;
  const Variant refNumber = Variant::FromRef(varInteger, &number);
  EXPECT_EQ(refNumber.VType(), varByRef | varInteger);
  EXPECT_EQ(refNumber.AsInteger(), 5);
  number = 6;
  EXPECT_EQ(refNumber.AsString(), "6");
  EXPECT_TRUE(Variant(6) == refNumber);

  std::string text = "abc";
  EXPECT_EQ(Variant::FromRef(varString, &text).AsString(), "abc");

  // varByRef | varVariant (0x400C) refers to another Variant, also one holding an array.
  Variant inner = VarArrayFromBytes(std::vector<uint8_t>{1, 2, 3});
  Variant ref = Variant::FromRef(varVariant, &inner);
  EXPECT_EQ(ref.VType(), 0x400C);
  EXPECT_TRUE(VarIsArray(ref));
  EXPECT_EQ(VarArrayBytes(ref).size(), 3u);
  VarArrayPut(ref, Variant(9), {0});  // writes through to the referenced Variant
  EXPECT_EQ(VarArrayBytes(inner)[0], 9);
  Variant refRef = Variant::FromRef(varVariant, &ref);
  EXPECT_EQ(VarArrayHighBound(refRef, 1), 2);
  Variant nullInner = Variant::Null();
  EXPECT_TRUE(VarIsNull(Variant::FromRef(varVariant, &nullInner)));

  // A by-reference array (0x6011) refers to the Variant holding the array.
  EXPECT_EQ(VarArrayBytes(Variant::FromRef(varArray | varByte, &inner))[1], 2);

  // 0x4000 carries an object pointer that only its owner reads.
  int object = 0;
  const Variant objRef = Variant::FromRef(varEmpty, &object);
  EXPECT_EQ(objRef.VType(), 0x4000);
  EXPECT_EQ(objRef.RefPointer(), &object);
  EXPECT_FALSE(VarIsEmpty(objRef));
  EXPECT_EQ(VariantErrorOf([&] { (void)objRef.AsInteger(); }),
            "Could not convert variant of type (ByRef Empty) into type (Integer)");
}

// A test type: a count of tenths, kept in shared instance data; counts its copies and clears.
struct Tenths {
  int64_t Count;
};

class TTenthsVariantType : public TCustomVariantType {
 public:
  TTenthsVariantType() : TCustomVariantType("TenthsVariantType") {}
  mutable int Copies = 0;
  mutable int Clears = 0;

  Variant Make(int64_t count) const { return Variant::FromCustom(*this, std::make_shared<Tenths>(Tenths{count})); }
  static int64_t CountOf(const Variant& v) { return v.CustomDataAs<Tenths>()->Count; }

  void Clear(Variant& v) const noexcept override {
    ++Clears;
    TCustomVariantType::Clear(v);
  }
  void Copy(Variant& dest, const Variant& source, bool) const override {
    ++Copies;
    dest.SetRaw(VarType(), std::make_shared<Tenths>(Tenths{CountOf(source)}));
  }
  TVarCompareResult Compare(const Variant& l, const Variant& r) const override {
    const int64_t a = CountOf(l), b = CountOf(r);
    return a < b ? crLessThan : (a > b ? crGreaterThan : crEqual);
  }
  void CastTo(Variant& dest, const Variant& source, TVarType type) const override {
    if (type == varDouble) {
      dest = Variant(CountOf(source) / 10.0);
    } else if (type == varString) {
      dest = Variant(std::to_string(CountOf(source)) + "/10");
    } else {
      TCustomVariantType::CastTo(dest, source, type);
    }
  }
  void CastFrom(Variant& dest, const Variant& source) const override {
    if (source.IsNull() || source.IsEmpty()) TCustomVariantType::CastFrom(dest, source);
    dest = Make(static_cast<int64_t>(std::llround(source.AsDouble() * 10)));
  }
  void BinaryOp(Variant& left, const Variant& right, TVarOp op) const override {
    if (op != opAdd) TCustomVariantType::BinaryOp(left, right, op);
    left = Make(CountOf(left) + CountOf(right));
  }
};

TEST(Variant, CustomTypesCopyCompareCastAndCompute) {
  TTenthsVariantType type;
  ASSERT_GE(type.VarType(), varFirstCustom);
  EXPECT_EQ(FindCustomVariantType(type.VarType()), &type);
  EXPECT_EQ(VarTypeAsText(type.VarType()), "TenthsVariantType");
  {
    const Variant a = type.Make(15);
    EXPECT_TRUE(a.IsCustom());
    Variant b = a;  // the type's Copy makes new instance data
    EXPECT_EQ(type.Copies, 1);
    EXPECT_NE(a.CustomData().get(), b.CustomData().get());
    EXPECT_EQ(TTenthsVariantType::CountOf(b), 15);
    b = Variant(1);
    EXPECT_EQ(type.Clears, 1);

    // Casts to standard types through CastTo; other targets fail with the type's name.
    EXPECT_DOUBLE_EQ(a.AsDouble(), 1.5);
    EXPECT_EQ(a.AsString(), "15/10");
    EXPECT_EQ(VarToStr(a), "15/10");
    EXPECT_EQ(VariantErrorOf([&] { (void)a.AsBoolean(); }),
              "Could not convert variant of type (TenthsVariantType) into type (Boolean)");
    // Casts from standard types through CastFrom.
    EXPECT_EQ(TTenthsVariantType::CountOf(VarAsType(Variant("2.5"), type.VarType())), 25);
    EXPECT_EQ(VariantErrorOf([&] { (void)VarAsType(Variant::Null(), type.VarType()); }),
              "Could not convert variant of type (Null) into type (TenthsVariantType)");

    // Comparison converts the other side to the custom type.
    EXPECT_TRUE(a == Variant(1.5));
    EXPECT_TRUE(Variant(2) > a);
    EXPECT_TRUE(a < type.Make(16));
    EXPECT_EQ(VarCompareValue(a, Variant("1.4")), vrGreaterThan);
    EXPECT_TRUE(a != Variant::Null());

    // Arithmetic through BinaryOp; Null propagates; unsupported operators raise.
    const Variant sum = a + Variant(1);
    EXPECT_EQ(sum.VType(), type.VarType());
    EXPECT_EQ(TTenthsVariantType::CountOf(sum), 25);
    EXPECT_EQ(TTenthsVariantType::CountOf(Variant(0.2) + a), 17);
    EXPECT_TRUE((a + Variant::Null()).IsNull());
    EXPECT_THROW(a * Variant(2), EVariantInvalidOpError);
    EXPECT_FALSE(VarIsClear(a));
  }
  EXPECT_GE(type.Clears, 4);
}

TEST(Variant, RelationalOperatorsAndVarCompareValue) {
  const Variant null = Variant::Null();
  EXPECT_TRUE(Variant(1) == Variant(1.0));
  EXPECT_TRUE(Variant(INT64_MAX) < Variant(9223372036854775808.0));  // exact, not via double
  EXPECT_TRUE(Variant(INT64_MAX) != Variant(INT64_MAX - 1));
  EXPECT_TRUE(Variant(UINT64_MAX) > Variant(INT64_MAX));
  EXPECT_TRUE(Variant(-1) < Variant(uint8_t{0}));
  EXPECT_TRUE(Variant("abc") < Variant("abd"));
  EXPECT_TRUE(Variant("B") < Variant("a"));  // code point order
  EXPECT_TRUE(Variant(u"\u00e9") == Variant("\xc3\xa9"));
  EXPECT_TRUE(Variant("10") > Variant(9));   // text against a number compares numerically
  EXPECT_TRUE(Variant(2.5) == Variant("2.5"));
  EXPECT_THROW((void)(Variant("abc") < Variant(1)), EVariantTypeCastError);
  EXPECT_TRUE(Variant(Currency{15000}) == Variant(1.5));
  EXPECT_TRUE(Variant(Currency{15000}) < Variant(2));
  EXPECT_TRUE(Variant(false) < Variant(true));
  EXPECT_TRUE(Variant(true) == Variant(-1));
  const double nan = std::nan("");
  EXPECT_FALSE(Variant(nan) == Variant(nan));
  EXPECT_TRUE(Variant(nan) != Variant(1.0));
  EXPECT_FALSE(Variant(nan) < Variant(1.0));
  EXPECT_FALSE(Variant(nan) >= Variant(1.0));
  const TDateTime day = EncodeDate(2001, 2, 3);
  EXPECT_TRUE(Variant::FromDate(day) == Variant(DateToStr(day)));
  EXPECT_TRUE(Variant::FromDate(day) < Variant(DateToStr(day + 1)));
  // Null equals Null and is below everything; Empty acts as zero or "".
  EXPECT_TRUE(null == Variant::Null());
  EXPECT_FALSE(null == Variant(0));
  EXPECT_TRUE(null < Variant(-5));
  EXPECT_TRUE(Variant(-5) > null);
  EXPECT_TRUE(Variant() == Variant(0));
  EXPECT_TRUE(Variant() == Variant(""));
  EXPECT_TRUE(Variant() < Variant("a"));

  struct Case {
    Variant a, b;
    TVariantRelationship want;
  } cases[] = {
      {Variant(), Variant(), vrEqual},           {Variant::Null(), Variant::Null(), vrEqual},
      {Variant(), Variant(0), vrNotEqual},       {Variant::Null(), Variant(1), vrNotEqual},
      {Variant(1), Variant::Null(), vrNotEqual}, {Variant(), Variant::Null(), vrNotEqual},
      {Variant(1), Variant(2), vrLessThan},      {Variant(2.5), Variant(2), vrGreaterThan},
      {Variant("a"), Variant("a"), vrEqual},     {Variant(nan), Variant(nan), vrNotEqual},
  };
  for (const auto& c : cases) EXPECT_EQ(VarCompareValue(c.a, c.b), c.want);
  EXPECT_TRUE(VarSameValue(Variant(3), Variant(3.0)));
  EXPECT_FALSE(VarSameValue(Variant(), Variant(0)));
  EXPECT_THROW((void)(VarArrayCreate({0, 1}, varByte) == Variant(1)), EVariantInvalidOpError);
}

TEST(Variant, ArithmeticTypesResultsAndNull) {
  const Variant null = Variant::Null();
  struct Case {
    Variant got;
    TVarType type;
    std::string text;
  } cases[] = {
      {Variant(2) + Variant(3), varInteger, "5"},
      {Variant(INT32_MAX) + Variant(1), varInt64, "2147483648"},
      {Variant(int16_t{2}) * Variant(uint8_t{3}), varInteger, "6"},
      {Variant(int64_t{2}) + Variant(3), varInt64, "5"},
      {Variant(UINT64_MAX) - Variant(1), varUInt64, "18446744073709551614"},
      {Variant(1) + Variant(0.5), varDouble, "1.5"},
      {Variant("a") + Variant("b"), varString, "ab"},
      {Variant(u"a") + Variant("b"), varOleStr, "ab"},
      {Variant("x") + Variant(), varString, "x"},
      {Variant("1") + Variant(2), varInt64, "3"},
      {Variant("1.5") * Variant(2), varDouble, "3"},
      {Variant("7") - Variant("2"), varInt64, "5"},
      {Variant(7) / Variant(2), varDouble, "3.5"},
      {Variant(6) / Variant(3), varDouble, "2"},
      {VarIntDiv(Variant(7), Variant(2)), varInteger, "3"},
      {VarIntDiv(Variant(-7), Variant(2)), varInteger, "-3"},
      {VarMod(Variant(-7), Variant(2)), varInteger, "-1"},
      {VarMod(Variant(7.5), Variant(2)), varInteger, "0"},  // 7.5 rounds to 8
      {VarMod(Variant(INT64_MIN), Variant(-1)), varInt64, "0"},
      {Variant(Currency{15000}) * Variant(2), varCurrency, "3"},
      {Variant(Currency{12345}) * Variant(Currency{5000}), varCurrency, CurrToStr(Currency{6172})},
      {Variant(Currency{10000}) + Variant(0.5), varDouble, "1.5"},
      {Variant(Currency{-1}) * Variant(INT64_MAX), varCurrency, CurrToStr(Currency{-INT64_MAX})},
      {Variant(true) + Variant(true), varInteger, "-2"},
      {Variant() + Variant(4), varInteger, "4"},
      {-Variant(5), varInteger, "-5"},
      {-Variant(INT32_MIN), varInt64, "2147483648"},
      {-Variant(1.5), varDouble, "-1.5"},
      {-Variant("3"), varInt64, "-3"},
      {VarNot(Variant(true)), varBoolean, "False"},
      {VarNot(Variant(0)), varInteger, "-1"},
      {VarNot(Variant("false")), varBoolean, "True"},
      {VarAnd(Variant(false), null), varBoolean, "False"},
      {VarOr(Variant(true), null), varBoolean, "True"},
      {VarAnd(Variant(12), Variant(10)), varInteger, "8"},
      {VarOr(Variant(true), Variant(false)), varBoolean, "True"},
      // Bit operations over the whole UInt64 range.
      {VarNot(Variant(uint64_t{1} << 63)), varUInt64, "9223372036854775807"},
      {VarNot(Variant(uint64_t{0})), varUInt64, "18446744073709551615"},
      {VarAnd(Variant(UINT64_MAX), Variant(1)), varInt64, "1"},
      {VarAnd(Variant(UINT64_MAX), Variant(uint64_t{1} << 63)), varUInt64, "9223372036854775808"},
      {VarOr(Variant(uint64_t{1} << 63), Variant(1)), varUInt64, "9223372036854775809"},
      {VarAnd(Variant(int64_t{-1}), Variant(INT64_MIN)), varInt64, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.VType(), c.type) << c.text;
    EXPECT_EQ(VarToStr(c.got), c.text);
  }
  // Dates: date +/- number is a date, date - date a number of days.
  const TDateTime day = EncodeDate(2024, 2, 28);
  EXPECT_EQ((Variant::FromDate(day) + Variant(1)).VType(), varDate);
  EXPECT_DOUBLE_EQ((Variant::FromDate(day) + Variant(1)).AsDateTime(), EncodeDate(2024, 2, 29));
  EXPECT_EQ((Variant::FromDate(day) - Variant::FromDate(day - 2)).VType(), varDouble);
  EXPECT_DOUBLE_EQ((Variant::FromDate(day) - Variant::FromDate(day - 2)).AsDouble(), 2.0);
  // Null propagates through every operator.
  for (const Variant& v : {Variant(1) + null, null - Variant(1), null * null, Variant(1) / null,
                           VarMod(null, Variant(2)), VarIntDiv(Variant(2), null), -null,
                           VarNot(null), VarAnd(Variant(true), null), VarOr(Variant(false), null),
                           Variant("a") + null}) {
    EXPECT_TRUE(v.IsNull());
  }
  // Zero divisors: IEEE results for '/', EZeroDivide for div and mod.
  EXPECT_TRUE(std::isinf((Variant(1) / Variant(0)).AsDouble()));
  EXPECT_TRUE(std::isnan((Variant(0) / Variant(0)).AsDouble()));
  EXPECT_THROW(VarIntDiv(Variant(1), Variant(0)), EZeroDivide);
  EXPECT_THROW(VarMod(Variant(1), Variant(0.2)), EZeroDivide);  // 0.2 rounds to 0
  // Overflow beyond 64 bits and bad operands.
  EXPECT_EQ(VariantErrorOf([] { (void)(Variant(INT64_MAX) + Variant(1)); }), "Variant overflow");
  EXPECT_EQ(VariantErrorOf([] { (void)(-Variant(INT64_MIN)); }), "Variant overflow");
  EXPECT_EQ(VariantErrorOf([] { (void)VarIntDiv(Variant(INT64_MIN), Variant(-1)); }), "Variant overflow");
  EXPECT_EQ(VariantErrorOf([] { (void)(Variant(Currency{INT64_MAX}) + Variant(1)); }), "Variant overflow");
  EXPECT_EQ(VariantErrorOf([] { (void)(Variant(Currency{2}) * Variant(UINT64_MAX)); }), "Variant overflow");
  EXPECT_EQ(VariantErrorOf([] { (void)(Variant("x") - Variant(1)); }),
            "Could not convert variant of type (String) into type (Double)");
  EXPECT_THROW((void)(VarArrayCreate({0, 1}, varByte) + Variant(1)), EVariantInvalidOpError);
}

TEST(Variant, PredicatesAndTypeNames) {
  Variant null = Variant::Null();
  const Variant ref = Variant::FromRef(varVariant, &null);
  EXPECT_TRUE(VarIsNull(ref));
  EXPECT_FALSE(VarIsEmpty(ref));
  EXPECT_TRUE(VarIsClear(Variant()));
  EXPECT_TRUE(VarIsClear(Variant::FromInterface(nullptr)));
  EXPECT_FALSE(VarIsClear(Variant(0)));
  EXPECT_TRUE(VarIsStr(Variant(u"")));
  EXPECT_TRUE(VarIsStr(Variant::FromUString(u"")));
  EXPECT_TRUE(VarIsNumeric(Variant(Currency{})));
  EXPECT_FALSE(VarIsNumeric(Variant(true)));
  EXPECT_FALSE(VarIsNumeric(Variant::FromDate(1)));
  EXPECT_TRUE(VarIsOrdinal(Variant(true)));
  EXPECT_TRUE(VarIsFloat(Variant(1.0f)));
  EXPECT_EQ(VarTypeAsText(varUInt64), "UInt64");
  EXPECT_EQ(VarTypeAsText(varUString), "UnicodeString");
  EXPECT_EQ(VarTypeAsText(varArray | varVariant), "Array Variant");
  EXPECT_EQ(VarTypeAsText(0x400C), "ByRef Variant");
  EXPECT_EQ(VarTypeAsText(0x0FFE), "$0FFE");
  std::ostringstream out;
  out << Variant(5) << '|' << Variant::Null() << '|' << VarArrayFromBytes({});
  EXPECT_EQ(out.str(), "Integer 5|Null|Array Byte");
}

TEST(Variant, InterfacesStayAliveWhileHeld) {
  struct Probe : IVarInterface {
    explicit Probe(bool& alive) : Alive(alive) { Alive = true; }
    ~Probe() override { Alive = false; }
    bool& Alive;
  };
  bool alive = false;
  Variant v = Variant::FromInterface(std::make_shared<Probe>(alive));
  EXPECT_EQ(v.VType(), varUnknown);
  Variant copy = v;
  v.Clear();
  EXPECT_TRUE(alive);
  EXPECT_NE(copy.Interface(), nullptr);
  copy = Variant();
  EXPECT_FALSE(alive);
  EXPECT_THROW((void)Variant(1).Interface(), EVariantTypeCastError);
}

}  // namespace
}  // namespace travo
