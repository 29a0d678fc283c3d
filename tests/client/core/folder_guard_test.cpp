// SPDX-License-Identifier: MPL-2.0
// The folder guard against the real server and real folders: a session folder that is
// unmounted, deleted, moved away or replaced removes nothing anywhere and is never filled
// by mistake, and syncs on once it is back; a burst of removals of most files waits for the
// user; a configuration directory belongs to one folder; adopt takes a folder as it is; a
// server whose journal went back holds the session until it is added again.
#include "error-code.h"
#include "support/daemon-client.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

void writeFiles(const std::string &folder, const std::string &prefix, int count)
{
    ::mkdir(folder.c_str(), 0700);
    for (int i = 0; i < count; ++i)
        std::ofstream(folder + "/" + prefix + std::to_string(i)) << "content " << i;
}

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

class FolderGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        acct = server.createAccount("alice", "docs");
        if (getenv("FOLDER_GUARD_DEBUG"))
            daemon.levels = "worker_debug = 6\nevent_manager_debug = 6\nsyncer_debug = 6\n";
        ASSERT_TRUE(daemon.start()) << daemon.output();
        daemon.connection(server.port(), acct.token);
    }

    size_t serverFileCount() { return ServerFiles(server, acct.view_id).size(); }

    void addAndSync(const std::string &folder, size_t files)
    {
        PObject reply = daemon.addSession(1, acct.view_id, folder, "config");
        ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        int deadline_ms = std::max<int>(120000, static_cast<int>(files) * 30);
        ASSERT_TRUE(WaitFor([&] { return serverFileCount() == files && daemon.state(1) == "idle"; },
                            deadline_ms))
            << serverFileCount() << " " << daemon.status().toString().c_str_utf8();
        // The server side settled too: a pull begun after this found nothing new (the
        // echoes of the uploads are in).
        uint64_t begun = daemon.session(1)["pulls_begun"].asUInt64();
        ASSERT_TRUE(WaitFor([&] { return daemon.session(1)["last_idle_pull"].asUInt64() > begun; }, 30000));
    }

    // Unavailable, with the reason naming the folder (missing, or without its token: which
    // one depends on the moment the watcher looked).
    void expectUnavailable(const std::string &why)
    {
        ASSERT_TRUE(WaitFor([&] { return daemon.state(1) == "unavailable"; }, 15000))
            << daemon.status().toString().c_str_utf8();
        PObject s = daemon.session(1);
        EXPECT_EQ(ERR_FOLDER_UNAVAILABLE, s["last_error"]["code"].asInt64());
        EXPECT_NE(std::string::npos, PObjectText(s["last_error"]["detail"]).find(why))
            << s.toString().c_str_utf8();
    }

    ServerProcess server;
    ServerAccount acct;
    DaemonClient daemon;
};

