// SPDX-License-Identifier: MPL-2.0
// The readers of the history answers: well-formed pages decode in full, error answers map
// to their named outcomes, and every kind of malformed answer is refused with a reason
// instead of a half-filled result.
#include "client/core/history-answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

// Drives the three readers of server history answers (a page of versions, a page of removed files
// and one version's download) with hand-built PObject answers. Builder helpers make one
// well-formed answer of each kind. The first test checks the decoded fields. The second feeds one
// error map through all three readers and expects the same outcome from each. The third copies a
// good answer, breaks one rule per case and expects MALFORMED with a prefixed reason. kHash is a
// 32-character hex string used wherever a file hash has to pass.
const char kHash[] = "0123456789abcdef0123456789abcdef";

// A removed version gets size 0 and an empty hash, which the first test shows is accepted. The
// "file without hash" case shows that an empty hash on a live version is refused.
PObject Version(uint64_t sync_id, bool removed = false)
{
    PObject v;
    v["sync_id"] = sync_id;
    v["is_dir"] = false;
    v["removed"] = removed;
    v["size"] = removed ? 0u : 12u;
    v["mtime"] = 1700000000u;
    v["hash"] = removed ? "" : kHash;
    v["time"] = 1800000000u;
    v["computer_name"] = "desk";
    v["pruned"] = false;
    return v;
}

// Sync ids 9, 7, 3 strictly fall, as "not newest first" (3 becomes 8) and "repeated version" (3
// becomes 7) require. next_before_id equals the last id, 3, because more is true; "cursor not the
// last" shows that any other value is refused.
PObject VersionPage()
{
    PObject a;
    a["versions"].asArray() = {Version(9, true), Version(7), Version(3)};
    a["more"] = true;
    a["next_before_id"] = 3u;
    return a;
}

// A non-folder entry with a nonzero sync_id; the "file without version" case shows that a zero
// sync_id is refused.
PObject Removed(const std::string &path)
{
    PObject r;
    r["path"] = path;
    r["is_dir"] = false;
    r["sync_id"] = 5u;
    r["size"] = 4u;
    r["time"] = 1800000000u;
    return r;
}

// The paths "/d/a" then "/d/b" ascend without repeats, as "out of order" and "repeated path"
// require. Only the first entry carries moved_to, so the second decodes with an empty one. more is
// false, so no next_after cursor is given.
PObject RemovedPage()
{
    PObject a;
    PObject moved = Removed("/d/a");
    moved["moved_to"] = "/e";
    a["removed"].asArray() = {moved, Removed("/d/b")};
    a["more"] = false;
    return a;
}

// A download answer for sync id 7, the id the tests ask for. The file is whole, being neither a
// reference nor a delta, and its 3 data bytes match size 3, so raising size to 4 makes it
// malformed.
PObject VersionFile()
{
    PObject a;
    a["sync_id"] = 7u;
    a["max_id"] = 7u;
    a["path"] = "/f.txt";
    a["is_dir"] = false;
    a["file"]["refer"] = false;
    a["file"]["is_delta"] = false;
    a["file"]["hash"] = kHash;
    a["file"]["size"] = 3u;
    // The binary value holds its bytes behind a shared pointer with a separate length, set here to
    // the 3 bytes held.
    PObject::binary_type bin;
    bin.bytes = std::make_shared<const std::string>("abc");
    bin.length = 3;
    a["file"]["data"] = bin;
    a["mtime"]["refer"] = false;
    a["mtime"]["mtime"] = 1700000000u;
    return a;
}

