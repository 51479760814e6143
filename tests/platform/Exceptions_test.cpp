#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <string>

namespace travo {
namespace {

TEST(Exceptions, AssertionMessageNamesFileAndLine) {
  try {
    TRAVO_ASSERT_MSG(false, "Unicode support on Win9x");
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find("Unicode support on Win9x (Exceptions_test.cpp, line "),
              std::string::npos);
  }
  try {
    TRAVO_ASSERT(1 == 2);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind("Assertion failed (Exceptions_test.cpp, line ", 0), 0u);
  }
}

}  // namespace
}  // namespace travo
