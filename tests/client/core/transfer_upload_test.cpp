// SPDX-License-Identifier: MPL-2.0
// Uploads end to end against the stand-in server: whole, a small edit as a delta, a large
// file resumed after the server dropped the connection, a file another process locks, an
// edit that kept size and time, and names that could not come back from the server.
#include "transfer_fixture.h"

#include "client/core/settings.h"
#include "client/core/ui-ipc.h"
#include "support/control-fake-ui.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>

namespace
{

using namespace transfer_test;

class UploadTest : public TransferTest
{
};

// Every request the server logged carried the preamble of InitRequest.
void ExpectPreambleOnEveryRequest(const std::string &log)
{
    EXPECT_EQ(std::string::npos, log.find("agent=-")) << log;
    EXPECT_NE(std::string::npos, log.find("agent=Windows"));
}

// Bytes of upload data the server logged for its last request on `path`.
unsigned long long LastUploadIn(const std::string &log, const std::string &path)
{
    const size_t at = log.rfind("path=" + path + " ");
    if (at == std::string::npos) {
        return 0;
    }
    const size_t in = log.find("in=", at);
    return in == std::string::npos ? 0 : std::stoull(log.substr(in + 3));
}

TEST_F(UploadTest, NewFileWholeThenSmallEditAsDelta)
{
    const std::string path = local + "/d/e/report.bin";
    std::string content = RandomBytes(2 * 1024 * 1024, 4);
    WriteFile(path, content);
    SetMtime(path, 1700001000);
    ASSERT_EQ(0, run(localEvent("/d/e/report.bin", Event::EV_CREATE)));
    EXPECT_EQ(content, serverFile("/d/e/report.bin"));
    DBFileInfo synced = row("/d/e/report.bin");
    EXPECT_NE(0u, synced.syncID);
    EXPECT_EQ(1700001000u, synced.fileModTime);
    EXPECT_EQ(serverEntry("/d/e/report.bin")["hash"].get<std::string>(),
              std::string(synced.fileCheckSum.c_str_utf8()));

    content.replace(1000000, 8, "changed!");
    WriteFile(path, content);
    SetMtime(path, 1700001100);
    ASSERT_EQ(0, run(localEvent("/d/e/report.bin", Event::EV_MODIFY)));
    EXPECT_EQ(content, serverFile("/d/e/report.bin"));
    const std::string log = server.log();
    EXPECT_NE(std::string::npos, log.find("transfer=delta"));
    const unsigned long long sent = LastUploadIn(log, "/d/e/report.bin");
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, content.size() / 50);

    // Only the time changed: nothing is sent and the time goes back to the synced one.
    const size_t requests = server.log().size();
    SetMtime(path, 1700001200);
    ASSERT_EQ(0, run(localEvent("/d/e/report.bin", Event::EV_MODIFY)));
    EXPECT_EQ(requests, server.log().size());
    ExpectPreambleOnEveryRequest(server.log());
}

// The stored signature is a cache: one damaged (cut short, or garbage, as a crash before it
// reached the disk may leave it) makes the next upload go whole instead of failing.
TEST_F(UploadTest, DamagedSignatureOfTheBasisSendsTheFileWhole)
{
    const std::string path = local + "/sig.bin";
    std::string content = RandomBytes(256 * 1024, 6);
    uint32_t mtime = 1700001000;
    for (const std::string &damage : {std::string("abc"), RandomBytes(5000, 7)}) {
        WriteFile(path, content);
        SetMtime(path, ++mtime);
        ASSERT_EQ(0, run(localEvent("/sig.bin", Event::EV_MODIFY)));
        const DBFileInfo synced = row("/sig.bin");
        ASSERT_FALSE(synced.signaturePath.empty());
        WriteFile(synced.signaturePath.c_str_utf8(), damage);
        content.replace(1000, 6, "edited");
        content[2000]++;
        WriteFile(path, content);
        SetMtime(path, ++mtime);
        ASSERT_EQ(0, run(localEvent("/sig.bin", Event::EV_MODIFY)));
        EXPECT_EQ(content, serverFile("/sig.bin"));
    }
}

