#include "platform/Format.h"

#include <gtest/gtest.h>

#include "platform/Exceptions.h"

namespace travo {
namespace {

TEST(Format, DirectivesAsTheRuntimeWritesThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("Invalid header size (%d): %s", {-3, "a.dbf"}), "Invalid header size (-3): a.dbf"},
      {Format("%5d|%-5d|%.3d", {42, 42, 7}), "   42|42   |007"},
      {Format("%x %X %.4x", {255, 255u, 10}), "FF FF 000A"},
      {Format("%u", {-1}), "4294967295"},
      {Format("%d", {INT64_MIN}), "-9223372036854775808"},
      {Format("%.2f|%n", {3.14159, 1234567.5}), "3.14|1,234,567.50"},
      {Format("%g|%g", {0.5, 1e20}), "0.5|1E+20"},
      {Format("%e", {1000.0}), "1.00000000000000E+003"},
      {Format("%1:s %0:s %%", {"a", "b"}), "b a %"},
      {Format("%*d", {4, 9}), "   9"},
      {Format("%.2s", {"abcdef"}), "ab"},
      {Format("[%s]", {'x'}), "[x]"},
      // Precision and width count characters, never splitting one.
      {Format("%.1s|%.2s", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"}),
       "\xC3\xA9|\xE2\x82\xAC\xE2\x82\xAC"},
      {Format("[%3s|%-3s]", {"\xC3\xA9", "\xC3\xA9"}), "[  \xC3\xA9|\xC3\xA9  ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchedArgumentsRaise) {
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%s", {1}), EConvertError);
  EXPECT_THROW(Format("%s %s", {"only one"}), EConvertError);
  EXPECT_THROW(Format("trailing %", {}), EConvertError);
  // A width or precision from the arguments is an int within the written limit.
  EXPECT_THROW(Format("%*d", {(int64_t{1} << 32) + 3, 7}), EConvertError);
  EXPECT_THROW(Format("%.*d", {2000000000, 7}), EConvertError);
  EXPECT_THROW(Format("%*d", {2u, 7}), EConvertError);
  try {
    Format("%d", {"x"});
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
  }
}

}  // namespace
}  // namespace travo
