// SPDX-License-Identifier: MPL-2.0
// The recycle bin's control actions: "list_bin" names each item by its original path,
// "restore_bin" puts it back there (the parents made again), or beside it under a conflict
// name when the path is taken, and refuses what it cannot place without losing anything.
#include "client/core/app.h"
#include "client/event-db.h"
#include "support/local-session.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace
{

const uint64_t kSess = 21;

class AppBinTest : public ::testing::Test
{
protected:
    AppBinTest() : session(kSess)
    {
        mkdir(session.full("/.ZentoraWorkingDirectory").c_str(), 0755);
        mkdir(bin().c_str(), 0755);
    }

    std::string bin() const { return session.full("/.ZentoraWorkingDirectory/#ZentRecycle"); }

    // A file item `name` in the bin that came from `origin`.
    void recycle(const std::string &name, const std::string &origin, const std::string &data)
    {
        std::ofstream(bin() + name) << data;
        ASSERT_EQ(0, session.db().addFileToRecycleBin(name.c_str(), data.size(), "h", ""));
        ASSERT_EQ(0, session.db().setBinItemOrigin(name.c_str(), origin.c_str(), false));
    }

    PObject send(const char *action, const char *item = nullptr)
    {
        PObject msg;
        msg["action"] = action;
        msg["session_id"] = kSess;
        if (item != nullptr) {
            msg["item"] = item;
        }
        PObject response;
        app.handle_control(msg, response);
        return response;
    }

    // The names in the folder `dir` of the session that start with `prefix`.
    int countStartingWith(const std::string &dir, const std::string &prefix)
    {
        int n = 0;
        DIR *d = opendir(session.full(dir).c_str());
        for (struct dirent *e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            n += std::string(e->d_name).compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        if (d != nullptr) {
            closedir(d);
        }
        return n;
    }

    LocalSession session;
    AerolithApp app;
};

TEST_F(AppBinTest, ListsAndPutsItemsBackAtTheirPathOrBesideIt)
{
    recycle("/aaaa1111", "/gone/deep/a.txt", "first");
    recycle("/bbbb2222", "/taken.txt", "from the bin");
    std::ofstream(session.full("/taken.txt")) << "made since";

    PObject listed = send("list_bin");
    ASSERT_TRUE(listed["items"].isArray()) << listed.toString().c_str_utf8();
    ASSERT_EQ(2u, listed["items"].asArray().size());
    const PObject &first = listed["items"].asArray()[0];
    EXPECT_EQ("aaaa1111", first["item"].asString());
    EXPECT_EQ("/gone/deep/a.txt", first["path"].asString());
    EXPECT_EQ(5u, first["size"].asUInt64());
    EXPECT_FALSE(first["dir"].asBool());

    // The parents of a path whose folder went too are made again.
    PObject back = send("restore_bin", "aaaa1111");
    EXPECT_FALSE(back.hasMember("error")) << back.toString().c_str_utf8();
    EXPECT_EQ("/gone/deep/a.txt", back["path"].asString());
    EXPECT_EQ("first", readFile(session.full("/gone/deep/a.txt")));

    // A path taken meanwhile keeps its file; the item goes beside it.
    back = send("restore_bin", "bbbb2222");
    EXPECT_FALSE(back.hasMember("error")) << back.toString().c_str_utf8();
    EXPECT_TRUE(back["conflict"].asBool());
    EXPECT_EQ("made since", readFile(session.full("/taken.txt")));
    EXPECT_EQ("from the bin", readFile(session.full(back["path"].asString().c_str_utf8())));
    EXPECT_EQ(1, countStartingWith("/", "taken_"));

    EXPECT_TRUE(send("list_bin")["items"].asArray().empty());
}

TEST_F(AppBinTest, RefusalsLeaveTheItemInTheBin)
{
    recycle("/download-cccc", "", "waiting download");
    const struct {
        const char *item;
        const char *error;
    } cases[] = {
        {"no-such", "No such item in the recycle bin."},
        {"download-cccc", "The item has no original path."},
        {"", "No such item in the recycle bin."},
    };
    for (const auto &c : cases) {
        PObject answer = send("restore_bin", c.item);
        EXPECT_EQ(c.error, answer["error"].asString()) << c.item;
    }
    EXPECT_TRUE(fileExists(bin() + "/download-cccc"));
    EXPECT_EQ(1u, send("list_bin")["items"].asArray().size());

    // A read-only session lists its bin but puts nothing back.
    recycle("/dddd4444", "/d.txt", "d");
    Registry::Entry read_only = session.entry();
    read_only.read_only = true;
    Registry::getInstance().Set(read_only);
    EXPECT_EQ("The session is read-only: restores are refused.",
              send("restore_bin", "dddd4444")["error"].asString());
    EXPECT_FALSE(fileExists(session.full("/d.txt")));
    EXPECT_EQ(2u, send("list_bin")["items"].asArray().size());

    PObject msg;
    msg["action"] = "list_bin";
    msg["session_id"] = 999;
    PObject response;
    app.handle_control(msg, response);
    EXPECT_EQ("Invalid session.", response["error"].asString());
}

} // namespace
