/*
 * Checks the text forms of SendMode. Each value's name converts back to the same value and prints
 * with a "SendMode." prefix, while sendModeFromName returns std::nullopt for any text that is not
 * an exact, case-sensitive name.
 */
#include "i18n/SendMode.h"

#include "CatalogueKeys.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SendMode, NamesRoundTripAndPrintWithTheTypeName)
{
    const struct {
        SendMode mode;
        const char *name;
        const char *printed;
    } cases[]{
        {SendMode::enter, "enter", "SendMode.enter"},
        {SendMode::ctrlEnter, "ctrlEnter", "SendMode.ctrlEnter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendModeName(c.mode), c.name);
        EXPECT_EQ(sendModeFromName(c.name), c.mode);
        EXPECT_EQ(sendModePrinted(c.mode), c.printed);
    }
}

TEST(SendMode, OnlyExactNamesAreRecognised)
{
    for (const char *name : {"", "CtrlEnter", "ctrlenter", "ctrl_enter", "Enter", " enter"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sendModeFromName(name), std::nullopt);
    }
}

} // namespace
} // namespace corvane
