// SPDX-License-Identifier: MPL-2.0
// What a user learns when a sync cannot go on, against the real server and real folders:
// a wrong token, a server that is down, a certificate for another host name, a full disk
// and a folder that cannot be written each give one notification when the condition
// begins, the status says why nothing syncs, retries back off, and the sync goes on within
// 30 seconds of the cause going away. A server that only sends keep-alives does not hold a
// worker past its deadline, and a pause answers within its bound while a worker is stuck.
#include "error-code.h"
#include "support/daemon-client.h"
#include "support/immutable-dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace
{

using Clock = std::chrono::steady_clock;

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

long long fileSize(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}


class FailureStatus : public ::testing::Test
{
protected:
    void startDaemon(const std::string &extra = "")
    {
        daemon.reset(new DaemonClient(extra));
        ASSERT_TRUE(daemon->start()) << daemon->output();
    }

    PObject send(const PObject &msg) { return daemon->send(msg); }

    PObject connection(const std::string &token)
    {
        return DaemonClient::connectionMessage(server.port(), token);
    }

    // Adds session 1 on `folder` (created when missing) and resumes it.
    void addSession(const std::string &folder)
    {
        PObject reply = daemon->addSession(1, acct.view_id, folder, "config");
        ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    }

    PObject status() { return daemon->status(); }
    bool sessionIs(const char *state) { return daemon->state(1) == state; }
    std::vector<PObject> notes(int64_t code, bool of_connection)
    {
        return daemon->notes(code, of_connection);
    }
    void put(const std::string &path, const std::string &content)
    {
        ASSERT_TRUE(ServerPut(server, acct.view_id, path, content));
    }
    bool onServer(const std::string &path) { return ServerHas(server, acct.view_id, path); }

    // The condition is told once although the daemon tried `attempt` at least three times
    // (a failing pull waits 3, then 6 seconds: the tries are spread out).
    void expectToldOnce(int64_t code, bool of_connection, const std::string &attempt,
                        const std::string &words)
    {
        Clock::time_point begun = Clock::now();
        ASSERT_TRUE(WaitFor([&] { return countOf(daemon->output(), attempt) >= 3; }, 40000))
            << daemon->output();
        EXPECT_GE(Clock::now() - begun, std::chrono::seconds(6));
        std::vector<PObject> told = notes(code, of_connection);
        ASSERT_EQ(1u, told.size()) << daemon->output();
        EXPECT_NE(std::string::npos, PObjectText(told[0]["text"]).find(words)) << PObjectText(told[0]["text"]);
    }

    // The status of connection 1 is "failed" with the code and the words.
    void expectConnectionFailed(int64_t code, const std::string &words)
    {
        PObject now = status();
        PObject &conn = now["connection_list"][0];
        EXPECT_EQ("failed", PObjectText(conn["state"]));
        EXPECT_EQ(code, conn["last_error"]["code"].asInt64());
        EXPECT_NE(std::string::npos, PObjectText(conn["last_error"]["detail"]).find(words))
            << now.toString().c_str_utf8();
        EXPECT_GT(conn["last_error"]["since"].asUInt64(), 0u);
        EXPECT_EQ("error", PObjectText(now["session_list"][0]["state"]));
        EXPECT_EQ(code, now["session_list"][0]["last_error"]["code"].asInt64());
    }

    // The cause went away: within 30 seconds a server file arrives, the session is idle and
    // the interface heard once that the connection works again.
    void expectRecovery(const std::string &folder, const std::string &name)
    {
        put("/" + name, "after the fix");
        Clock::time_point fixed = Clock::now();
        ASSERT_TRUE(WaitFor([&] { return readFile(folder + "/" + name) == "after the fix"; }, 45000))
            << daemon->output();
        EXPECT_LT(Clock::now() - fixed, std::chrono::seconds(35));
        ASSERT_TRUE(WaitFor([&] { return sessionIs("idle"); }, 20000)) << status().toString().c_str_utf8();
        EXPECT_EQ(1u, notes(ERR_OK, true).size());
    }

    // A synced session whose next upload (of `name`, written now) gets only keep-alives
    // from the server; `setting` is the daemon's configuration line under test.
    std::string startWithUploadKeptWaiting(const std::string &setting, const std::string &name)
    {
        EXPECT_TRUE(server.start());
        acct = server.createAccount("alice", "docs");
        EXPECT_EQ(0, server.admin({"fault", "add", "delay", "100000", "--action", "upload",
                                   "--count", "1"}));
        startDaemon(setting);
        send(connection(acct.token));
        std::string folder = dir.path() + "/folder";
        addSession(folder);
        EXPECT_TRUE(WaitFor([&] { return sessionIs("idle"); }, 20000));
        std::ofstream(folder + "/" + name) << "data";
        return folder;
    }

    TempDir dir;
    ServerProcess server;
    ServerAccount acct;
    std::unique_ptr<DaemonClient> daemon;
};

// The puller does not wait on one session's workers while another session has changes: a
// download held up for 25 seconds in session 1 leaves session 2's change free to arrive.
TEST_F(FailureStatus, OneSessionsStuckDownloadDoesNotHoldUpAnother)
{
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    ServerAccount other = server.createAccount("alice", "other");
    acct.token = other.token; // the user's token as it is now
    ASSERT_EQ(0, server.admin({"fault", "add", "stall", "25", "--path",
                               "/slow.txt", "--count", "1"}));
    startDaemon();
    send(connection(acct.token));
    std::string first = dir.path() + "/first", second = dir.path() + "/second";
    addSession(first);
    ::mkdir(second.c_str(), 0700);
    writeSessionFilterFiles(dir.path() + "/config2");
    PObject add = action("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = static_cast<uint64_t>(2);
    add["view_id"] = other.view_id;
    add["config_path"] = ustring(dir.path() + "/config2");
    add["sync_folder"] = ustring(second);
    send(add);
    PObject resume = action("resume");
    resume["session_id"] = static_cast<uint64_t>(2);
    send(resume);

    put("/slow.txt", "slow");
    ASSERT_TRUE(server.waitForLog("fault stall fires on", 30000)) << server.log();
    Clock::time_point stalled = Clock::now();
    std::string scratch = dir.write("other-scratch", "quick");
    ASSERT_EQ(0, server.admin({"put", std::to_string(other.view_id), "/quick.txt", scratch}));
    ASSERT_TRUE(WaitFor([&] { return readFile(second + "/quick.txt") == "quick"; }, 30000));
    EXPECT_LT(Clock::now() - stalled, std::chrono::seconds(20)) << server.log() << daemon->output();
    EXPECT_NE("slow", readFile(first + "/slow.txt"));
    EXPECT_TRUE(WaitFor([&] { return readFile(first + "/slow.txt") == "slow"; }, 60000));
}

TEST_F(FailureStatus, WrongTokenIsToldOnceAndTheRightOneSyncs)
{
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    startDaemon();
    send(connection("not-the-token"));
    std::string folder = dir.path() + "/folder";
    addSession(folder);

    expectToldOnce(ERR_AUTH, true, "Syncer: request channel:", "session token");
    expectConnectionFailed(ERR_AUTH, "session token");

    PObject fixed = connection(acct.token);
    fixed["action"] = "reload_connection";
    send(fixed);
    expectRecovery(folder, "a.txt");
}

// A view that does not exist (or is not granted): the session is in error with the reason
// in words, told once while its pulls are tried less and less often.
TEST_F(FailureStatus, MissingViewIsAnErrorInWords)
{
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    startDaemon();
    send(connection(acct.token));
    PObject reply = daemon->addSession(1, 99, dir.path() + "/folder", "config");
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();

    expectToldOnce(ERR_VIEW_MISSING, false, "request channel:", "view 99");
    PObject session = status()["session_list"][0];
    EXPECT_EQ("error", PObjectText(session["state"])) << session.toString().c_str_utf8();
    EXPECT_EQ(ERR_VIEW_MISSING, session["last_error"]["code"].asInt64());
    EXPECT_EQ("view missing or not granted", PObjectText(session["last_error"]["text"]));
    EXPECT_EQ("connected", PObjectText(status()["connection_list"][0]["state"]));
}

TEST_F(FailureStatus, ServerDownIsToldOnceAndChangesFlowWhenItIsBack)
{
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    startDaemon();
    send(connection(acct.token));
    std::string folder = dir.path() + "/folder";
    addSession(folder);
    put("/first.txt", "one");
    ASSERT_TRUE(WaitFor([&] { return readFile(folder + "/first.txt") == "one"; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return sessionIs("idle"); }, 20000));

    ASSERT_TRUE(server.stop());
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    std::ofstream(folder + "/made-while-down.txt") << "local";
    // Told once (the first failure may be the lost answer of a kept channel); the status
    // says what the attempts find now.
    expectToldOnce(ERR_IO, true, "Syncer: failed to connect to server.", address);
    expectConnectionFailed(ERR_IO, "cannot reach " + address);

    ASSERT_TRUE(server.restartOnSamePort());
    expectRecovery(folder, "second.txt");
    // The upload that failed meanwhile went as soon as the connection answered again.
    EXPECT_TRUE(WaitFor([&] { return onServer("/made-while-down.txt"); }, 30000));
}

TEST_F(FailureStatus, CertificateForAnotherHostIsRefusedWithItsReason)
{
    ServerProcess::Options tls;
    tls.tls = true;
    ASSERT_TRUE(server.start(tls));
    acct = server.createAccount("alice", "docs");
    startDaemon("cert_path = " + server.caPath() + "\n");
    PObject msg = connection(acct.token);
    msg["use_ssl"] = static_cast<uint64_t>(1);
    msg["ssl_server_hostname"] = "files.example.org";
    send(msg);
    std::string folder = dir.path() + "/folder";
    addSession(folder);

    const std::string why = "it is not for the host name 'files.example.org'";
    expectToldOnce(ERR_SSL_VERIFY_FAIL, true, "Convert to SSL channel failed", why);
    expectConnectionFailed(ERR_SSL_VERIFY_FAIL, "subject 'CN=localhost");

    msg["action"] = "reload_connection";
    msg["ssl_server_hostname"] = "localhost";
    send(msg);
    expectRecovery(folder, "over-tls.txt");
}

// A server whose certificate comes from a CA of its own, with no CA file configured: the
// refusal names the remedy, and a reload that carries the CA file syncs without a restart.
TEST_F(FailureStatus, CertificateOfAnUnknownCANamesTheRemedyAndAReloadWithItsCASyncs)
{
    ServerProcess::Options tls;
    tls.tls = true;
    ASSERT_TRUE(server.start(tls));
    acct = server.createAccount("alice", "docs");
    startDaemon();
    PObject msg = connection(acct.token);
    msg["use_ssl"] = static_cast<uint64_t>(1);
    msg["ssl_server_hostname"] = "localhost";
    send(msg);
    std::string folder = dir.path() + "/folder";
    addSession(folder);

    ASSERT_TRUE(WaitFor([&] { return sessionIs("error"); }, 20000)) << daemon->output();
    expectConnectionFailed(ERR_SSL_VERIFY_FAIL,
                           "self-signed certificate in certificate chain; if the server's "
                           "certificate comes from a CA of its own, trust that CA's "
                           "certificate: 'aerolithctl reconnect --connection-id 1 --cert-path");

    msg["action"] = "reload_connection";
    msg["cert_path"] = ustring(server.caPath());
    send(msg);
    expectRecovery(folder, "own-ca.txt");
}

// A tmpfs as the session folder; skipped where this process may not mount.
class MountedFolder
{
public:
    MountedFolder(const std::string &path, const char *options) : m_path(path)
    {
        ::mkdir(path.c_str(), 0700);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0)
            m_mounted = true;
        else
            m_error = strerror(errno);
    }
    ~MountedFolder()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string &error() const { return m_error; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_error;
};

// A download without room in the session folder's file system waits parked, fetched not
// once, and arrives within seconds of the room coming back however long it waited.
TEST_F(FailureStatus, FullDiskParksTheDownloadUntilThereIsRoom)
{
    std::string folder = dir.path() + "/small";
    MountedFolder tmpfs(folder, "size=100m");
    if (!tmpfs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.error() << ")";
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    startDaemon();
    send(connection(acct.token));
    addSession(folder);
    ASSERT_TRUE(WaitFor([&] { return sessionIs("idle"); }, 20000));
    // 60 MiB left: a 20 MiB file and the 64 MiB margin do not fit.
    std::string ballast = folder + "/.ZentoraWorkingDirectory/ballast";
    {
        std::ofstream out(ballast);
        std::string block(1 << 20, 'b');
        for (int i = 0; i < 40; ++i)
            out << block;
    }
    put("/big.bin", std::string(20 << 20, 'x'));

    ASSERT_TRUE(WaitFor([&] { return countOf(daemon->output(), "not enough room") >= 2; }, 30000))
        << daemon->output();
    const std::string fetch = "download view=" + std::to_string(acct.view_id) + " path=/big.bin";
    EXPECT_EQ(0u, countOf(server.log(), fetch));
    // The notification follows the log line that parks the download.
    ASSERT_TRUE(WaitFor([&] { return !notes(ERR_LOCAL_DISKFULL, false).empty(); }, 10000));
    EXPECT_EQ(1u, notes(ERR_LOCAL_DISKFULL, false).size());
    PObject now = status();
    EXPECT_EQ("error", PObjectText(now["session_list"][0]["state"])) << now.toString().c_str_utf8();
    EXPECT_EQ(ERR_LOCAL_DISKFULL, now["session_list"][0]["last_error"]["code"].asInt64());
    EXPECT_EQ(1u, now["session_list"][0]["parked"].asUInt64());

    // Tried again and again meanwhile, without a fetch: its back-off has grown past 20 s.
    ASSERT_TRUE(WaitFor([&] { return countOf(daemon->output(), "not enough room") >= 5; }, 60000))
        << daemon->output();
    EXPECT_EQ(0u, countOf(server.log(), fetch));

    // The room is there again: the file arrives within 10 seconds, not at the end of the
    // back-off.
    ::unlink(ballast.c_str());
    Clock::time_point freed = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return fileSize(folder + "/big.bin") == (20 << 20); }, 40000))
        << daemon->output();
    const std::chrono::duration<double> took = Clock::now() - freed;
    RecordProperty("seconds_after_room", std::to_string(took.count()));
    EXPECT_LE(took.count(), 10.0);
    EXPECT_LE(countOf(server.log(), fetch), 2u);
}

