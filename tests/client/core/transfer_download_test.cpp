// SPDX-License-Identifier: MPL-2.0
// Downloads end to end against the stand-in server: whole, as a patch, resumed after a
// dropped connection, over a locally changed file (also one a program keeps appending to
// while the new version is put in place), from the recycle bin, and beside a file whose
// name differs only in case on a disk that ignores case.
#include "transfer_fixture.h"

#include "client/core/transfer-place.h"
#include "client/core/transfer-util.h"
#include "client/linux/detector-linux.h"
#include "support/immutable-dir.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{

using namespace transfer_test;

class DownloadTest : public TransferTest
{
protected:
    // The synced row's signature is the one a pass over the placed file gives.
    void ExpectSignatureOfPlacedFile(const std::string &path)
    {
        const DBFileInfo synced = row(path);
        ustring hash;
        const std::string check = tmp.file("check.sig");
        ASSERT_EQ(0, transfer::DigestFile(ustring(local + path), ustring(check), hash, nullptr));
        EXPECT_EQ(readFile(check), readFile(synced.signaturePath.c_str_utf8())) << path;
        EXPECT_EQ(std::string(hash.c_str_utf8()), std::string(synced.fileCheckSum.c_str_utf8()));
    }
};

TEST_F(DownloadTest, WholeFileThenSmallChangeAsPatch)
{
    std::string content = RandomBytes(300 * 1024, 1);
    serverPut("/docs/a.bin", content);
    Event ev = serverEvent("/docs/a.bin");
    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(content, readFile(local + "/docs/a.bin"));
    DBFileInfo synced = row("/docs/a.bin");
    EXPECT_EQ(ev.m_sync_id, synced.syncID);
    EXPECT_EQ(Md4Of(local + "/docs/a.bin"), std::string(synced.fileCheckSum.c_str_utf8()));
    ExpectSignatureOfPlacedFile("/docs/a.bin");
    struct stat st;
    ASSERT_EQ(0, stat((local + "/docs/a.bin").c_str(), &st));
    EXPECT_EQ(1700000000, st.st_mtime);

    content.replace(150000, 5, "EDIT!");
    serverPut("/docs/a.bin", content, 1700000100);
    ASSERT_EQ(0, run(serverEvent("/docs/a.bin")));
    EXPECT_EQ(content, readFile(local + "/docs/a.bin"));
    EXPECT_TRUE(server.waitForLog("path=/docs/a.bin result=0x0"));
    EXPECT_NE(std::string::npos, server.log().find("transfer=patch"));
    // Only received files and the bin are left in the working directory.
    for (const auto &e :
         std::filesystem::directory_iterator(local + "/.ZentoraWorkingDirectory")) {
        EXPECT_EQ("#ZentRecycle", e.path().filename().string());
    }
    // The same event again is an echo: nothing is asked of the server.
    const size_t requests = server.log().size();
    ASSERT_EQ(0, run(serverEvent("/docs/a.bin")));
    EXPECT_EQ(requests, server.log().size());
}

// A small version keeps no signature and drops the one of the large version it replaces;
// a large version keeps the signature of what was placed, also when its event told a
// smaller size.
TEST_F(DownloadTest, OnlyLargeVersionsKeepASignature)
{
    const std::string large = RandomBytes(300 * 1024, 3);
    const std::string contents[] = {large, large.substr(0, 4096), "v" + large.substr(1)};
    uint32_t mtime = 1700000000;
    for (const std::string &content : contents) {
        serverPut("/s.bin", content, ++mtime);
        ASSERT_EQ(0, run(serverEvent("/s.bin")));
        EXPECT_EQ(content, readFile(local + "/s.bin"));
        if (transfer::KeepsSignature(content.size())) {
            ExpectSignatureOfPlacedFile("/s.bin");
        } else {
            EXPECT_FALSE(IsFileExist(row("/s.bin").signaturePath, false));
        }
    }
    // An event that tells a small size for what is now a large version: the version still
    // keeps the signature of what was placed.
    serverPut("/u.bin", large.substr(0, 100), ++mtime);
    Event ev = serverEvent("/u.bin");
    serverPut("/u.bin", large, ++mtime);
    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(large, readFile(local + "/u.bin"));
    ExpectSignatureOfPlacedFile("/u.bin");
}