// How the server took the last upload of `path` ("whole", "delta"...), from its log.
std::string LastUploadTransfer(const std::string &log, const std::string &path)
{
    const size_t at = log.rfind("path=" + path + " ");
    const size_t kind = at == std::string::npos ? at : log.find("transfer=", at);
    if (kind == std::string::npos) {
        return std::string();
    }
    return log.substr(kind + 9, log.find_first_of(" \n", kind) - kind - 9);
}

// Small versions keep no signature (the first one is still sent as a delta from the large
// version's), and one that replaces a large version drops the large version's signature:
// the next large version is sent whole (a delta made from the old signature would not fit
// the server's basis), and keeps a signature again.
TEST_F(UploadTest, SmallVersionsKeepNoSignatureAndDropTheOneTheyReplace)
{
    const std::string path = local + "/shrinks.bin";
    const std::string large = RandomBytes(256 * 1024, 8);
    struct Step {
        std::string content;
        bool keeps_signature;
        const char *transfer;
    };
    const Step steps[] = {
        {large, true, "whole"},
        {large.substr(0, 4096), false, "delta"},
        {large.substr(0, 4096) + "x", false, "whole"},
        {"y" + large.substr(1), true, "whole"},
        {"z" + large.substr(1), true, "delta"},
    };
    uint32_t mtime = 1700002000;
    for (const Step &step : steps) {
        WriteFile(path, step.content);
        SetMtime(path, ++mtime);
        ASSERT_EQ(0, run(localEvent("/shrinks.bin", Event::EV_MODIFY)));
        EXPECT_EQ(step.content, serverFile("/shrinks.bin"));
        const DBFileInfo synced = row("/shrinks.bin");
        EXPECT_EQ(step.keeps_signature, IsFileExist(synced.signaturePath, false))
            << step.content.size();
        const std::string log = server.log();
        EXPECT_EQ(step.transfer, LastUploadTransfer(log, "/shrinks.bin")) << step.content.size();
        // No upload was refused and sent again.
        const std::string accepted = "path=/shrinks.bin result=0x0 ";
        for (size_t at = log.find("path=/shrinks.bin "); at != std::string::npos;
             at = log.find("path=/shrinks.bin ", at + 1)) {
            EXPECT_EQ(0, log.compare(at, accepted.size(), accepted)) << log;
        }
    }
}

// A rewrite that keeps the size and restores the old time (as tar, rsync -t and some
// editors do): a listing trusts size and time, a write the watcher saw is compared by
// content and reaches the server.
TEST_F(UploadTest, WrittenFileKeepingSizeAndTimeIsComparedByContent)
{
    const std::string path = local + "/same.txt";
    WriteFile(path, "first version\n");
    SetMtime(path, 1700001000);
    ASSERT_EQ(0, run(localEvent("/same.txt", Event::EV_CREATE)));
    WriteFile(path, "other version\n");
    SetMtime(path, 1700001000);

    ASSERT_EQ(0, run(localEvent("/same.txt", Event::EV_MODIFY)));
    EXPECT_EQ("first version\n", serverFile("/same.txt"));
    Event written = localEvent("/same.txt", Event::EV_MODIFY);
    written.setWritten();
    ASSERT_EQ(0, run(written));
    EXPECT_EQ("other version\n", serverFile("/same.txt"));
    EXPECT_EQ(Md4Of(path), std::string(row("/same.txt").fileCheckSum.c_str_utf8()));
}

