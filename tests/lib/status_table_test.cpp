// SPDX-License-Identifier: MPL-2.0
// The table of states and conditions is the one place their texts, states and exit codes
// come from: the status texts follow it, and the README's tables list every row of it as
// it stands, so that what users read is what the programs do.
#include "error-code.h"
#include "status-table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

std::string readme()
{
    std::ifstream in(std::string(AEROLITH_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StatusTable, EveryConditionHasItsTextAndItsReadmeRow)
{
    const std::string doc = readme();
    ASSERT_FALSE(doc.empty());
    size_t count = 0;
    const ConditionRow *rows = ConditionRows(count);
    ASSERT_EQ(11u, count); // -101 .. -111
    for (size_t i = 0; i < count; ++i) {
        const ConditionRow &row = rows[i];
        EXPECT_EQ(-101 - static_cast<int>(i), row.code);
        EXPECT_STREQ(row.text, GetStatusErrorText(row.code));
        const std::string line =
            "| " + std::to_string(row.code) + " | " + row.text + " | ";
        EXPECT_NE(std::string::npos, doc.find(line)) << "README lacks the row " << line;
    }
    // Codes the daemon does not own keep the protocol's texts.
    EXPECT_STREQ(GetErrorString(ERR_VIEW), GetStatusErrorText(ERR_VIEW));
}

TEST(StatusTable, StatesGiveTheExitCodesAndWaitRulesTheToolsUse)
{
    const std::string doc = readme();
    size_t count = 0;
    const StateRow *rows = StateRows(count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(&rows[i], &StateRowOf(rows[i].state));
        EXPECT_EQ(&rows[i], FindStateRow(rows[i].name));
        EXPECT_NE(std::string::npos, doc.find(std::string("| `") + rows[i].name + "` | "))
            << rows[i].name;
    }
    struct Case {
        const char *name;
        int status_exit;
        WaitIdleRule wait_idle;
    } cases[] = {
        {"idle", 0, WAIT_SETTLED},          {"uptodate", 0, WAIT_SETTLED},
        {"syncing", 0, WAIT_GOES_ON},       {"starting", 0, WAIT_GOES_ON},
        {"paused", 0, WAIT_ENDS_IF_PENDING}, {"pause", 0, WAIT_ENDS_IF_PENDING},
        {"error", 1, WAIT_ENDS},            {"unavailable", 1, WAIT_ENDS},
    };
    for (const Case &c : cases) {
        const StateRow *row = FindStateRow(c.name);
        ASSERT_NE(nullptr, row) << c.name;
        EXPECT_EQ(c.status_exit, row->status_exit) << c.name;
        EXPECT_EQ(c.wait_idle, row->wait_idle) << c.name;
    }
    EXPECT_EQ(nullptr, FindStateRow("asleep"));
    // Pinned: held removals stop the session, pauses for the network or the battery pause
    // it, a sub-folder away only shows beside it.
    EXPECT_EQ(STATE_ERROR, FindConditionRow(ERR_REMOVALS_HELD)->state);
    EXPECT_EQ(STATE_PAUSED, FindConditionRow(ERR_PAUSED_METERED)->state);
    EXPECT_EQ(STATE_PAUSED, FindConditionRow(ERR_PAUSED_BATTERY)->state);
    EXPECT_EQ(EFFECT_LISTED, FindConditionRow(ERR_SUBFOLDER_AWAY)->effect);
}

} // namespace