// A folder on a mount point that is unmounted under the session, and a daemon started
// while it is unmounted (the replay at start): nothing removed on the server, nothing
// downloaded into the empty mount point; mounted again, it syncs on with nothing lost.
TEST_F(FolderGuardTest, UnmountedFolderRemovesNothingAndSyncsOnOnceMounted)
{
    std::string disk = daemon.dir.file("disk"), folder = daemon.dir.file("mnt");
    ::mkdir(disk.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    if (::mount(disk.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here (" << strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    writeFiles(folder, "f", 5);
    addAndSync(folder, 5);

    ASSERT_EQ(0, ::umount2(folder.c_str(), MNT_DETACH)) << strerror(errno);
    expectUnavailable(folder);
    EXPECT_EQ(1u, daemon.notes(ERR_FOLDER_UNAVAILABLE, false).size());
    ASSERT_TRUE(ServerPut(server, acct.view_id, "/while-away.txt", "new on the server"));
    // The daemon starts again while the mount is missing.
    ASSERT_TRUE(daemon.stop());
    ASSERT_TRUE(daemon.start()) << daemon.output();
    daemon.connection(server.port(), acct.token);
    PObject reply = daemon.addSession(1, acct.view_id, folder, "config");
    EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    expectUnavailable(folder);
    EXPECT_FALSE(fileExists(folder + "/.ZentoraWorkingDirectory"));
    // Once the daemon has nothing pending, nothing moved either way.
    ASSERT_TRUE(WaitFor([&] { return daemon.session(1)["unfinished_files"].asUInt64() == 0; }, 30000));
    EXPECT_EQ(6u, serverFileCount());
    EXPECT_EQ(0u, CountLocalFiles(folder));

    ASSERT_EQ(0, ::mount(disk.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    std::ofstream(folder + "/made-while-away.txt") << "local";
    ASSERT_TRUE(WaitFor([&] { return readFile(folder + "/while-away.txt") == "new on the server"; }, 30000))
        << daemon.output();
    ASSERT_TRUE(WaitFor([&] { return ServerHas(server, acct.view_id, "/made-while-away.txt"); }, 30000));
    EXPECT_EQ(7u, serverFileCount());
    EXPECT_EQ(7u, CountLocalFiles(folder));
}

// A disk mounted inside the folder and unmounted under the session: the rest syncs, the
// status lists the sub-folder as away, and neither the restart's scan nor the removal of
// the empty mount point removes its files on the server or downloads them into it; mounted
// again, it syncs on.
TEST_F(FolderGuardTest, DiskUnmountedInsideTheFolderRemovesNothing)
{
    std::string disk = daemon.dir.file("disk"), folder = daemon.dir.file("folder");
    std::string point = folder + "/usb";
    writeFiles(disk, "d", 2);
    writeFiles(folder, "f", 2);
    ::mkdir(point.c_str(), 0700);
    if (::mount(disk.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here (" << strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{point};
    addAndSync(folder, 4);
    auto away = [&] {
        PObject s = daemon.session(1);
        return s.hasMember("away") && s["away"].asArray().size() == 1
                   ? PObjectText(s["away"].asArray()[0]["path"])
                   : std::string();
    };

    ASSERT_EQ(0, ::umount2(point.c_str(), MNT_DETACH)) << strerror(errno);
    ASSERT_TRUE(WaitFor([&] { return away() == "/usb"; }, 15000))
        << daemon.status().toString().c_str_utf8();
    EXPECT_EQ(ERR_SUBFOLDER_AWAY, daemon.session(1)["away"].asArray()[0]["code"].asInt64());
    // Told once (the notification may follow the status by a moment).
    EXPECT_TRUE(
        WaitFor([&] { return daemon.notes(ERR_SUBFOLDER_AWAY, false).size() == 1; }, 10000));
    std::ofstream(folder + "/beside.txt") << "the rest syncs";
    ASSERT_TRUE(WaitFor([&] { return ServerHas(server, acct.view_id, "/beside.txt"); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return daemon.state(1) == "idle"; }, 30000));
    EXPECT_EQ(1u, daemon.notes(ERR_SUBFOLDER_AWAY, false).size());

    ASSERT_TRUE(daemon.stop());
    ASSERT_TRUE(daemon.start()) << daemon.output();
    daemon.connection(server.port(), acct.token);
    PObject reply = daemon.addSession(1, acct.view_id, folder, "config");
    EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    ASSERT_TRUE(WaitFor([&] { return away() == "/usb" && daemon.state(1) == "idle"; }, 30000))
        << daemon.status().toString().c_str_utf8();
    ASSERT_EQ(0, ::rmdir(point.c_str())) << "something was put into the empty mount point";
    // A change seen after the removal: once it is on the server and nothing is pending, the
    // removal was settled too.
    std::ofstream(folder + "/marker.txt") << "after the rmdir";
    ASSERT_TRUE(WaitFor([&] { return ServerHas(server, acct.view_id, "/marker.txt"); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return daemon.session(1)["unfinished_files"].asUInt64() == 0; }, 30000));
    EXPECT_TRUE(ServerHas(server, acct.view_id, "/usb/d0"));
    EXPECT_TRUE(ServerHas(server, acct.view_id, "/usb/d1"));

    ::mkdir(point.c_str(), 0700);
    ASSERT_EQ(0, ::mount(disk.c_str(), point.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    ASSERT_TRUE(WaitFor([&] { return away().empty(); }, 15000));
    std::ofstream(point + "/after.txt") << "back";
    ASSERT_TRUE(WaitFor([&] { return ServerHas(server, acct.view_id, "/usb/after.txt"); }, 30000))
        << daemon.output();
    EXPECT_EQ(7u, serverFileCount());
}

// Moved away and replaced by an empty folder: unavailable; put back: syncs on. Then
// `rm -rf` of the whole folder succeeds and removes nothing on the server.
TEST_F(FolderGuardTest, FolderReplacedOrDeletedRemovesNothing)
{
    // The suite uses 2000 files; AEROLITH_GUARD_FILES=20000 runs the size users' trees have.
    const char *wanted = getenv("AEROLITH_GUARD_FILES");
    const int files = wanted != nullptr ? std::max(1, atoi(wanted)) : 2000;
    std::string folder = daemon.dir.file("folder");
    writeFiles(folder, "file-", files);
    addAndSync(folder, files);

    ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".away").c_str()));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    expectUnavailable(folder);
    // Whether the watcher saw the folder missing or already empty, the status ends up
    // with the present reason.
    EXPECT_TRUE(WaitFor([&] {
        return PObjectText(daemon.session(1)["last_error"]["detail"]).find("does not hold") !=
               std::string::npos;
    }, 15000)) << daemon.status().toString().c_str_utf8();
    ASSERT_EQ(0, ::rmdir(folder.c_str()));
    ASSERT_EQ(0, ::rename((folder + ".away").c_str(), folder.c_str()));
    ASSERT_TRUE(WaitFor([&] { return daemon.state(1) != "unavailable"; }, 15000));
    std::ofstream(folder + "/after-the-move.txt") << "new";
    ASSERT_TRUE(WaitFor([&] { return ServerHas(server, acct.view_id, "/after-the-move.txt"); }, 30000))
        << daemon.output();

    EXPECT_EQ(0, sh("rm -rf '" + folder + "'")) << "rm failed";
    EXPECT_FALSE(fileExists(folder));
    expectUnavailable(folder); // its token, then the folder itself, went
    // Once every removal the detector saw is settled, none of them went. What is left waits
    // parked for the folder to come back (a server change that reached the daemon late,
    // such as the echo of the last upload).
    ASSERT_TRUE(WaitFor([&] {
        PObject s = daemon.session(1);
        return s["unfinished_files"].asUInt64() == s["parked"].asUInt64();
    }, std::max(60000, files * 10)))
        << daemon.status().toString().c_str_utf8();
    EXPECT_EQ(static_cast<size_t>(files + 1), serverFileCount());
}

// More than half of 500 files removed: held and told until the user decides, whether the
// files go one by one or with their folder. Discarded, they come back from the server;
// removed again and confirmed, they go. A decision made leaves nothing to decide.
TEST_F(FolderGuardTest, RemovalOfMostFilesWaitsForTheUser)
{
    std::string folder = daemon.dir.file("folder");
    ::mkdir(folder.c_str(), 0700);
    writeFiles(folder + "/keep", "k", 200);
    writeFiles(folder + "/gone", "g", 300);
    addAndSync(folder, 500);

    // One removal per file: the burst is measured whole from its first removal, so none of
    // them reaches the server before the user decides.
    ASSERT_EQ(0, sh("rm -f '" + folder + "/gone/'*"));
    ASSERT_TRUE(WaitFor([&] { return daemon.notes(ERR_REMOVALS_HELD, false).size() == 1; }, 30000))
        << daemon.output();
    EXPECT_NE(std::string::npos,
              PObjectText(daemon.notes(ERR_REMOVALS_HELD, false)[0]["text"]).find("300 of the session's 500"));
    EXPECT_EQ(500u, serverFileCount());
    // The status says so until the user decides, naming both ways out.
    PObject held = daemon.session(1);
    EXPECT_EQ("error", PObjectText(held["state"])) << held.toString().c_str_utf8();
    EXPECT_EQ(ERR_REMOVALS_HELD, held["last_error"]["code"].asInt64());
    const std::string ways = PObjectText(held["last_error"]["detail"]);
    EXPECT_NE(std::string::npos, ways.find("confirm-removals --session-id 1")) << ways;
    EXPECT_NE(std::string::npos, ways.find("discard-removals --session-id 1")) << ways;
    // Discarded at once: removals of the burst that had not come up yet are undone as well.
    PObject discard = action("discard_removals");
    discard["session_id"] = static_cast<uint64_t>(1);
    PObject reply = daemon.send(discard);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    // Once decided, nothing is held: either decision again is refused, saying so.
    auto expectNothingHeld = [&] {
        for (const char *name : {"confirm_removals", "discard_removals"}) {
            PObject again = action(name);
            again["session_id"] = static_cast<uint64_t>(1);
            EXPECT_EQ("No removals are held for this session.",
                      PObjectText(daemon.send(again)["error"]))
                << name;
        }
    };
    expectNothingHeld();
    ASSERT_TRUE(WaitFor([&] { return CountLocalFiles(folder) == 500; }, 60000)) << daemon.output();
    EXPECT_EQ("content 7", readFile(folder + "/gone/g7"));
    EXPECT_EQ(500u, serverFileCount());

    ASSERT_TRUE(WaitFor([&] { return daemon.state(1) == "idle"; }, 30000))
        << daemon.status().toString().c_str_utf8();
    ASSERT_EQ(0, sh("rm -rf '" + folder + "/gone'"));
    ASSERT_TRUE(WaitFor([&] { return daemon.notes(ERR_REMOVALS_HELD, false).size() == 2; }, 30000));
    EXPECT_EQ(500u, serverFileCount());
    PObject confirm = action("confirm_removals");
    confirm["session_id"] = static_cast<uint64_t>(1);
    reply = daemon.send(confirm);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    expectNothingHeld();
    ASSERT_TRUE(WaitFor([&] { return serverFileCount() == 200; }, 60000)) << daemon.output();
}

// A configuration directory belongs to the folder it was made for; adopt takes a folder
// without its token as it is and merges it with the view, removing nothing.
TEST_F(FolderGuardTest, ConfigurationDirectoryBelongsToItsFolderAndAdoptMerges)
{
    std::string folder = daemon.dir.file("folder");
    writeFiles(folder, "a", 3);
    addAndSync(folder, 3);
    PObject remove = action("remove_session");
    remove["session_id"] = static_cast<uint64_t>(1);
    daemon.send(remove);

    PObject reply = daemon.addSession(1, acct.view_id, daemon.dir.file("other"), "config");
    EXPECT_NE(std::string::npos, PObjectText(reply["error"]).find("belongs to the folder '" + folder + "'"))
        << reply.toString().c_str_utf8();

    // The folder is restored from a backup without the daemon's working directory.
    ASSERT_EQ(0, sh("rm -rf '" + folder + "' && mkdir '" + folder + "'"));
    writeFiles(folder, "b", 2);
    reply = daemon.addSession(1, acct.view_id, folder, "config");
    ASSERT_FALSE(reply.hasMember("error"));
    expectUnavailable(folder);
    reply = daemon.addSession(1, acct.view_id, folder, "config", true);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    ASSERT_TRUE(WaitFor([&] { return serverFileCount() == 5 && CountLocalFiles(folder) == 5; }, 60000))
        << daemon.output();
}

// A server whose journal went back behind the session's position: told once, the session
// is held and nothing is removed on either side; added again with a fresh configuration
// directory and adopt, the folder and the view are merged.
TEST_F(FolderGuardTest, ServerJournalThatWentBackHoldsTheSession)
{
    std::string folder = daemon.dir.file("folder");
    writeFiles(folder, "j", 4);
    addAndSync(folder, 4);

    // A new server on the same port: its journal starts again from nothing.
    ServerProcess fresh;
    ASSERT_TRUE(server.stop());
    ServerProcess::Options same_port;
    same_port.port = server.port();
    ASSERT_TRUE(WaitFor([&] { return fresh.start(same_port); }, 10000));
    ServerAccount again = fresh.createAccount("alice", "docs");
    ASSERT_EQ(acct.view_id, again.view_id);
    ASSERT_TRUE(ServerPut(fresh, again.view_id, "/only-on-new.txt", "new"));
    daemon.connection(fresh.port(), again.token, "reload_connection");

    ASSERT_TRUE(WaitFor([&] { return daemon.notes(ERR_POSITION_BACKWARDS, false).size() == 1; }, 40000))
        << daemon.output();
    EXPECT_EQ("error", daemon.state(1));
    EXPECT_EQ(4u, CountLocalFiles(folder));
    EXPECT_EQ(1u, ServerFiles(fresh, again.view_id).size());

    PObject remove = action("remove_session");
    remove["session_id"] = static_cast<uint64_t>(1);
    daemon.send(remove);
    PObject reply = daemon.addSession(1, again.view_id, folder, "config-fresh", true);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    ASSERT_TRUE(WaitFor([&] { return ServerFiles(fresh, again.view_id).size() == 5 &&
                                     CountLocalFiles(folder) == 5; },
                        60000))
        << daemon.output();
    EXPECT_EQ(1u, daemon.notes(ERR_POSITION_BACKWARDS, false).size());
}

} // namespace