TEST(HistoryAnswer, WellFormedAnswersDecodeInFull)
{
    HistoryVersionPage versions;
    ASSERT_TRUE(DecodeVersionList(VersionPage(), versions).ok());
    ASSERT_EQ(versions.versions.size(), 3u);
    // Index 0 is the removed version 9, so entries keep the order sent, newest first.
    EXPECT_TRUE(versions.versions[0].removed);
    EXPECT_EQ(versions.versions[1].hash, kHash);
    EXPECT_EQ(versions.versions[1].computer_name, "desk");
    EXPECT_EQ(versions.versions[2].time, 1800000000u);
    EXPECT_TRUE(versions.more);
    EXPECT_EQ(versions.next_before_id, 3u);

    HistoryRemovedPage removed;
    ASSERT_TRUE(DecodeRemovedList(RemovedPage(), removed).ok());
    ASSERT_EQ(removed.removed.size(), 2u);
    EXPECT_EQ(removed.removed[0].moved_to, "/e");
    EXPECT_EQ(removed.removed[1].moved_to, "");
    EXPECT_EQ(removed.removed[1].sync_id, 5u);
    EXPECT_FALSE(removed.more);

    HistoryVersionFile file;
    // The 7 is the sync id that was asked for; the "another version" case shows that an answer
    // naming a different id is refused.
    ASSERT_TRUE(DecodeVersionDownload(VersionFile(), 7, file).ok());
    EXPECT_EQ(file.path, "/f.txt");
    EXPECT_EQ(file.size, 3u);
    EXPECT_EQ(*file.data.bytes, "abc");
}

TEST(HistoryAnswer, ErrorAnswersMapToTheirOutcome)
{
    // Codes 0xC001 to 0xC004 each map to their own status and fixed text, while 0x3001 falls to
    // REFUSED with the code written in hex. None of the messages carries the server's reason text.
    struct Case {
        uint32_t code;
        HistoryStatus status;
        const char *message;
    } cases[] = {
        {0xC001, HistoryStatus::NO_HISTORY, "the server keeps no history"},
        {0xC002, HistoryStatus::NO_SUCH_PATH, "no such path on the server"},
        {0xC003, HistoryStatus::NO_SUCH_VERSION, "no such version on the server"},
        {0xC004, HistoryStatus::PRUNED, "the version is older than the history the server keeps"},
        {0x3001, HistoryStatus::REFUSED, "the server refused the request (0x3001)"},
    };
    for (const Case &c : cases) {
        PObject answer;
        answer["error"]["code"] = static_cast<uint64_t>(c.code);
        answer["error"]["reason"] = "whatever";
        HistoryVersionPage v;
        HistoryRemovedPage r;
        HistoryVersionFile f;
        // The same error map goes to all three readers, although it lacks every field their normal
        // answers need, and all three must agree on status, server code and message.
        for (const HistoryResult &result :
             {DecodeVersionList(answer, v), DecodeRemovedList(answer, r),
              DecodeVersionDownload(answer, 1, f)}) {
            EXPECT_EQ(result.status, c.status) << c.code;
            EXPECT_EQ(result.server_code, c.code);
            EXPECT_EQ(result.message, c.message);
        }
    }
}

