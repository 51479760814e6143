/*
 * Checks the converters between text and the two time-of-day forms of the Python binding, the
 * packed time record and the timestamp, and then their registration with a converter manager. Each
 * conversion goes through a TConvertInfo that names source, destination, lengths and scale; the
 * converter returns a status and the test reads the destination buffer back. DestLength works both
 * ways: it holds the room available before a call to text and the length written after it, so a
 * helper is used for one conversion and then replaced by a new one.
 */
#include "python/Python_DataConverters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/CRTimeStamp.h"
#include "platform/Unicode.h"
#include "python/Python_ModuleInfo.h"
#include "typemap/CRConvertText.h"

namespace travo {
namespace {

using namespace TPythonDataConverters;

// Conversions with the binding's settings, whatever the process settings are.
struct Conversion {
  // The info below points at settings and dest of this same object, so a copied Conversion would
  // still refer to the original's members.
  TFormatSettings settings;
  uint8_t dest[128];
  TConvertInfo info;

  Conversion() {
    ApplyPythonFormatSettings(settings);
    // The fill byte makes an untouched destination recognisable after a conversion that fails.
    std::memset(dest, 0xAB, sizeof dest);
    info.FormatSettings = &settings;
    info.Dest = dest;
    // Counts characters, not bytes. For wide text 40 characters take 80 bytes, which still fits in
    // dest.
    info.DestLength = 40;
  }
  TConvertStatus FromText(TConvertProc proc, const std::string& text) {
    info.Source = text.data();
    info.SourceLength = static_cast<int32_t>(text.size());
    return proc(info);
  }
  TConvertStatus FromWide(TConvertProc proc, const std::string& text) {
    // The converted text is kept in a member because info.Source still points at it after this
    // method returns.
    wide = UTF8ToUTF16(text);
    info.Source = wide.data();
    // The length is in UTF-16 units, not in bytes.
    info.SourceLength = static_cast<int32_t>(wide.size());
    return proc(info);
  }
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(dest), static_cast<size_t>(info.DestLength));
  }
  std::string WideText() const {
    std::u16string w(static_cast<size_t>(info.DestLength), u'\0');
    // Copies bytes rather than casting dest, which is a plain byte array with no promise of
    // alignment for wider types.
    std::memcpy(w.data(), dest, w.size() * 2);
    return UTF16ToUTF8(w);
  }
  TTimeRecord Record() const { return LoadTimeRecord(dest); }
  TSQLTimeStamp Stamp() const {
    TSQLTimeStamp ts;
    std::memcpy(&ts, dest, sizeof ts);
    return ts;
  }
  std::u16string wide;
};

