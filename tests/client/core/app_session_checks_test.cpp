// SPDX-License-Identifier: MPL-2.0
// add_session refuses sessions that would harm each other: one folder (or one inside the
// other) for two sessions, a connection that is not linked, a configuration directory
// inside the synced folder or held by another daemon. The session's own files are for its
// owner only.
#include "support/control-fake-ui.h"
#include "support/server-process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

class SessionChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", dir.file("data-home").c_str(), 1);
        ASSERT_TRUE(startLinked(daemon));
    }

    bool startLinked(DaemonProcess &d)
    {
        d.writeSystemFilter();
        if (!d.start()) {
            return false;
        }
        PObject link = action("link_connection");
        link["connection_id"] = 1;
        link["server_ip"] = "127.0.0.1";
        link["server_port"] = static_cast<uint64_t>(unusedPort());
        link["session"] = "token";
        return request(d, action("link"))["error"].isNull() && request(d, link)["error"].isNull();
    }

    PObject request(DaemonProcess &d, const PObject &msg)
    {
        PObject reply;
        EXPECT_EQ(0, controlRequest(d.controlPort(), msg, reply));
        return reply;
    }

    // Makes the directories of `path` below the test's directory.
    std::string mkdirs(const std::string &path)
    {
        for (size_t at = path.find('/', dir.path().size() + 1);; at = path.find('/', at + 1)) {
            ::mkdir(path.substr(0, at).c_str(), 0755);
            if (at == std::string::npos) {
                return path;
            }
        }
    }

    // The error text of adding the session (empty when it was added).
    std::string add(DaemonProcess &d, uint64_t id, const std::string &folder,
                    const std::string &config, uint64_t conn = 1)
    {
        writeSessionFilterFiles(config);
        PObject msg = action("add_session");
        msg["connection_id"] = conn;
        msg["session_id"] = id;
        msg["view_id"] = 1;
        msg["config_path"] = ustring(config);
        msg["sync_folder"] = ustring(folder);
        return request(d, msg)["error"].asString().c_str_utf8();
    }

    TempDir dir;
    FakeUI ui;
    DaemonProcess daemon{dir, ui, "worker_count = 1\n"};
};

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(SessionChecksTest, OverlappingFoldersSharedConfigurationsAndUnknownConnections)
{
    std::string a = mkdirs(dir.file("f/a"));
    ASSERT_EQ("", add(daemon, 1, a, dir.file("c1")));
    mkdirs(a + "/sub");
    mkdirs(dir.file("f/a2"));
    ASSERT_EQ(0, ::symlink(a.c_str(), dir.file("link-to-a").c_str()));
    const struct {
        uint64_t id;
        std::string folder;
        std::string config;
        uint64_t conn;
        std::string error;
    } cases[] = {
        {2, a, dir.file("c2"), 1, "The folder " + a + " is already the folder of session 1."},
        {2, dir.file("link-to-a"), dir.file("c2"), 1,
         "The folder " + a + " is already the folder of session 1."},
        {2, a + "/sub", dir.file("c2"), 1,
         "The folder " + a + "/sub lies inside the folder of session 1 (" + a + ")."},
        {2, dir.file("f"), dir.file("c2"), 1,
         "The folder " + dir.file("f") + " contains the folder of session 1 (" + a + ")."},
        {2, dir.file("f/a2"), dir.file("f/a2/config"), 1,
         "The configuration directory " + dir.file("f/a2/config") + " lies inside the folder " +
             dir.file("f/a2") + ", which would sync it."},
        {2, dir.file("f/a2"), dir.file("c2"), 9, "Connection 9 is not linked."},
        {0, dir.file("f/a2"), dir.file("c2"), 1,
         "Session id 0 is not allowed: it stands for every session."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error, add(daemon, c.id, c.folder, c.config, c.conn)) << c.folder;
    }
    // A neighbour whose name only begins like the folder is fine, and so is adding a
    // session again with its own folder (as a restarted user interface does).
    EXPECT_EQ("", add(daemon, 2, dir.file("f/a2"), dir.file("c2")));
    EXPECT_EQ("", add(daemon, 1, a, dir.file("c1")));

    // The session's own files are for its owner only.
    EXPECT_EQ(0700u, ModeOf(dir.file("c1/db")));
    EXPECT_EQ(0700u, ModeOf(dir.file("c1/db/sign")));
    EXPECT_EQ(0600u, ModeOf(dir.file("c1/db/event-db.sqlite")));
    EXPECT_EQ(0700u, ModeOf(a + "/.ZentoraWorkingDirectory"));
    EXPECT_EQ(0700u, ModeOf(a + "/.ZentoraWorkingDirectory/#ZentRecycle"));
}

// A second daemon cannot take a session whose configuration directory the first holds,
// and can once the first has removed the session.
TEST_F(SessionChecksTest, AConfigurationDirectoryBelongsToOneDaemon)
{
    std::string a = mkdirs(dir.file("a"));
    ASSERT_EQ("", add(daemon, 1, a, dir.file("c1")));
    TempDir other_dir;
    FakeUI other_ui;
    DaemonProcess other(other_dir, other_ui, "worker_count = 1\n");
    ASSERT_TRUE(startLinked(other));
    EXPECT_EQ("The configuration directory " + dir.file("c1") + " is in use by process " +
                  std::to_string(daemon.pid()) + " (aerolith-daemon).",
              add(other, 1, a, dir.file("c1")));

    PObject remove = action("remove_session");
    remove["session_id"] = 1;
    ASSERT_TRUE(request(daemon, remove)["error"].isNull());
    EXPECT_TRUE(WaitFor([&] { return add(other, 1, a, dir.file("c1")).empty(); }));
    ::kill(other.pid(), SIGTERM);
    EXPECT_EQ(0, other.waitExit());
}

} // namespace
