/*
 * Checks that space trimming and case mapping act on ASCII bytes only, so UTF-8 sequences pass
 * through unchanged.
 */
#include "app/ascii.hpp"

#include <gtest/gtest.h>

namespace tovik::agent {
namespace {

TEST(Ascii, SpacesTrimmingAndCaseLeaveOtherBytesAlone) {
  EXPECT_EQ(trim_spaces(" \t\n\v\f\rvalue \r\n"), "value");
  EXPECT_EQ(trim_spaces("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
  EXPECT_EQ(trim_spaces("   "), "");
  EXPECT_FALSE(is_space('\0'));
  EXPECT_EQ(ascii_lower("Application/JSON; Charset=UTF-8 \xC3\x89"),
            "application/json; charset=utf-8 \xC3\x89");
  // Mapping resumes after the two non-ASCII bytes: the final z still becomes Z.
  EXPECT_EQ(ascii_upper("warn-\xC3\xA9z"), "WARN-\xC3\xA9Z");
}

}  // namespace
}  // namespace tovik::agent