TEST(PythonDataConverters, TimeRecordLayout) {
  uint8_t bytes[TimeRecordSize];
  // The 0xFF fill proves that the two bytes between the second and the fraction are written as
  // zero and not skipped.
  std::memset(bytes, 0xFF, sizeof bytes);
  StoreTimeRecord(bytes, {10, 20, 30, 0x01020304});
  // Hour, minute and second take two bytes each with the low byte first, then come two zero bytes
  // and a four-byte fraction, so 0x01020304 is stored as 4, 3, 2, 1.
  const uint8_t expected[TimeRecordSize] = {10, 0, 20, 0, 30, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
  const TTimeRecord r = LoadTimeRecord(bytes);
  EXPECT_EQ(r.Hour, 10);
  EXPECT_EQ(r.Fraction, 0x01020304u);
}

// The fraction counts microseconds, so the text .5 becomes 500000 and not 5. Blanks and tabs
// around the time are skipped, and a leading date is read but leaves no mark in the record.
TEST(PythonDataConverters, TextToTimeRecord) {
  struct Case {
    std::string text;
    TTimeRecord expected;
  } cases[] = {
      {"10:20:30", {10, 20, 30, 0}},
      {"  10:20:30\t", {10, 20, 30, 0}},
      {"10:20:30.5", {10, 20, 30, 500000}},
      {"23:59:59.999999", {23, 59, 59, 999999}},
      {"2024-01-02 07:08:09", {7, 8, 9, 0}},
      {"00:00:00", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conversion cv;
    ASSERT_EQ(cv.FromText(StrToTimeRecord, c.text), csSuccess);
    const TTimeRecord r = cv.Record();
    EXPECT_EQ(r.Hour, c.expected.Hour);
    EXPECT_EQ(r.Minute, c.expected.Minute);
    EXPECT_EQ(r.Second, c.expected.Second);
    EXPECT_EQ(r.Fraction, c.expected.Fraction);
  }
}

TEST(PythonDataConverters, BadTimeTextLeavesTheDestinationUnlessErrorsAreIgnored) {
  for (const char* text : {"abc", "25:00:00", "10:61:00", "2024-13-01 10:00:00", "10:20:30 x"}) {
    SCOPED_TRACE(text);
    Conversion cv;
    EXPECT_EQ(cv.FromText(StrToTimeRecord, text), csInvalidDateTimeValue);
    // The first byte belongs to the hour, so the fill value still being there shows that no record
    // was stored.
    EXPECT_EQ(cv.dest[0], 0xAB);
    Conversion ignoring;
    // Ignoring errors does not change the status. It only makes the converter store a zero value:
    // midnight in a record, the timestamp of date value 0.0 in the other form.
    ignoring.info.IgnoreConvertErrors = true;
    EXPECT_EQ(ignoring.FromText(StrToTimeRecord, text), csInvalidDateTimeValue);
    const TTimeRecord r = ignoring.Record();
    EXPECT_EQ(r.Hour + r.Minute + r.Second + r.Fraction, 0u);
    Conversion stamp;
    stamp.info.IgnoreConvertErrors = true;
    EXPECT_EQ(stamp.FromText(StrToTimeStampTime, text), csInvalidDateTimeValue);
    EXPECT_EQ(stamp.Stamp(), DateTimeToSQLTimeStamp(0.0));
  }
}

// The scale is the number of fraction digits written, taken from the left of six microsecond
// digits: 123456 gives .12 at scale 2, while 5 gives .000 at scale 3 and .000005 at scale 6. Scale
// 0 drops the point as well, and scale 9 still yields six digits.
TEST(PythonDataConverters, TimeRecordToText) {
  struct Case {
    TTimeRecord record;
    int32_t scale;
    std::string expected;
  } cases[] = {
      {{10, 20, 30, 5}, 3, "10:20:30.000"},
      {{10, 20, 30, 5}, 6, "10:20:30.000005"},
      {{10, 20, 30, 5}, 0, "10:20:30"},
      {{10, 20, 30, 123456}, 2, "10:20:30.12"},
      {{10, 20, 30, 123456}, 9, "10:20:30.123456"},
      {{0, 0, 0, 0}, 0, "00:00:00"},
      {{23, 59, 59, 999999}, 6, "23:59:59.999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Conversion cv;
    uint8_t source[TimeRecordSize];
    StoreTimeRecord(source, c.record);
    cv.info.Source = source;
    cv.info.SourceScale = c.scale;
    ASSERT_EQ(TimeRecordToStr(cv.info), csSuccess);
    EXPECT_EQ(cv.Text(), c.expected);
  }
}

TEST(PythonDataConverters, InvalidTimeRecordsAndShortDestinations) {
  for (TTimeRecord bad : {TTimeRecord{25, 0, 0, 0}, TTimeRecord{10, 60, 0, 0},
                          TTimeRecord{10, 0, 60, 0}}) {
    Conversion cv;
    uint8_t source[TimeRecordSize];
    StoreTimeRecord(source, bad);
    cv.info.Source = source;
    EXPECT_EQ(TimeRecordToStr(cv.info), csInvalidDateTimeValue);
    // A refused record reports an empty result, so a caller that reads DestLength characters gets
    // nothing.
    EXPECT_EQ(cv.info.DestLength, 0);
  }
  Conversion cv;
  uint8_t source[TimeRecordSize];
  StoreTimeRecord(source, {10, 20, 30, 0});
  cv.info.Source = source;
  // The text 10:20:30 needs eight characters, so room for five must give an overflow status and
  // not a shortened time.
  cv.info.DestLength = 5;
  EXPECT_EQ(TimeRecordToStr(cv.info), csValueOverflow);
}

// Builds a timestamp on a fixed valid date, 1 January of year 1. The converters under test write
// only the time, so the date must not show up in the expected texts.
TSQLTimeStamp TimeOfDay(uint16_t h, uint16_t m, uint16_t s, uint32_t f) {
  TSQLTimeStamp ts;
  ts.Year = 1;
  ts.Month = 1;
  ts.Day = 1;
  ts.Hour = h;
  ts.Minute = m;
  ts.Second = s;
  ts.Fractions = f;
  return ts;
}

TEST(PythonDataConverters, TimeStampTimeToTextKeepsTheTimePart) {
  struct Case {
    TSQLTimeStamp stamp;
    int32_t scale;
    std::string expected;
  } cases[] = {
      {TimeOfDay(0, 0, 0, 0), 0, "00:00:00"},
      {TimeOfDay(13, 14, 15, 0), 0, "13:14:15"},
      {TimeOfDay(13, 14, 15, 250000), 3, "13:14:15.250"},
      {TimeOfDay(13, 14, 15, 250000), 0, "13:14:15"},
      {TimeOfDay(0, 0, 0, 7), 6, "00:00:00.000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The narrow and the wide converter get the same stamp and scale and must agree on the text.
    // Each has its own Conversion because the first call overwrites DestLength.
    Conversion narrow;
    narrow.info.Source = &c.stamp;
    narrow.info.SourceScale = c.scale;
    ASSERT_EQ(TimeStampTimeToStr(narrow.info), csSuccess);
    EXPECT_EQ(narrow.Text(), c.expected);
    Conversion wide;
    wide.info.Source = &c.stamp;
    wide.info.SourceScale = c.scale;
    ASSERT_EQ(TimeStampTimeToWideStr(wide.info), csSuccess);
    EXPECT_EQ(wide.WideText(), c.expected);
  }
}

TEST(PythonDataConverters, TextToTimeStampTimeRoundTrips) {
  for (const char* text : {"13:14:15", "00:00:00", "08:09:10.123456"}) {
    SCOPED_TRACE(text);
    Conversion in;
    ASSERT_EQ(in.FromText(StrToTimeStampTime, text), csSuccess);
    const TSQLTimeStamp ts = in.Stamp();
    Conversion out;
    out.info.Source = &ts;
    // The scale has to match the text for the round trip to give it back: 08:09:10.123456 needs
    // six digits, and a time without a point needs none.
    out.info.SourceScale = std::strchr(text, '.') ? 6 : 0;
    ASSERT_EQ(TimeStampTimeToStr(out.info), csSuccess);
    EXPECT_EQ(out.Text(), text);

    Conversion wideIn;
    ASSERT_EQ(wideIn.FromWide(WideStrToTimeStampTime, text), csSuccess);
    // Narrow and wide text must lead to the same stamp, including the date that the text does not
    // give.
    EXPECT_EQ(wideIn.Stamp(), ts);
  }
}

TEST(PythonDataConverters, TimeWithoutDateTakesToday) {
  Conversion cv;
  ASSERT_EQ(cv.FromText(StrToTimeStampTime, "10:20:30"), csSuccess);
  // A timestamp cannot do without a date, so a bare time gets the current one. The expected date
  // comes from the same clock function that the data converters offer.
  const TSQLTimeStamp today = DateTimeToSQLTimeStamp(TDataConverters::CurrentDate());
  const TSQLTimeStamp ts = cv.Stamp();
  EXPECT_EQ(ts.Year, today.Year);
  EXPECT_EQ(ts.Month, today.Month);
  EXPECT_EQ(ts.Day, today.Day);
  EXPECT_EQ(ts.Hour, 10);
}

TConvertStatus Dummy(TConvertInfo&) { return csSuccess; }

TEST(PythonDataConverters, RegistersTheTimeConvertersOnce) {
  // The manager starts with one unrelated row, so the time converters found below can only come
  // from RegisterConverters.
  const TBuiltInConverterRow none[] = {{dkInteger, dkFloat, Dummy, Dummy, nullptr, nullptr}};
  TConverterManager manager(none);
  TPythonConverterManager::RegisterConverters(manager);
  // Each text pair is registered in both directions with get and put exchanged. The Ext kinds are
  // sources only, so their put is null.
  struct Pair {
    TDataKind source, dest;
    TConvertProc get, put;
  } pairs[] = {
      {dkTimeRecord, dkVarChar, TimeRecordToStr, StrToTimeRecord},
      {dkVarChar, dkTimeRecord, StrToTimeRecord, TimeRecordToStr},
      {dkTimeStampTime, dkVarChar, TimeStampTimeToStr, StrToTimeStampTime},
      {dkVarChar, dkTimeStampTime, StrToTimeStampTime, TimeStampTimeToStr},
      {dkTimeStampTime, dkWVarChar, TimeStampTimeToWideStr, WideStrToTimeStampTime},
      {dkWVarChar, dkTimeStampTime, WideStrToTimeStampTime, TimeStampTimeToWideStr},
      {dkExtVarChar, dkTimeRecord, ExtStrToTimeRecord, nullptr},
      {dkExtVarChar, dkTimeStampTime, ExtStrToTimeStampTime, nullptr},
      {dkExtWVarChar, dkTimeStampTime, ExtWideStrToTimeStampTime, nullptr},
  };
  // The total is one more than the nine pairs looked up below, and it must be raised when another
  // converter is registered.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 10);
  for (const Pair& p : pairs) {
    const TOnDemandConverter* c = manager.FindOnDemandConverter(p.source, p.dest);
    ASSERT_NE(c, nullptr) << p.source << "->" << p.dest;
    EXPECT_EQ(c->GetProc, p.get);
    EXPECT_EQ(c->PutProc, p.put);
    EXPECT_EQ(c->LengthProc, nullptr);
    EXPECT_EQ(c->ScaleProc, nullptr);
  }
  // A second registration with the same manager is an error, not a silent replacement.
  EXPECT_THROW(TPythonConverterManager::RegisterConverters(manager), Exception);
}

}  // namespace
}  // namespace travo