TEST(HistoryAnswer, MalformedAnswersAreRefusedWithAReason)
{
    using Mutate = std::function<void(PObject &)>;
    // Each case names itself, chooses its starting answer through kind and breaks one rule in its
    // mutation.
    struct Case {
        const char *what;
        int kind; // 0 versions, 1 removed, 2 download
        Mutate mutate;
    } cases[] = {
        {"not a map", 0, [](PObject &a) { a = PObject("text"); }},
        {"error without code", 0, [](PObject &a) { a["error"] = "x"; }},
        {"no list", 0, [](PObject &a) { a.asMap().erase("versions"); }},
        {"list not an array", 0, [](PObject &a) { a["versions"] = 3u; }},
        {"item not a map", 0, [](PObject &a) { a["versions"].asArray()[1] = "x"; }},
        {"sync id zero", 0, [](PObject &a) { a["versions"].asArray()[1]["sync_id"] = 0u; }},
        {"sync id text", 0, [](PObject &a) { a["versions"].asArray()[1]["sync_id"] = "7"; }},
        {"flag of 2", 0, [](PObject &a) { a["versions"].asArray()[1]["removed"] = 2u; }},
        {"no size", 0, [](PObject &a) { a["versions"].asArray()[1].asMap().erase("size"); }},
        {"short hash", 0, [](PObject &a) { a["versions"].asArray()[1]["hash"] = "abc"; }},
        {"file without hash", 0, [](PObject &a) { a["versions"].asArray()[1]["hash"] = ""; }},
        {"computer not text", 0,
         [](PObject &a) { a["versions"].asArray()[1]["computer_name"] = 1u; }},
        {"computer too long", 0,
         [](PObject &a) { a["versions"].asArray()[1]["computer_name"] = std::string(300, 'c').c_str(); }},
        {"not newest first", 0, [](PObject &a) { a["versions"].asArray()[2]["sync_id"] = 8u; }},
        {"repeated version", 0, [](PObject &a) { a["versions"].asArray()[2]["sync_id"] = 7u; }},
        {"more without cursor", 0, [](PObject &a) { a.asMap().erase("next_before_id"); }},
        {"cursor not the last", 0, [](PObject &a) { a["next_before_id"] = 9u; }},
        {"more on an empty page", 0,
         [](PObject &a) {
             // more stays true while the list is emptied, with a cursor of 0, so a page that
             // claims more results but holds none must be refused.
             a["versions"].asArray().clear();
             a["next_before_id"] = 0u;
         }},
        {"removed not an array", 1, [](PObject &a) { a["removed"] = "x"; }},
        {"removed root", 1, [](PObject &a) { a["removed"].asArray()[0]["path"] = "/"; }},
        {"relative path", 1, [](PObject &a) { a["removed"].asArray()[0]["path"] = "d/a"; }},
        {"dot-dot path", 1, [](PObject &a) { a["removed"].asArray()[0]["path"] = "/d/../x"; }},
        {"path not text", 1, [](PObject &a) { a["removed"].asArray()[0]["path"] = 4u; }},
        {"bad moved_to", 1, [](PObject &a) { a["removed"].asArray()[0]["moved_to"] = "e"; }},
        {"file without version", 1,
         [](PObject &a) { a["removed"].asArray()[1]["sync_id"] = 0u; }},
        {"out of order", 1, [](PObject &a) { a["removed"].asArray()[1]["path"] = "/d/0"; }},
        {"repeated path", 1, [](PObject &a) { a["removed"].asArray()[1]["path"] = "/d/a"; }},
        {"cursor not the last path", 1,
         [](PObject &a) {
             // A cursor is given with more set, but it names the first path rather than the last
             // one, "/d/b".
             a["more"] = true;
             a["next_after"] = "/d/a";
         }},
        {"another version", 2, [](PObject &a) { a["sync_id"] = 8u; }},
        {"a folder", 2, [](PObject &a) { a["is_dir"] = true; }},
        {"no path", 2, [](PObject &a) { a.asMap().erase("path"); }},
        {"a delta", 2, [](PObject &a) { a["file"]["is_delta"] = true; }},
        {"a reference", 2, [](PObject &a) { a["file"]["refer"] = true; }},
        {"no data", 2, [](PObject &a) { a["file"].asMap().erase("data"); }},
        {"data not binary", 2, [](PObject &a) { a["file"]["data"] = "abc"; }},
        {"data shorter than size", 2, [](PObject &a) { a["file"]["size"] = 4u; }},
        {"bad hash", 2, [](PObject &a) { a["file"]["hash"] = "zz"; }},
        {"no mtime", 2, [](PObject &a) { a.asMap().erase("mtime"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh answer, so no mutation carries into the next case.
        PObject answer = c.kind == 0 ? VersionPage() : c.kind == 1 ? RemovedPage() : VersionFile();
        c.mutate(answer);
        HistoryResult result;
        if (c.kind == 0) {
            HistoryVersionPage page;
            result = DecodeVersionList(answer, page);
            // A refused version page must leave the output list empty, even when items before the
            // broken one were valid.
            EXPECT_TRUE(page.versions.empty());
        } else if (c.kind == 1) {
            HistoryRemovedPage page;
            result = DecodeRemovedList(answer, page);
        } else {
            HistoryVersionFile file;
            result = DecodeVersionDownload(answer, 7, file);
        }
        EXPECT_EQ(result.status, HistoryStatus::MALFORMED);
        // The reason must follow a fixed prefix at the very start of the message, which a find
        // result of 0 checks.
        EXPECT_EQ(result.message.find("malformed answer from the server: "), 0u)
            << result.message;
    }
}

} // namespace
