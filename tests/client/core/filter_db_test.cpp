// SPDX-License-Identifier: MPL-2.0
#include "filter_db_fixture.h"

#include <thread>

namespace
{

// Gives the database tests their own suite name on the shared fixture, which opens a new database
// file in a scratch directory before each test and destroys it after.
class FilterDBTest : public FilterDBFixture
{
};

TEST_F(FilterDBTest, FreshDatabaseAndReopening)
{
    // A new database holds only the version row, and with no event_overflow row the check reports
    // E_OVERFLOW; only after "0" is stored does it report E_NOT_OVERFLOW.
    EXPECT_EQ(Rows({"version|2"}), rows("SELECT key, value FROM config_table"));
    int overflow = -1;
    ASSERT_EQ(0, db().checkEventOverflow(overflow));
    EXPECT_EQ(E_OVERFLOW, overflow);
    ASSERT_EQ(0, db().setConfigItem("event_overflow", "0"));
    ASSERT_EQ(0, db().checkEventOverflow(overflow));
    EXPECT_EQ(E_NOT_OVERFLOW, overflow);

    EXPECT_EQ(0, db().initialize(db_path.c_str())); // already open: no-op
    ASSERT_EQ(0, db().setFilter(1, 5, FILTER_NAME_SELECTIVE_SYNC, "a"));
    // Destroying twice must be harmless, since TearDown destroys once more at the end of every
    // test, open or not.
    db().destroy();
    db().destroy();

    // Closed: every operation fails cleanly.
    FilterInfo finfo;
    ResumeCondition condition;
    uint64_t row_id = 0;
    EXPECT_EQ(-1, db().setFilter(1, 5, FILTER_NAME_SELECTIVE_SYNC, "b"));
    EXPECT_EQ(-1, db().getSizeFilter(1, finfo));
    // row_id is 0 here, the same call that finds the first stored condition when open; closed, it
    // returns -1 and does not report zero rows.
    EXPECT_EQ(-1, db().getResumeCondition(row_id, condition));
    EXPECT_EQ(-1, db().checkEventOverflow(overflow));

    // Rows survive a close.
    ASSERT_EQ(0, db().initialize(db_path.c_str()));
    // Columns join as session|sync id|type|text, so -14 is the stored type of
    // FILTER_NAME_SELECTIVE_SYNC, which later checks select on.
    EXPECT_EQ(Rows({"1|5|-14|a"}), rows("SELECT * FROM filter_table"));
    // Ordered by key because the row order of a plain select is not fixed; the event_overflow row
    // written before the close is still there after the reopen.
    EXPECT_EQ(Rows({"event_overflow|0", "version|2"}),
              rows("SELECT key, value FROM config_table ORDER BY key"));
}

TEST_F(FilterDBTest, OpenFailureIsReported)
{
    // initialize on an open database returns 0 without opening anything, so the fixture's database
    // is closed before a failing open is tried.
    db().destroy();
    EXPECT_EQ(-1, db().initialize(dir.file("no/such/dir/db.sqlite").c_str()));
    // 4096 bytes of 'x' are not a SQLite file, so the open fails even though the file exists.
    std::string not_a_db = dir.write("garbage.sqlite", std::string(4096, 'x'));
    EXPECT_EQ(-1, db().initialize(not_a_db.c_str()));
    // After failed opens the instance stays closed and calls fail; the TearDown destroy then runs
    // on a closed database.
    EXPECT_EQ(-1, db().rmFilter(1, FILTER_NAME_SELECTIVE_SYNC, "a"));
}

TEST_F(FilterDBTest, FilterRowsKeepTheFirstInsertAndMatchQuotesExactly)
{
    ASSERT_EQ(0, db().setFilter(1, 5, FILTER_NAME_SELECTIVE_SYNC, "it's"));
    // Same session, type and text with sync id 9: the first row with sync id 5 stays, as the
    // checks on "it's" and black_name show.
    ASSERT_EQ(0, db().setFilter(1, 9, FILTER_NAME_SELECTIVE_SYNC, "it's"));
    ASSERT_EQ(0, db().setFilter(1, 7, FILTER_PATH_PREFIX_SELECTIVE_SYNC, "/Photos"));
    ASSERT_EQ(0, db().setFilter(1, 7, FILTER_EXT_SELECTIVE_SYNC, "mkv"));
    // A type outside the selective-sync ones is accepted, but the conversion below puts it in none
    // of the black lists checked.
    ASSERT_EQ(0, db().setFilter(1, 7, FILTER_NAME, "odd type"));
    // Session 2's row must survive the session-1 conversions and removals below.
    ASSERT_EQ(0, db().setFilter(2, 7, FILTER_NAME_SELECTIVE_SYNC, "other session"));
    ASSERT_EQ(0, db().setSizeFilter(1, 3, 1000));
    ASSERT_EQ(0, db().setWhiteListFilter(1, 4, FILTER_EXT_SELECTIVE_SYNC, "jpg"));
    // A repeated white extension keeps sync id 4 from its first insert.
    ASSERT_EQ(0, db().setWhiteListFilter(1, 8, FILTER_EXT_SELECTIVE_SYNC, "jpg"));
    // Stored, yet left out of white_ext, and not taken by the removal of the extension "jpg".
    ASSERT_EQ(0, db().setWhiteListFilter(1, 4, FILTER_NAME, "ignored"));
    // The single quote is doubled only in this raw SQL; the stored text is exactly "it's".
    EXPECT_EQ(Rows({"1|5|-14|it's"}),
              rows("SELECT * FROM filter_table WHERE filter_desc = 'it''s'"));

    SelectiveSyncInfo info;
    ASSERT_EQ(0, db().ConvertFilterDBToSelectiveSyncInfo(1, info));
    // Both conversions fill the same info: black lists and the size limit from the filter tables,
    // white extensions from the white-list table.
    ASSERT_EQ(0, db().ConvertWhiteFilterDBToSelectiveSyncInfo(1, info));
    ASSERT_EQ(1u, info.black_name.size());
    EXPECT_EQ(5u, info.black_name.begin()->sync_id);
    ASSERT_EQ(1u, info.black_prefix.size());
    EXPECT_STREQ("/Photos", info.black_prefix.begin()->filter_desc.c_str_utf8());
    ASSERT_EQ(1u, info.black_ext.size());
    // The size limit comes back as decimal text together with the sync id it was set with.
    EXPECT_STREQ("1000", info.black_size.filter_desc.c_str_utf8());
    EXPECT_EQ(3u, info.black_size.sync_id);
    ASSERT_EQ(1u, info.white_ext.size());
    EXPECT_EQ(4u, info.white_ext.begin()->sync_id);

    ASSERT_EQ(0, db().rmFilter(1, FILTER_NAME_SELECTIVE_SYNC, "it's"));
    ASSERT_EQ(0, db().rmWhiteListFilter(1, FILTER_EXT_SELECTIVE_SYNC, "jpg"));
    // Removing a row that does not exist still returns 0.
    ASSERT_EQ(0, db().rmFilter(1, FILTER_NAME_SELECTIVE_SYNC, "absent"));
    EXPECT_EQ(Rows({"2|other session"}),
              rows("SELECT sess_id, filter_desc FROM filter_table WHERE filter_type = -14"));
    EXPECT_EQ(Rows({"ignored"}), rows("SELECT filter_desc FROM white_list_table"));
}

TEST_F(FilterDBTest, SizeFilterIsSetUpdatedAndRemoved)
{
    FilterInfo finfo;
    // No size filter is not an error: 0 with an empty description.
    ASSERT_EQ(0, db().getSizeFilter(1, finfo));
    EXPECT_TRUE(finfo.filter_desc.empty());
    ASSERT_EQ(0, db().setSizeFilter(1, 5, 1000));
    // The old limit 1000 is matched and rewritten to 5000, keeping the sync id 5 from
    // setSizeFilter.
    ASSERT_EQ(0, db().updateSizeFilter(1, 1000, 5000));
    ASSERT_EQ(0, db().getSizeFilter(1, finfo));
    EXPECT_STREQ("5000", finfo.filter_desc.c_str_utf8());
    EXPECT_EQ(5u, finfo.sync_id);
    ASSERT_EQ(0, db().rmSizeFilter(1, 5000));
    EXPECT_EQ(Rows(), rows("SELECT * FROM filter_range_table"));
}

TEST_F(FilterDBTest, ResumeConditionsInRowOrder)
{
    ResumeCondition a{1, 10, FILTER_NAME_SELECTIVE_SYNC, "big.iso"};
    ResumeCondition b{2, 0, FILTER_EXT_SELECTIVE_SYNC, "*"};
    ResumeCondition c{1, 20, FILTER_FILE_SIZE_SELECTIVE_SYNC, "from=1,to=2"};
    uint64_t ra = 0, rb = 0, rc = 0, first = 0;
    ResumeCondition got;
    // On an empty table the call returns 0 and finds nothing; once a row exists it returns 1.
    ASSERT_EQ(0, db().getResumeCondition(first, got));
    ASSERT_EQ(0, db().setResumeCondition(a, ra));
    ASSERT_EQ(0, db().setResumeCondition(b, rb));
    ASSERT_EQ(0, db().setResumeCondition(c, rc));
    // Row ids grow with each insert, which the session listing and the lowest-row lookup both
    // follow.
    EXPECT_LT(ra, rb);
    EXPECT_LT(rb, rc);

    ASSERT_EQ(0, db().updateResumeSyncId(rc, 33));
    ResumeConditionList list;
    // Only session 1's rows, a then c, each paired with its row id; c carries the sync id set by
    // updateResumeSyncId.
    ASSERT_EQ(0, db().getResumeConditionsBySession(1, list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(ra, list.front().first);
    EXPECT_STREQ("big.iso", list.front().second.filter_desc.c_str_utf8());
    EXPECT_EQ(1u, list.front().second.sess_id);
    EXPECT_EQ(rc, list.back().first);
    EXPECT_EQ(33u, list.back().second.sync_id);
    EXPECT_EQ(FILTER_FILE_SIZE_SELECTIVE_SYNC, list.back().second.filter_type);

    ASSERT_EQ(0, db().rmResumeCondition(ra));
    // With a removed, the lowest remaining row is b, and its id is written into first.
    ASSERT_EQ(1, db().getResumeCondition(first, got));
    EXPECT_EQ(rb, first);
    EXPECT_EQ(2u, got.sess_id);
    EXPECT_STREQ("*", got.filter_desc.c_str_utf8());
    got.clear();
    EXPECT_EQ(0u, got.sess_id);
    EXPECT_TRUE(got.filter_desc.empty());
}

// A session-1 event marked as existing, with the other fields left at their defaults.
FilterLocalEvent localEvent(const char *path, int32_t filtered_type)
{
    FilterLocalEvent e;
    e.sess_id = 1;
    e.path = path;
    e.filtered_type = filtered_type;
    e.is_exist = 1;
    return e;
}

TEST_F(FilterDBTest, LocalFilteredEventRoundTrip)
{
    FilterLocalEvent e = localEvent("/docs/it's.txt", FILTER_EXT_SELECTIVE_SYNC);
    e.file_checksum = "abc";
    e.base_name = "it's.txt";
    e.linux_hash = "lh";
    e.sync_id = 42;
    // Both values exceed 2^31 and the size exceeds 2^32, so any narrowing on the way through the
    // database would show.
    e.file_size = 5000000000ULL;
    e.file_mod_time = 4000000000U;
    e.inode = 77;
    e.file_type = 0;
    ASSERT_EQ(0, db().setLocalFilteredEvent(e));
    e.zent_hash = "zh";
    // Same session and path: the row is replaced, so one row remains and it carries the new
    // zent_hash.
    ASSERT_EQ(0, db().setLocalFilteredEvent(e)); // replaces

    FilterLocalEvent got;
    ASSERT_EQ(1, db().getLocalFilteredEventByPath(1, "/docs/it's.txt", got));
    EXPECT_STREQ("/docs/it's.txt", got.path.c_str_utf8());
    EXPECT_EQ(1u, got.sess_id);
    EXPECT_STREQ("abc", got.file_checksum.c_str_utf8());
    EXPECT_STREQ("it's.txt", got.base_name.c_str_utf8());
    EXPECT_STREQ("lh", got.linux_hash.c_str_utf8());
    EXPECT_STREQ("zh", got.zent_hash.c_str_utf8());
    EXPECT_TRUE(got.win_hash.empty());
    EXPECT_EQ(42u, got.sync_id);
    EXPECT_EQ(5000000000ULL, got.file_size);
    EXPECT_EQ(4000000000U, got.file_mod_time);
    EXPECT_EQ(77u, got.inode);
    EXPECT_EQ(FILTER_EXT_SELECTIVE_SYNC, got.filtered_type);
    EXPECT_EQ(1, got.is_exist);
    // The lookup is per session: the same path under session 2 finds nothing and returns 0.
    EXPECT_EQ(0, db().getLocalFilteredEventByPath(2, "/docs/it's.txt", got));
    EXPECT_EQ(Rows({"1"}), rows("SELECT count(*) FROM filtered_local_event_table"));
}

TEST_F(FilterDBTest, RemovingAPathTakesOnlyItselfAndWhatIsBelowIt)
{
    // Paths holding *, ?, [ and ] must be matched literally, "/abc" shares the text "/a" without
    // lying below it, and "/A/b" differs only in case.
    const char *paths[] = {"/a",    "/a/b", "/a/b/c", "/abc",    "/abc/d", "/a*",
                           "/a*/x", "/a?",  "/a[1]",  "/a[1]/z", "/A/b"};
    for (const char *p : paths)
        ASSERT_EQ(0, db().setLocalFilteredEvent(localEvent(p, 0)));
    // Session 2 holds "/a/b" too, which no session-1 removal may take.
    FilterLocalEvent other = localEvent("/a/b", 0);
    other.sess_id = 2;
    ASSERT_EQ(0, db().setLocalFilteredEvent(other));

    const struct {
        const char *removed;
        Rows left; // of session 1, in path order
    } steps[] = {
        {"/a*", {"/A/b", "/a", "/a/b", "/a/b/c", "/a?", "/a[1]", "/a[1]/z", "/abc", "/abc/d"}},
        {"/a[1]", {"/A/b", "/a", "/a/b", "/a/b/c", "/a?", "/abc", "/abc/d"}},
        {"/a", {"/A/b", "/a?", "/abc", "/abc/d"}},
        {"/abc/d", {"/A/b", "/a?", "/abc"}},
        {"/nothing", {"/A/b", "/a?", "/abc"}},
    };
    // Each step removes one path from what the previous steps left; the last step names a path
    // that is absent and changes nothing.
    for (const auto &step : steps) {
        ASSERT_EQ(0, db().rmLocalFilteredEventByPath(1, step.removed));
        std::set<FilterLocalEvent> left;
        ASSERT_EQ(0, db().dumpLocalFilteredEvent(1, left));
        Rows paths_left;
        for (const FilterLocalEvent &e : left) {
            EXPECT_EQ(1u, e.sess_id);
            paths_left.push_back(e.path.c_str_utf8());
        }
        EXPECT_EQ(step.left, paths_left) << "after removing " << step.removed;
    }
    EXPECT_EQ(Rows({"2|/a/b"}), rows("SELECT sess_id, path FROM filtered_local_event_table "
                                     "WHERE sess_id = 2"));
    // Cleaning a session removes only that session's rows, leaving session 2's "/a/b".
    ASSERT_EQ(0, db().cleanLocalFilteredEventBySession(1));
    EXPECT_EQ(Rows({"2"}), rows("SELECT sess_id FROM filtered_local_event_table"));

    // A record made before a restart is still forgotten after it.
    db().destroy();
    ASSERT_EQ(0, db().initialize(db_path.c_str()));
    ASSERT_EQ(0, db().rmLocalFilteredEventByPath(2, "/a"));
    EXPECT_EQ(Rows({"0"}), rows("SELECT count(*) FROM filtered_local_event_table"));
    // A session cleaned records again afterwards.
    ASSERT_EQ(0, db().setLocalFilteredEvent(localEvent("/again", 0)));
    ASSERT_EQ(0, db().rmLocalFilteredEventByPath(1, "/again"));
    EXPECT_EQ(Rows({"0"}), rows("SELECT count(*) FROM filtered_local_event_table"));
}

TEST_F(FilterDBTest, ConcurrentCallersAreSerialised)
{
    // Workers record filtered events while the resume puller works off its conditions.
    const int per_thread = 50;
    // The worker and the puller call the single database instance at once, each on its own table.
    std::thread worker([this] {
        for (int i = 0; i < per_thread; ++i) {
            std::string path = "/w/" + std::to_string(i);
            EXPECT_EQ(0, db().setLocalFilteredEvent(localEvent(path.c_str(), 0)));
        }
    });
    std::thread puller([this] {
        for (int i = 0; i < per_thread; ++i) {
            uint64_t row_id = 0;
            ResumeCondition condition{1, static_cast<uint64_t>(i), FILTER_NAME_SELECTIVE_SYNC, "n"};
            EXPECT_EQ(0, db().setResumeCondition(condition, row_id));
            // Each row's sync id becomes its own id + 1, so any update that failed or landed on
            // another row would leave a mismatch for the count below.
            EXPECT_EQ(0, db().updateResumeSyncId(row_id, row_id + 1));
        }
    });
    worker.join();
    puller.join();
    // All 50 distinct paths must be stored.
    EXPECT_EQ(Rows({std::to_string(per_thread)}),
              rows("SELECT count(*) FROM filtered_local_event_table"));
    EXPECT_EQ(Rows({"0"}),
              rows("SELECT count(*) FROM filter_resume_table WHERE sync_id != id + 1"));
}

} // namespace
