// SPDX-License-Identifier: MPL-2.0
// The recycle-bin cleaner: items age by the clock reading the test passes in, never by the
// wall clock; expired items leave the bin and its table, younger ones stay; a bin over its
// size share loses its oldest items, but none younger than a day.
#include "client/core/recycle-cleaner.h"
#include "client/event-db.h"
#include "support/local-session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <set>
#include <string>

namespace
{

const uint64_t kSess = 11;
const uint64_t kHour = 3600;
const uint64_t kBoot = 1000000; // an arbitrary reading of the boot-time clock

class RecycleCleanerTest : public ::testing::Test
{
protected:
    RecycleCleanerTest() : session(kSess)
    {
        mkdir(session.full("/.ZentoraWorkingDirectory").c_str(), 0755);
        mkdir(bin().c_str(), 0755);
        limits.keep_seconds = 168 * kHour;
        limits.max_bytes = UINT64_MAX;
    }

    std::string bin() const { return session.full("/.ZentoraWorkingDirectory/#ZentRecycle"); }

    // An item in the bin (a file, or a folder holding one file) of `size` bytes that has
    // spent `age` seconds there.
    void recycle(const std::string &name, uint64_t age, uint64_t size = 1, bool is_dir = false)
    {
        std::string path = bin() + name;
        if (is_dir) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
            std::ofstream(path + "/inner") << "x";
            ASSERT_EQ(0, session.db().addFileToRecycleBin((name + "/inner").c_str(), size, "h", ""));
            ASSERT_EQ(0, session.db().addFileToRecycleBin(name.c_str(), 0, "", ""));
        } else {
            std::ofstream(path) << "x";
            ASSERT_EQ(0, session.db().addFileToRecycleBin(name.c_str(), size, "h", ""));
        }
        ASSERT_EQ(0, session.db().setBinItemAge(name.c_str(), age));
    }
    // Moves the wall-clock time the bin's rows carry, as a step of the clock would make
    // them look: the old cleaner purged by these.
    void stepWallClock(uint64_t seconds)
    {
        sqlite3 *conn = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open(session.scratch().file("config/db/event-db.sqlite").c_str(), &conn));
        char *sql = sqlite3_mprintf("UPDATE recycle_bin_table SET time = time - %llu;",
                                    static_cast<unsigned long long>(seconds));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(conn, sql, nullptr, nullptr, nullptr));
        sqlite3_free(sql);
        sqlite3_close(conn);
    }
    std::set<std::string> items()
    {
        std::vector<FileEventDB::BinItem> all;
        EXPECT_EQ(0, session.db().getBinItems(all));
        std::set<std::string> out;
        for (const FileEventDB::BinItem &item : all) {
            out.insert(item.name.c_str_utf8());
            EXPECT_TRUE(inBin(item.name.c_str_utf8())) << item.name.c_str_utf8();
        }
        return out;
    }
    bool inBin(const std::string &name) const
    {
        struct stat st;
        return lstat((bin() + name).c_str(), &st) == 0;
    }

    LocalSession session;
    RecycleCleaner::Limits limits;
};

TEST_F(RecycleCleanerTest, WallClockStepsPurgeNothingAndAgesSurviveARestart)
{
    recycle("/a", 0);
    recycle("/dir", 0, 1, true);
    {
        RecycleCleaner cleaner;
        ASSERT_EQ(0, cleaner.UpdateContext());
        EXPECT_EQ(bin(), cleaner.GetRecycleBinDir().c_str_utf8());
        ASSERT_EQ(0, cleaner.Rotate(kBoot, limits));
        // The wall clock steps forward 40 minutes, then 10 days; the boot clock moves on by
        // two minutes only.
        stepWallClock(40 * 60);
        ASSERT_EQ(0, cleaner.Rotate(kBoot + 60, limits));
        stepWallClock(10 * 24 * kHour);
        ASSERT_EQ(0, cleaner.Rotate(kBoot + 120, limits));
        EXPECT_EQ((std::set<std::string>{"/a", "/dir"}), items());
        // 100 hours in the bin, stored.
        ASSERT_EQ(0, cleaner.Rotate(kBoot + 100 * kHour, limits));
        EXPECT_EQ(2u, items().size());
    }
    // A restart: the boot clock starts over, the time already spent is kept, the time the
    // daemon was down is not counted.
    RecycleCleaner cleaner;
    ASSERT_EQ(0, cleaner.UpdateContext());
    ASSERT_EQ(0, cleaner.Rotate(50, limits));
    ASSERT_EQ(0, cleaner.Rotate(50 + 67 * kHour, limits));
    EXPECT_EQ(2u, items().size()); // 167 hours
    recycle("/late", 0);
    ASSERT_EQ(0, cleaner.Rotate(50 + 68 * kHour, limits));
    EXPECT_EQ((std::set<std::string>{"/late"}), items()); // 168 hours: gone
}

TEST_F(RecycleCleanerTest, SizeBoundTakesOldestFirstButNothingYoungerThanADay)
{
    recycle("/older", 48 * kHour, 10);
    recycle("/old", 30 * kHour, 10);
    recycle("/young", 23 * kHour, 100);
    recycle("/new", 0, 100);
    limits.max_bytes = 215; // 220 held: the oldest item is enough
    RecycleCleaner cleaner;
    ASSERT_EQ(0, cleaner.UpdateContext());
    ASSERT_EQ(0, cleaner.Rotate(kBoot, limits));
    EXPECT_EQ((std::set<std::string>{"/old", "/young", "/new"}), items());
    // Far over the bound: every item older than a day goes, the younger ones stay.
    limits.max_bytes = 1;
    ASSERT_EQ(0, cleaner.Rotate(kBoot, limits));
    EXPECT_EQ((std::set<std::string>{"/young", "/new"}), items());
}

TEST_F(RecycleCleanerTest, NamesLeadingOutOfTheBinAreNeverDeleted)
{
    std::ofstream(session.full("/keep")) << "user data";
    ASSERT_EQ(0, session.db().addFileToRecycleBin("/../../keep", 1, "h", ""));
    ASSERT_EQ(0, session.db().setBinItemAge("/../../keep", 200 * kHour));
    RecycleCleaner cleaner;
    ASSERT_EQ(0, cleaner.UpdateContext());
    EXPECT_EQ(0, cleaner.Rotate(kBoot, limits));
    EXPECT_TRUE(fileExists(session.full("/keep")));
    std::vector<FileEventDB::BinItem> all;
    ASSERT_EQ(0, session.db().getBinItems(all));
    EXPECT_TRUE(all.empty());
}

TEST(RecycleCleanerNoSession, UpdateContextFailsWithoutSessions)
{
    RecycleCleaner cleaner;
    EXPECT_EQ(-1, cleaner.UpdateContext());
    EXPECT_EQ(0u, cleaner.CurrentSession());
}

} // namespace