TEST_F(DownloadTest, LocallyModifiedFileIsKeptAsConflictCopy)
{
    serverPut("/r.txt", "server v1\n");
    ASSERT_EQ(0, run(serverEvent("/r.txt")));
    WriteFile(local + "/r.txt", "my local edit\n");
    SetMtime(local + "/r.txt", 1700000500);
    serverPut("/r.txt", "server v2\n", 1700000600);
    ASSERT_EQ(0, run(serverEvent("/r.txt")));
    EXPECT_EQ("server v2\n", readFile(local + "/r.txt"));
    int copies = 0;
    for (const auto &e : std::filesystem::directory_iterator(local)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("r_", 0) == 0 && name != "r.txt") {
            ++copies;
            EXPECT_NE(std::string::npos, name.find("_Conflict.txt"));
            EXPECT_EQ("my local edit\n", readFile(e.path().string()));
        }
    }
    EXPECT_EQ(1, copies);
}

// An edit that keeps the synced version's size and time is found by the content check
// (the local hash taken while the patch travels) and kept as a conflict copy.
TEST_F(DownloadTest, EditKeepingSizeAndTimeIsKeptAsConflictCopy)
{
    std::string content = RandomBytes(5 * 1024 * 1024, 4);
    serverPut("/same.bin", content);
    ASSERT_EQ(0, run(serverEvent("/same.bin")));
    std::string mine = content;
    mine.replace(1000000, 4, "MINE");
    WriteFile(local + "/same.bin", mine);
    SetMtime(local + "/same.bin", 1700000000);
    content.replace(3000000, 6, "SERVER");
    serverPut("/same.bin", content, 1700000100);
    const Event ev = serverEvent("/same.bin");
    int rc = run(ev);
    for (int attempt = 0; rc != 0 && attempt < 3; ++attempt) {
        rc = run(ev);
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(content, readFile(local + "/same.bin"));
    int copies = 0;
    for (const auto &e : std::filesystem::directory_iterator(local)) {
        if (e.path().filename().string().find("_Conflict") != std::string::npos) {
            ++copies;
            EXPECT_EQ(mine, readFile(e.path().string()));
        }
    }
    EXPECT_EQ(1, copies);
}

TEST_F(DownloadTest, InterruptedDownloadResumesFromReceivedLength)
{
    const std::string content = RandomBytes(20 * 1024 * 1024, 2);
    serverPut("/big.bin", content);
    ASSERT_EQ(0, server.admin({"fault", "add", "drop_send", std::to_string(8 * 1024 * 1024),
                               "--action", "resume_download"}));
    Event ev = serverEvent("/big.bin");
    const int first = run(ev);
    EXPECT_TRUE(first == ERR_IO || first == ERR_CH_CONNECTION_ABORT) << first;
    EXPECT_FALSE(fileExists(local + "/big.bin"));
    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(content, readFile(local + "/big.bin"));
    ExpectSignatureOfPlacedFile("/big.bin");
    // The second answer carried only what the first one had not delivered.
    const std::string log = server.log();
    const size_t last = log.rfind("action=resume_download");
    ASSERT_NE(std::string::npos, last);
    const size_t out = log.find("out=", last);
    ASSERT_NE(std::string::npos, out);
    const unsigned long long sent = std::stoull(log.substr(out + 4));
    EXPECT_LT(sent, content.size());
    EXPECT_GT(sent, 0u);
}

// A small file travels in one plain exchange, without a resume token; a broken one starts
// over and leaves nothing behind in the working directory.
TEST_F(DownloadTest, SmallFileTravelsInOnePlainExchangeAndStartsOverWhenBroken)
{
    const std::string content = RandomBytes(200 * 1024, 4);
    serverPut("/small.bin", content);
    ASSERT_EQ(0, server.admin({"fault", "add", "drop_send", "100000", "--action", "download"}));
    Event ev = serverEvent("/small.bin");
    const int first = run(ev);
    EXPECT_TRUE(first == ERR_IO || first == ERR_CH_CONNECTION_ABORT) << first;
    EXPECT_FALSE(fileExists(local + "/small.bin"));
    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(content, readFile(local + "/small.bin"));
    ExpectSignatureOfPlacedFile("/small.bin");
    const std::string log = server.log();
    EXPECT_EQ(std::string::npos, log.find("action=resume_get_token")) << log;
    EXPECT_EQ(std::string::npos, log.find("action=resume_download")) << log;
    for (const auto &e :
         std::filesystem::directory_iterator(local + "/.ZentoraWorkingDirectory")) {
        EXPECT_EQ("#ZentRecycle", e.path().filename().string());
    }
}

TEST_F(DownloadTest, ContentInRecycleBinIsTakenBackWithoutTransfer)
{
    const std::string content = RandomBytes(64 * 1024, 3);
    serverPut("/old.bin", content);
    ASSERT_EQ(0, run(serverEvent("/old.bin")));
    ASSERT_EQ(0, server.admin({"rm", std::to_string(account.view_id), "/old.bin"}));
    ASSERT_EQ(0, run(serverEvent("/old.bin")));
    EXPECT_FALSE(fileExists(local + "/old.bin"));
    EXPECT_EQ(0u, row("/old.bin").syncID);

    serverPut("/new.bin", content);
    ASSERT_EQ(0, run(serverEvent("/new.bin")));
    EXPECT_EQ(content, readFile(local + "/new.bin"));
    EXPECT_EQ(std::string::npos, server.log().find("path=/new.bin"));
    // The bin item was moved back, not copied.
    int in_bin = 0;
    for (const auto &e : std::filesystem::directory_iterator(
             local + "/.ZentoraWorkingDirectory/#ZentRecycle")) {
        (void)e;
        ++in_bin;
    }
    EXPECT_EQ(0, in_bin);
}

// A download that cannot be put in place (its folder turns immutable right before, which
// the check of the folder before the fetch could not see) is kept in the recycle bin, once
// for its content however often it is tried, under a name apart from removed files; once
// the folder can be written, the next attempt takes it from there without a transfer.
TEST_F(DownloadTest, DownloadThatCannotBePlacedIsKeptOncePerContent)
{
    const std::string sub = local + "/sub";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
    ImmutableDir folder(sub);
    if (!folder.set(true) || !folder.set(false)) {
        GTEST_SKIP() << "cannot make a folder immutable here (" << strerror(errno) << ")";
    }
    const std::string content = RandomBytes(70 * 1024, 11);
    serverPut("/sub/f.bin", content);
    const Event ev = serverEvent("/sub/f.bin");
    transfer::SetBeforePlaceHook([&](const ustring &) { folder.set(true); });
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_NE(0, run(ev));
        ASSERT_TRUE(folder.set(false));
    }
    transfer::SetBeforePlaceHook(nullptr);
    const std::string bin = local + "/.ZentoraWorkingDirectory/#ZentRecycle";
    auto items = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(bin)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    };
    ASSERT_EQ(1u, items().size());
    EXPECT_EQ(0u, items()[0].rfind("download-", 0)) << items()[0];
    auto fetches = [&] {
        const std::string log = server.log();
        size_t n = 0;
        for (size_t at = log.find("path=/sub/f.bin"); at != std::string::npos;
             at = log.find("path=/sub/f.bin", at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t fetched = fetches();

    ASSERT_EQ(0, run(ev));
    EXPECT_EQ(content, readFile(sub + "/f.bin"));
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(fetched, fetches());
}

// The large download of the appending test: 200 MiB, whose flush alone widens the window
// between the conflict check and the placement; under the sanitizers (where the hook holds
// the placement just the same) a smaller one keeps the test within its time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kLargeDownloadMiB = 32;
#else
const size_t kLargeDownloadMiB = 200;
#endif

// A program that appends numbered lines to a file, opening it for each line and creating
// it when it is missing, as loggers and shell redirections do; one line a millisecond.
class Appender
{
public:
    explicit Appender(std::string path) : m_path(std::move(path)) {}
    ~Appender() { stop(); }
    void start()
    {
        if (m_thread.joinable()) {
            return;
        }
        m_thread = std::thread([this] {
            while (!m_done) {
                const int fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    const std::string line = "line " + std::to_string(m_written.load()) + "\n";
                    const bool whole = write(fd, line.data(), line.size()) ==
                                       static_cast<ssize_t>(line.size());
                    close(fd);
                    if (whole) {
                        ++m_written;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the program's pace
            }
        });
    }
    void stop()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Waits until `n` more lines were written.
    bool waitMore(int n)
    {
        const int target = m_written + n;
        return WaitFor([&] { return m_written >= target; }, 30000);
    }
    int written() const { return m_written; }

private:
    std::string m_path;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_written{0};
    std::thread m_thread;
};

// The numbers of the "line N" lines in `text` from `from` on.
void CollectLines(const std::string &text, size_t from, std::multiset<int> &lines)
{
    for (size_t at = text.find("line ", from); at != std::string::npos;
         at = text.find("line ", at + 1)) {
        lines.insert(std::atoi(text.c_str() + at + 5));
    }
}

// Every state of a file that a program appends to while a new version of it is downloaded
// and put in place survives: the lines written before the conflict check, those written
// after the local file was kept aside (the program creates the file again) and those
// written after the new version took the path. The hook holds the placement until the
// program has written more lines.
TEST_F(DownloadTest, FileAppendedToWhileNewVersionIsPlacedKeepsEveryLine)
{
    struct Case {
        size_t size;
        bool appending_from_start; // else the program starts after the conflict check
    };
    const std::string chunk = RandomBytes(1024 * 1024, 11);
    for (const Case &c : {Case{kLargeDownloadMiB, true}, Case{1, false}}) {
        SCOPED_TRACE(std::to_string(c.size) + " MiB");
        const std::string path = "/log" + std::to_string(c.size) + ".txt";
        const std::string full = local + path;
        serverPut(path, "v1\n");
        ASSERT_EQ(0, run(serverEvent(path)));
        std::string content;
        content.reserve(c.size * chunk.size());
        for (size_t i = 0; i < c.size; ++i) {
            content += chunk;
        }
        serverPut(path, content, 1700000200);

        Appender program(full);
        if (c.appending_from_start) {
            program.start();
            ASSERT_TRUE(program.waitMore(3));
        }
        transfer::SetBeforePlaceHook([&](const ustring &) {
            if (!c.appending_from_start) {
                program.start();
            }
            EXPECT_TRUE(program.waitMore(3));
        });
        const Event ev = serverEvent(path);
        int rc = run(ev);
        for (int attempt = 0; rc != 0 && attempt < 3; ++attempt) {
            rc = run(ev);
        }
        transfer::SetBeforePlaceHook(nullptr);
        ASSERT_EQ(0, rc);
        ASSERT_TRUE(program.waitMore(3));
        program.stop();

        std::multiset<int> lines;
        const std::string placed = readFile(full);
        ASSERT_GE(placed.size(), content.size());
        EXPECT_TRUE(placed.compare(0, content.size(), content) == 0);
        CollectLines(placed, content.size(), lines);
        const auto copies = ConflictCopiesOf(local, path.substr(1));
        for (const std::string &copy : copies) {
            CollectLines(readFile(copy), 0, lines);
        }
        EXPECT_GE(copies.size(), 1u);
        std::multiset<int> expected;
        for (int i = 0; i < program.written(); ++i) {
            expected.insert(i);
        }
        EXPECT_EQ(expected, lines) << copies.size() << " conflict copies";
    }
}

// Counts the removals the detector reports.
class RemovalCount : public DetectorSink
{
public:
    void PushLocalEvent(const Event &e) override
    {
        if (e.m_type == Event::EV_REMOVE) {
            ++removals;
        } else if (e.m_type == Event::EV_CREATE) {
            std::lock_guard<std::mutex> guard(mutex);
            created.insert(e.m_path.c_str_utf8());
        }
    }
    void IssueRescan(uint64_t, const ustring &, bool) override {}
    void IssueExpand(uint64_t, const ustring &) override {}
    void ReportWatchLimit(uint64_t) override {}
    bool wasCreated(const std::string &path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return created.count(path) != 0;
    }

    std::atomic<int> removals{0};

private:
    std::mutex mutex;
    std::set<std::string> created;
};

// On a FAT disk a server file "/README.TXT" finds the local "/Readme.txt": another file.
// The twin stays as it is and keeps its row, the arriving file is kept as a conflict copy
// beside it, and the watcher sees no name go, so no removal reaches the server.
TEST_F(DownloadTest, CaseTwinOnADiskThatIgnoresCaseIsKeptAndNotRemoved)
{
    const std::string image = tmp.file("fat.img");
    if (std::system(("truncate -s 16M '" + image + "' && mkfs.vfat '" + image +
                     "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    const std::string why = tmp.file("mount.err");
    if (std::system(("mount -o loop '" + image + "' '" + local + "' 2>'" + why + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a vfat image here: " << readFile(why);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{local};
    Detector::CreateWorkingDirectory(local.c_str());

    serverPut("/Readme.txt", "mine\n");
    ASSERT_EQ(0, run(serverEvent("/Readme.txt")));
    RemovalCount sink;
    Detector detector(&sink);
    ASSERT_EQ(0, detector.AddWatch(local.c_str(), entry.sess_id));
    ASSERT_EQ(0, detector.Run());
    struct Stop {
        Detector &d;
        ~Stop() { d.Stop(); d.Join(); }
    } stop{detector};

    serverPut("/README.TXT", "theirs\n");
    ASSERT_EQ(0, run(serverEvent("/README.TXT")));
    EXPECT_EQ("mine\n", readFile(local + "/Readme.txt"));
    EXPECT_FALSE(row("/Readme.txt").path.empty());
    EXPECT_TRUE(row("/README.TXT").path.empty());
    std::vector<std::string> copies = ConflictCopiesOf(local, "README.TXT");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("theirs\n", readFile(copies[0]));

    // Once a marker made after the download is seen, so is everything the download did.
    WriteFile(local + "/marker", "");
    for (int i = 0; i < 200 && !sink.wasCreated("/marker"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(sink.wasCreated("/marker"));
    EXPECT_EQ(0, sink.removals.load());
}

} // namespace