// A name this daemon would refuse coming back from the server is never uploaded; each is
// reported once (a folder's name once for everything inside it) and stays where it is.
TEST_F(UploadTest, NamesThatCannotComeBackAreRefusedAndReportedOnce)
{
    FakeUI ui;
    const std::string conf = tmp.write("ui.conf", "ui_port = " + std::to_string(ui.port()) + "\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(conf));
    const std::string backslash = "/back\\slash.txt";
    const std::string invalid = "/bad\xff.txt";
    const std::string folder = "/dir\xfe";
    WriteFile(local + backslash, "a\n");
    WriteFile(local + invalid, "b\n");
    WriteFile(local + folder + "/inner.txt", "c\n");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, run(localEvent(backslash, Event::EV_CREATE)));
        ASSERT_EQ(0, run(localEvent(invalid, Event::EV_CREATE)));
        ASSERT_EQ(0, run(localEvent(folder, Event::EV_CREATE, true)));
        ASSERT_EQ(0, run(localEvent(folder + "/inner.txt", Event::EV_CREATE)));
    }
    // A last notification of our own: everything the uploads sent arrived before it.
    ASSERT_EQ(0, UI_IPC::ReportSessionErrorToUI(1, 99, -1));
    ASSERT_TRUE(ui.waitFor(4, 10000));
    const std::vector<PObject> got = ui.messages();
    ASSERT_EQ(4u, got.size());
    const struct {
        std::string path;
        const char *shown;
    } expected[] = {{backslash, "back\\\\slash.txt"}, {invalid, "bad\\xFF.txt"}, {folder, "dir\\xFE"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].shown);
        EXPECT_EQ("error", std::string(got[i]["notify"].asString().c_str_utf8()));
        EXPECT_EQ(entry.sess_id, got[i]["session_id"].asUInt64());
        EXPECT_EQ(expected[i].path, std::string(got[i]["path"].asString().c_str_utf8(),
                                                got[i]["path"].asString().length()));
        EXPECT_NE(std::string::npos,
                  std::string(got[i]["text"].asString().c_str_utf8()).find(expected[i].shown));
        EXPECT_TRUE(fileExists(local + expected[i].path));
    }
    EXPECT_EQ(99u, got[3]["session_id"].asUInt64());
    EXPECT_EQ(std::string::npos, server.log().find("action=upload"));
    EXPECT_EQ(std::string::npos, server.log().find("action=resume_upload"));
}

TEST_F(UploadTest, InterruptedLargeUploadResumesAtServerOffset)
{
    const std::string content = RandomBytes(20 * 1024 * 1024, 5);
    WriteFile(local + "/big.bin", content);
    ASSERT_EQ(0, server.admin({"fault", "add", "drop_recv", std::to_string(8 * 1024 * 1024),
                               "--command", "27"}));
    const Event ev = localEvent("/big.bin", Event::EV_CREATE);
    const int first = run(ev);
    EXPECT_TRUE(first == ERR_IO || first == ERR_CH_CONNECTION_ABORT) << first;
    // The worker waits before a retry; the server has stored what arrived by then.
    ASSERT_TRUE(server.waitForLog("bytes of an interrupted upload"));
    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(content, serverFile("/big.bin"));
    const std::string log = server.log();
    EXPECT_NE(std::string::npos, log.find("action=resume_get_status"));
    const unsigned long long second = LastUploadIn(log, "/big.bin");
    EXPECT_GT(second, 0u);
    EXPECT_LT(second, content.size() - 4 * 1024 * 1024);
    EXPECT_NE(0u, row("/big.bin").syncID);
    // The token, the dry run, the status and both transfers all carry the preamble.
    ExpectPreambleOnEveryRequest(log);
}

TEST_F(UploadTest, LockedFileIsGivenBackThenUploaded)
{
    WriteFile(local + "/locked.txt", "held by another process\n");
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open((local + "/locked.txt").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &fl);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    const Event ev = localEvent("/locked.txt", Event::EV_CREATE);
    EXPECT_EQ(ERR_LOCKED_FILE, run(ev));
    EXPECT_EQ(0u, row("/locked.txt").syncID);
    (void)!write(release[1], &c, 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(0, run(ev));
    EXPECT_EQ("held by another process\n", serverFile("/locked.txt"));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }
}

