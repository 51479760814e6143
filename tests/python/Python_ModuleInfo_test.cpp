/*
 * Checks the fixed texts and settings the Python module is built from: its name and version, the
 * documentation strings looked up by TPythonDoc, and the format settings used for text conversion.
 * The module's doc string joins the two sources, appending the version answered by the module info
 * to the pdModule text.
 */
#include "python/Python_ModuleInfo.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/Exceptions.h"

namespace travo {
namespace {

TEST(PythonModuleInfo, ProductAnswersAndAbstractBase) {
  TPythonTravoModuleInfo info;
  EXPECT_EQ(info.GetModuleName(), "travo");
  EXPECT_EQ(info.GetProductName(), "Travo");
  EXPECT_EQ(info.GetVersion(), "1.0.1");
  // The base class can be instantiated but has no answers of its own: these getters throw until a
  // derived class overrides them.
  TPythonModuleInfo base;
  EXPECT_THROW(base.GetModuleName(), EAbstractError);
  EXPECT_THROW(base.GetVersion(), EAbstractError);
}

TEST(PythonModuleInfo, ModuleDocStringEndsWithTheVersion) {
  const std::string doc = ComposeModuleDocString(TPythonTravoModuleInfo());
  EXPECT_EQ(doc, PythonDocString(pdModule) + "\r\n\r\nVersion: 1.0.1");
}

TEST(PythonModuleInfo, EveryEntryHasAText) {
  // Collecting the texts in a set exposes duplicates, since a repeated text would leave the set
  // smaller than pdCount.
  std::set<std::string> texts;
  for (int i = 0; i < pdCount; ++i) {
    const std::string& text = PythonDocString(static_cast<TPythonDoc>(i));
    EXPECT_FALSE(text.empty()) << i;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(pdCount));  // no two objects share a text
  EXPECT_EQ(PythonDocString(pdPoolEnabled),
            "Description of the `connection_pool.enabled` attribute is not available yet.");
  EXPECT_EQ(PythonDocString(pdBinaryValue),
            "Description of the `binary.value` member is not available yet.");
  EXPECT_EQ(PythonDocString(pdXid), "Description of the `xid` object is not available yet.");
  EXPECT_NE(PythonDocString(pdConnect).find("SYNTAX\r\n"), std::string::npos);
}

TEST(PythonModuleInfo, FormatSettings) {
  TFormatSettings settings;
  // Starts from values that differ from the expected ones, so the checks show that existing
  // settings are overwritten.
  settings.DecimalSeparator = ',';
  settings.ShortDateFormat = "d.M.yyyy";
  ApplyPythonFormatSettings(settings);
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.ThousandSeparator, ' ');
  EXPECT_EQ(settings.DateSeparator, '-');
  EXPECT_EQ(settings.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(settings.TimeSeparator, ':');
  EXPECT_EQ(settings.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(settings.LongMonthNames[0], "January");  // the rest is English (United States)
  // Day 45351 counted from 1899-12-30 is 2024-02-29; the half day is noon and 1/86400 adds one
  // second. "ddddd" and "tt" pick the short date and long time formats set above.
  EXPECT_EQ(FormatDateTime("ddddd tt", 45351.5 + 1.0 / 86400, settings), "2024-02-29 12:00:01");
}

}  // namespace
}  // namespace travo
