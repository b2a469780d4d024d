// The version order that decides whether an offered version is newer.
#include <gtest/gtest.h>

#include "updater/core_updater.h"

namespace {

using kestrivale::compareVersions;

struct Case {
  std::string a, b;
  int want;
};

TEST(CompareVersions, OrdersMajorMinorPatchAsNumbers) {
  const Case cases[] = {
      {"1.2.4", "1.2.3", 1},    {"1.10.0", "1.9.9", 1},      // numeric, not text order
      {"2", "1.99.99", 1},                                   // 2, 0, 0
      {"1.2", "1.2.0", 0},      {"1.2.3-beta", "1.2.3", 0},  // suffix ignored
      {"1.2.3.7", "1.2.3", 0},                               // fourth part ignored
      {"v1.2.4", "1.2.3", 1},                                // one lower-case v dropped
      {"V1.2.4", "1.2.3", -1},                               // 0, 0, 0
      {"vv1.2.4", "1.2.3", -1},                              // 0, 0, 0
      {"01.02.03", "1.2.3", 0}, {"1.x.5", "1.0.0", 0},       // 1, 0, 0
      {"1 .2.4", "1.0.0", 0},                                // the dot must follow its number directly
      {"1. 2.4", "1.2.4", 0},                                // blanks before a number are skipped
      {"-1.0.0", "0.0.0", -1},  {"", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("a=\"" + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

TEST(CompareVersions, ReadsNumbersByTheirEdgeRules) {
  const Case cases[] = {
      // White space other than a line feed may precede any number.
      {"\t1.\r2.\v3", "1.2.3", 0},
      {" 1.2.3", "1.2.3", 0},
      {"v 1.2.3", "1.2.3", 0},
      {"1.\xC2\xA0"
       "2.3",
       "1.2.3", 0},             // no-break space
      {"1.\n2.3", "1.0.0", 0},  // a line feed ends the reading
      {"\n1.2.3", "0.0.0", 0},
      // Signs.
      {"+1.+2.+3", "1.2.3", 0},
      {"1.-2.0", "1.0.0", -1},
      {"- 1.0.0", "0.0.0", 0},  // sign and digits belong together
      {"1..3", "1.0.0", 0},
      // Too large for 64 bits: that number stays 0 and the reading ends.
      {"9223372036854775807.0.0", "9223372036854775806.0.0", 1},
      {"1.9223372036854775808.5", "1.0.0", 0},
      {"-9223372036854775808.0.0", "-9223372036854775807.0.0", -1},
      {"1.2.99999999999999999999", "1.2.0", 0},
      // Only the first three numbers count, whatever follows.
      {"1.2.3abc.9", "1.2.3", 0},
      {"1.2.3 4", "1.2.3", 0},
      {"v", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("a=\"" + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
