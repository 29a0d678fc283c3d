// SPDX-License-Identifier: MPL-2.0
// The history verbs' words that need no daemon: spans of time, and local paths resolved
// by their words alone (a removed file's path does not exist on disk).
#include "ctl-history-words.h"

#include <gtest/gtest.h>

namespace
{

// Each duration is digits followed by exactly one of s, m, h or d; zero, a sign, a fraction, a
// space, a missing number or unit and any other unit are refused. The limit lies between 49710d,
// 4294944000 seconds, and 49711d, 4295030400 seconds, which is past 2^32 (4294967296); the
// twenty-digit count is refused too.
TEST(CtlHistoryWords, Durations)
{
    const struct {
        const char *text;
        bool ok;
        uint64_t seconds;
    } cases[] = {
        {"30s", true, 30},     {"10m", true, 600},   {"2h", true, 7200},
        {"7d", true, 604800},  {"0s", false, 0},     {"", false, 0},
        {"s", false, 0},       {"10", false, 0},     {"10w", false, 0},
        {"-5m", false, 0},     {"1.5h", false, 0},   {"2 h", false, 0},
        {"99999999999999999999d", false, 0},         {"49710d", true, 49710ull * 86400},
        {"49711d", false, 0},
        {"49711000d", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t seconds = 0;
        EXPECT_EQ(parseDuration(c.text, seconds), c.ok) << c.text;
        // seconds is checked only for accepted text.
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

// Dot parts, empty parts and a trailing slash drop out and each .. removes one part, never going
// above /. In the last case /home/u/gone goes back to /home/u, then to /home, then on to
// /home/u/sync/removed.txt, with no file consulted.
TEST(CtlHistoryWords, LexicalPaths)
{
    const struct {
        const char *cwd;
        const char *path;
        const char *expected;
    } cases[] = {
        {"/home/u", "a.txt", "/home/u/a.txt"},
        {"/home/u", "./sync/../sync//b/", "/home/u/sync/b"},
        {"/home/u", "/abs/x", "/abs/x"},
        {"/home/u/sync/deep", "..", "/home/u/sync"},
        {"/", "../../..", "/"},
        {"/home/u", ".", "/home/u"},
        {"/home/u", "gone/../../u/sync/removed.txt", "/home/u/sync/removed.txt"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lexicalPath(c.cwd, c.path), c.expected) << c.cwd << " + " << c.path;
    }
}

// The deepest folder holding the path wins (session 2 for nested/c rather than 1), folders match
// only on whole parts so /home/u/syncother lies outside session 1, and inside keeps a leading
// slash, being / for the folder itself.
TEST(CtlHistoryWords, SessionOfPath)
{
    const std::vector<std::pair<uint64_t, std::string>> folders = {
        {1, "/home/u/sync"}, {2, "/home/u/sync/nested"}, {3, "/srv/share"}};
    const struct {
        const char *path;
        bool found;
        uint64_t session;
        const char *inside;
    } cases[] = {
        {"/home/u/sync", true, 1, "/"},
        {"/home/u/sync/a/b.txt", true, 1, "/a/b.txt"},
        {"/home/u/sync/nested/c", true, 2, "/c"},
        {"/home/u/syncother/c", false, 0, ""}, // a sibling sharing the prefix
        {"/home/u", false, 0, ""},
        {"/srv/share/x", true, 3, "/x"},
    };
    for (const auto &c : cases) {
        uint64_t session = 0;
        std::string inside;
        EXPECT_EQ(sessionOfPath(c.path, folders, session, inside), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(session, c.session) << c.path;
            EXPECT_EQ(inside, c.inside) << c.path;
        }
    }
}

} // namespace
