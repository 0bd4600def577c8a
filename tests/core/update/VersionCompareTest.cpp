/*
 * Checks compareVersions with a table of version pairs, where only the sign of the result matters,
 * and checks how UpdateState::copyWith handles its error message and optional fields. The table
 * cases show that only the first three components are compared, numerically, and that anything
 * that does not parse counts as 0.
 */
#include "stores/update/UpdateState.h"
#include "stores/update/VersionCompare.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct VersionCase {
    const char *a;
    const char *b;
    // -1, 0 or 1.
    int expected; // sign of compareVersions(a, b)
};

class VersionCompareTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCompareTest, ComparesTheFirstThreeNumericComponents)
{
    const VersionCase &c = GetParam();
    const qint64 result = compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
    // Reduces the qint64 result to its sign, so any positive or negative magnitude passes.
    EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.a << " vs " << c.b;
}

// For example, " 2 .0x10.+1" parses as 2, 16 and 1, and the over-long number counts as 0, which
// ranks below 1.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCompareTest,
    ::testing::Values(VersionCase{"1.2.10", "1.2.9", 1},   // numbers, not text
                      VersionCase{"1.3", "1.2.9", 1},      // a missing component counts as 0
                      VersionCase{"1.2.3.1", "1.2.3", 0},  // the fourth component is never looked at
                      VersionCase{"1.2.3", "1.2.3", 0},
                      VersionCase{"1.2.3", "1.2.4", -1},
                      VersionCase{"1.2.3beta", "1.2.0", 0}, // not a number: 0
                      VersionCase{"1.2.", "1.2.0", 0},      // the empty component too
                      VersionCase{" 2 .0x10.+1", "2.16.1", 0}, // white space, hexadecimal, sign
                      VersionCase{"1.-1", "1.0", -1},
                      VersionCase{"2", "10", -1},
                      VersionCase{"", "0.0.0", 0},
                      VersionCase{"99999999999999999999", "1", -1})); // out of range: 0

TEST(UpdateStateTest, EveryChangeClearsTheErrorUnlessItSetsOne)
{
    UpdateState state;
    // A change that names no error, such as setting latestVersion, drops errorMessage. A field
    // left out keeps its value, which is why status stays error. An explicitly empty optional
    // clears latestVersion.
    state = state.copyWith({.status = UpdateStatus::error, .errorMessage = QStringLiteral("broken")});
    state = state.copyWith({.latestVersion = std::optional(QStringLiteral("2.0.0"))});
    EXPECT_EQ(state.status, UpdateStatus::error);
    EXPECT_FALSE(state.errorMessage);
    EXPECT_EQ(state.latestVersion, QStringLiteral("2.0.0"));
    state = state.copyWith({.latestVersion = std::optional<QString>()});
    EXPECT_FALSE(state.latestVersion);
}

} // namespace
} // namespace corvane
