#include "foundation/VirtualValues.h"

#include <gtest/gtest.h>

#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace travo {
namespace {

TEST(VirtualValuesTest, TypeCodes) {
  EXPECT_EQ(vqUnknown, 5000);
  EXPECT_EQ(vqFloat, 5016);
  EXPECT_EQ(vqBoolean, 5027);
  EXPECT_EQ(vqBLOB, 5031);
  EXPECT_EQ(vqXML, 5039);
  EXPECT_EQ(vqUndeclared, 5040);
}

TEST(VirtualValuesTest, SettersKeepValueAndTypedFieldInStep) {
  TVirtualValue v;
  EXPECT_EQ(v.ValueType, vtNull);
  EXPECT_EQ(v.ChangeKind, ckNone);

  // 64-bit integers keep all their bits.
  v.SetInt64(5000000000LL);
  EXPECT_EQ(v.ValueType, vtInteger);
  EXPECT_EQ(v.Int64Value, 5000000000LL);
  EXPECT_EQ(v.Value.VType(), varInt64);
  EXPECT_EQ(v.Value.AsInt64(), 5000000000LL);

  v.SetBoolean(true);
  EXPECT_EQ(v.ValueType, vtInteger);
  EXPECT_EQ(v.Int64Value, 1);
  EXPECT_EQ(v.Value.VType(), varBoolean);
  v.SetBoolean(false);
  EXPECT_EQ(v.ValueType, vtInteger);
  EXPECT_EQ(v.Int64Value, 0);

  v.SetDouble(-2.5);
  EXPECT_EQ(v.ValueType, vtFloat);
  EXPECT_EQ(v.DoubleValue, -2.5);
  EXPECT_EQ(v.Value.AsDouble(), -2.5);

  v.SetText("abc");
  EXPECT_EQ(v.ValueType, vtText);
  EXPECT_EQ(v.Value.VType(), varString);

  v.SetAnsiText("Жук");
  EXPECT_EQ(v.ValueType, vtAnsiText);
  EXPECT_EQ(v.AnsiValue, "Жук");
  EXPECT_EQ(v.Value.AsString(), "Жук");

  v.SetWideText(u"Жук");
  EXPECT_EQ(v.ValueType, vtWideText);
  EXPECT_EQ(v.WideValue, u"Жук");
  EXPECT_EQ(v.Value.AsString(), "Жук");

  const uint8_t raw[] = {1, 2, 3};
  v.SetBytes(raw);
  EXPECT_EQ(v.ValueType, vtBytes);
  EXPECT_EQ(v.Value.VType(), varArray | varByte);
  EXPECT_EQ(VarArrayToBytes(v.Value), TBytes({1, 2, 3}));

  v.SetNull();
  EXPECT_EQ(v.ValueType, vtNull);
  EXPECT_TRUE(v.Value.IsNull());
}

TEST(VirtualValuesTest, BlobValueKeepsItsBlobAlive) {
  TVirtualValues values(2);
  {
    TRefPtr<TBlob> blob = TBlob::Create();
    const char text[] = "memo";
    blob->Write(0, 4, text);
    values[1].SetBlob(blob);
    EXPECT_EQ(blob->RefCount(), 2);
  }
  // The caller's reference is gone; the value still reaches the blob through its Variant.
  ASSERT_EQ(values[1].Value.VType(), varByRef);
  auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(values[1].Value));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetSize(), 4u);
  TVirtualValues copy = values;  // copies share the blob
  EXPECT_EQ(blob->RefCount(), 2);
  values[1].SetNull();
  EXPECT_EQ(blob->RefCount(), 1);
}

TEST(VirtualValuesTest, FieldDescDefaults) {
  TVirtualFieldDesc desc;
  desc.Name = "PRICE";
  desc.SubType = 503;
  desc.DataType = dkFloat;
  EXPECT_FALSE(desc.Required);
  EXPECT_TRUE(desc.DefaultValue.IsEmpty());
  TVirtualFieldDescs descs{desc};
  EXPECT_EQ(descs[0].Name, "PRICE");
}

TEST(VirtualValuesTest, StrToDateTimeFixedFormsFirst) {
  const TDateTime day = EncodeDate(2024, 5, 17);
  const TDateTime noon = EncodeTime(12, 30, 15, 0);
  EXPECT_EQ(VirtualStrToDateTime(dkDate, "2024-05-17"), day);
  EXPECT_EQ(VirtualStrToDateTime(dkDateTime, "2024-05-17 12:30:15"), day + noon);
  // The date kind keeps the date of a date-time text, the time kind its time.
  EXPECT_EQ(VirtualStrToDateTime(dkDate, "2024-05-17 12:30:15"), day);
  EXPECT_NEAR(VirtualStrToDateTime(dkTime, "2024-05-17 12:30:15"), noon, 1e-9);
  EXPECT_DOUBLE_EQ(VirtualStrToDateTime(dkTime, "12:30:15"), noon);
  // Then the default format settings (M/d/yyyy).
  EXPECT_EQ(VirtualStrToDateTime(dkDate, "5/17/2024"), day);
  // Text that neither reads is refused instead of becoming a date.
  EXPECT_THROW(VirtualStrToDateTime(dkDate, "not a date"), EConvertError);
  EXPECT_THROW(VirtualStrToDateTime(dkDate, "2024-02-30"), EConvertError);
  EXPECT_THROW(VirtualStrToDateTime(dkDateTime, ""), EConvertError);
}

}  // namespace
}  // namespace travo