TEST_F(FailureStatus, FolderThatCannotBeWrittenIsToldOnceAndTheRestSyncs)
{
    std::string folder = dir.path() + "/folder";
    std::string sub = folder + "/sub";
    ::mkdir(folder.c_str(), 0700);
    ::mkdir(sub.c_str(), 0700);
    ImmutableDir blocked(sub);
    if (!blocked.set(true))
        GTEST_SKIP() << "cannot make a folder immutable here (" << strerror(errno) << ")";
    ASSERT_TRUE(server.start());
    acct = server.createAccount("alice", "docs");
    ASSERT_EQ(0, server.admin({"mkdir", std::to_string(acct.view_id), "/sub"}));
    put("/sub/blocked.txt", "blocked");
    put("/free.txt", "free");
    startDaemon();
    send(connection(acct.token));
    addSession(folder);

    ASSERT_TRUE(WaitFor([&] { return readFile(folder + "/free.txt") == "free"; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return countOf(daemon->output(), "cannot write in") >= 3; }, 40000))
        << daemon->output();
    // The retries fetch nothing that could not be placed, so nothing waits in the bin.
    const std::string fetch =
        "download view=" + std::to_string(acct.view_id) + " path=/sub/blocked.txt";
    EXPECT_EQ(0u, countOf(server.log(), fetch)) << server.log();
    const std::string bin = folder + "/.ZentoraWorkingDirectory/#ZentRecycle";
    auto binItems = [&] {
        size_t n = 0;
        if (DIR *d = ::opendir(bin.c_str())) {
            while (struct dirent *e = ::readdir(d)) {
                n += e->d_name[0] != '.';
            }
            ::closedir(d);
        }
        return n;
    };
    EXPECT_EQ(0u, binItems());
    std::vector<PObject> told = notes(ERR_FOLDER_NOT_WRITABLE, false);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ("/sub", PObjectText(told[0]["path"]));
    EXPECT_NE(std::string::npos, PObjectText(told[0]["text"]).find(sub));
    // The status names the file that waits, and why.
    PObject parked;
    ASSERT_TRUE(WaitFor([&] {
        parked = status()["session_list"][0]["parked_paths"];
        return parked.isArray() && !parked.asArray().empty();
    }, 30000)) << status().toString().c_str_utf8();
    EXPECT_EQ("/sub/blocked.txt", PObjectText(parked[0]["path"]));
    EXPECT_EQ(ERR_FOLDER_NOT_WRITABLE, parked[0]["code"].asInt64());
    EXPECT_EQ("local folder not writable", PObjectText(parked[0]["text"]));
    put("/also-free.txt", "also");
    ASSERT_TRUE(WaitFor([&] { return readFile(folder + "/also-free.txt") == "also"; }, 30000));

    ASSERT_TRUE(blocked.set(false)) << strerror(errno);
    EXPECT_TRUE(WaitFor([&] { return readFile(sub + "/blocked.txt") == "blocked"; }, 40000))
        << daemon->output();
    EXPECT_EQ(0u, binItems());
}

