/*
 * Checks the state the loaded module leaves behind, so it needs the module to have been imported
 * before the tests run. Loading fixes the process's default format settings, prepares the Python
 * types and creates the module object, which is then reached through CurrentModuleType and
 * CurrentModule. The tests also compare the product's choices with those of the generic base
 * module.
 */
#include "python/Python_Module.h"

#include <gtest/gtest.h>

#include "python/Python_DataConverters.h"
#include "python/Python_DateTime.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {
namespace {

TEST(PythonModule, LoadingFixesTheFormatSettings) {
  const TFormatSettings& settings = DefaultFormatSettings();
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.ThousandSeparator, ' ');
  EXPECT_EQ(settings.DateSeparator, '-');
  EXPECT_EQ(settings.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(settings.LongTimeFormat, "hh:mm:ss");
  // The conversion layer took its own settings from them after they were fixed.
  EXPECT_EQ(InternalFormatSettings().ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(InternalFormatSettings().DateSeparator, '-');
}

TEST(PythonModule, ProductChoices) {
  TPythonModuleType* moduleType = CurrentModuleType();
  ASSERT_NE(moduleType, nullptr);
  EXPECT_TRUE(moduleType->TypesReady());
  EXPECT_EQ(moduleType->ModuleInfo().GetModuleName(), "travo");
  EXPECT_STREQ(moduleType->ModuleDef()->m_name, "travo");
  // For Python, a size of -1 means the module keeps its state in globals and doesn't support
  // sub-interpreters.
  EXPECT_EQ(moduleType->ModuleDef()->m_size, -1);

  TPythonModule* module = CurrentModule();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetParamStyle(), psNamed);
  EXPECT_EQ(module->GetTimeDataType(), dkTimeStampTime);
  // Groups 4 and 5 have no codes, and asking for them gives an empty list instead of an error.
  EXPECT_TRUE(module->GetDbTypeCodes(4).empty());
  EXPECT_TRUE(module->GetDbTypeCodes(5).empty());
  // Every code of every group is catalogued, as module creation requires.
  for (int category = 0; category < 5; ++category)
    for (uint16_t code : module->GetDbTypeCodes(category))
      EXPECT_NE(DBTypeInfos().FindTypeInfo(code), nullptr) << code;

  // The generic module answers no codes and the base kind for times.
  TPythonModule generic(*moduleType);
  EXPECT_TRUE(generic.GetDbTypeCodes(0).empty());
  EXPECT_EQ(generic.GetTimeDataType(), dkTime);
}

TEST(PythonModule, ModuleObjectHoldsItsStandardModules) {
  TPythonModule* module = CurrentModule();
  ASSERT_NE(module, nullptr);
  ASSERT_NE(module->DateTimeAccess(), nullptr);
  ASSERT_NE(module->ArrayAccess(), nullptr);
  PyRef datetime = Check(PyImport_ImportModule("datetime"));
  PyRef date = Check(PyObject_GetAttrString(datetime.Get(), "date"));
  // Compares identity, not equality: a repeated import returns the module already loaded, so both
  // sides must hold the very same class object.
  EXPECT_EQ(module->DateTimeAccess()->Date.Get(), date.Get());
  EXPECT_NE(module->DateTimeAccess()->TimeZone.Get(), nullptr);
  EXPECT_NE(module->ConnectionPool(), nullptr);
}

}  // namespace
}  // namespace travo