// An upload the server refuses is never done. Content refused: the row stays, so that the
// next attempt is a change of that very version (a new file where one exists would be told
// to wait for the server's change, for ever), sent whole without the signature the refused
// delta came from. Told to wait for the server's change: the event stays pending too.
TEST_F(UploadTest, RefusedUploadKeepsItsRowAndGoesAgainWhole)
{
    const std::string path = local + "/doc.bin";
    std::string content = RandomBytes(256 * 1024, 8);
    uint32_t mtime = 1700002000;
    WriteFile(path, content);
    SetMtime(path, mtime);
    ASSERT_EQ(0, run(localEvent("/doc.bin", Event::EV_CREATE)));
    const DBFileInfo synced = row("/doc.bin");
    ASSERT_FALSE(synced.signaturePath.empty());
    // An edit whose next upload the server answers with `code`; the event's result.
    auto refusedEdit = [&](uint32_t code, size_t at) {
        content[at]++;
        WriteFile(path, content);
        SetMtime(path, ++mtime);
        EXPECT_EQ(0, server.admin({"fault", "add", "error", std::to_string(code), "--action",
                                   "upload", "--count", "1"}));
        return run(localEvent("/doc.bin", Event::EV_MODIFY));
    };

    EXPECT_EQ(ERR_UNEXPECTED_ANSWER, refusedEdit(0x7000, 5000));
    EXPECT_EQ(Worker::REFUSAL_CONTENT, worker.LastRefusal());
    EXPECT_EQ(synced.syncID, row("/doc.bin").syncID);
    EXPECT_FALSE(std::filesystem::exists(synced.signaturePath.c_str_utf8()));
    ASSERT_EQ(0, run(localEvent("/doc.bin", Event::EV_MODIFY)));
    EXPECT_EQ(content, serverFile("/doc.bin"));
    EXPECT_EQ("whole", LastUploadTransfer(server.log(), "/doc.bin"));

    EXPECT_EQ(ERR_UNEXPECTED_ANSWER, refusedEdit(0x9002, 9000));
    EXPECT_EQ(Worker::REFUSAL_AWAIT_SERVER, worker.LastRefusal());
    EXPECT_NE(content, serverFile("/doc.bin"));
}

} // namespace

namespace
{

using namespace transfer_test;

// The computer names the server's journal holds for `path`, oldest row first.
std::vector<std::string> JournalComputers(TransferSession &s, const std::string &path)
{
    std::vector<std::string> out;
    nlohmann::json j = s.server.adminJson({"journal", std::to_string(s.account.view_id)});
    for (const nlohmann::json &e : j["entries"])
        if (e["path"] == path)
            out.push_back(e["computer_name"].get<std::string>());
    return out;
}

// An upload and a removal of `path`, as the worker carries them out.
void UploadThenRemove(TransferSession &s, const std::string &path)
{
    WriteFile(s.local + path, "made here");
    ASSERT_EQ(0, s.run(s.localEvent(path, Event::EV_CREATE)));
    std::filesystem::remove(s.local + path);
    ASSERT_EQ(0, s.run(s.localEvent(path, Event::EV_REMOVE)));
}

TEST_F(UploadTest, AServerKeepingHistoryLearnsWhichComputerMadeEachChange)
{
    UploadThenRemove(*this, "/named.txt");
    EXPECT_EQ(JournalComputers(*this, "/named.txt"), (std::vector<std::string>{"PC1", "PC1"}));
}

class NoHistoryUploadTest : public ::testing::Test, public TransferSession
{
protected:
    void SetUp() override
    {
        ServerProcess::Options o;
        o.extra_args = {"--history-days", "0"};
        ASSERT_TRUE(start(o));
    }
};

TEST_F(NoHistoryUploadTest, AServerWithoutHistoryIsSentNoComputerName)
{
    UploadThenRemove(*this, "/plain.txt");
    EXPECT_EQ(JournalComputers(*this, "/plain.txt"), (std::vector<std::string>{"", ""}));
}

} // namespace