TEST_F(FailureStatus, UploadAnsweredWithKeepAlivesOnlyEndsAtTheDeadline)
{
    startWithUploadKeptWaiting("worker_answer_timeout = 3\n", "kept-waiting.txt");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor([&] { return onServer("/kept-waiting.txt"); }, 40000)) << daemon->output();
    EXPECT_NE(std::string::npos,
              daemon->output().find("RunProtocol(upload): failed to recv response. stream error "
                                    "code = -9."));
}

TEST_F(FailureStatus, PauseAnswersWithinItsBoundWhileAWorkerIsStuck)
{
    startWithUploadKeptWaiting("worker_interrupt_timeout = 2\n", "stuck.txt");
    ASSERT_FALSE(HasFailure());
    // The upload was sent; its answer is awaited whatever happens.
    ASSERT_TRUE(WaitFor([&] { return server.log().find("fault delay fires on upload") != std::string::npos; },
                        30000))
        << server.log();

    PObject pause = action("pause");
    pause["session_id"] = static_cast<uint64_t>(1);
    Clock::time_point asked = Clock::now();
    PObject reply = send(pause);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    // The action changed nothing; the message thread goes on serving.
    EXPECT_EQ("syncing", PObjectText(status()["session_list"][0]["state"]));
}

// Adding a session that runs already empties its working directory, where its workers keep
// the files they transfer: its work is interrupted first. A worker that does not leave it
// in time makes the add change nothing, the working directory included.
TEST_F(FailureStatus, ReAddOfARunningSessionWaitsForItsWorkers)
{
    const std::string folder = startWithUploadKeptWaiting("worker_interrupt_timeout = 2\n", "stuck.txt");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor([&] { return server.log().find("fault delay fires on upload") != std::string::npos; },
                        30000))
        << server.log();
    const std::string in_flight = folder + "/.ZentoraWorkingDirectory/in-flight";
    std::ofstream(in_flight) << "a transfer's file";

    PObject reply = daemon->addSession(1, acct.view_id, folder, "config");
    EXPECT_TRUE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    EXPECT_EQ("a transfer's file", readFile(in_flight));
    EXPECT_EQ("syncing", PObjectText(status()["session_list"][0]["state"]));
}

} // namespace
