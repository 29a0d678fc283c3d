// SPDX-License-Identifier: MPL-2.0
#include "config.h"

#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{

// One parseLine case. ok is the expected return value, and key and value are the single entry
// expected in the map.
struct LineCase {
    const char *line;
    bool ok;
    const char *key; // nullptr: nothing stored
    const char *value;
};

TEST(ConfigTest, LineGrammar)
{
    // Rules these cases pin down. A value ends at whitespace followed by '#'; a '#' inside a word
    // stays part of it. Unquoted values may not contain spaces, but quoted ones may. "key =" is an
    // error while "key = ''" stores an empty value. A line of just a key fails when it ends in a
    // newline but is ignored without one. A key may be empty. Section headers, stray trailing
    // text, mismatched quotes and a DEL byte make the line fail.
    const LineCase cases[] = {
        {"worker_count = 5 # five workers\n", true, "worker_count", "5"},
        {"key=value\n", true, "key", "value"},
        {"   \n", true, nullptr, nullptr},
        {"# a comment\n", true, nullptr, nullptr},
        {"lonely_key", true, nullptr, nullptr},
        {"key# comment\n", true, nullptr, nullptr},
        {"cert_path = \"/a b/c.pem\"\n", true, "cert_path", "/a b/c.pem"},
        {"cert_path = /a b/c.pem\n", false, nullptr, nullptr},
        {"key =\n", false, nullptr, nullptr},
        {"key = ''\n", true, "key", ""},
        {"key = \"unterminated\n", false, nullptr, nullptr},
        {"key = 'mixed\"\n", false, nullptr, nullptr},
        {"[section]\n", false, nullptr, nullptr},
        {"#[section]\n", true, nullptr, nullptr},
        {"key = a#b\n", true, "key", "a#b"},
        {"key = a #b\n", true, "key", "a"},
        {"key value\n", false, nullptr, nullptr},
        {"key\n", false, nullptr, nullptr},
        {"key = 'a' trailing\n", false, nullptr, nullptr},
        {"k-e_Y9 =\t\"x y\"\t# c\n", true, "k-e_Y9", "x y"},
        {"key = caf\xc3\xa9\n", true, "key", "caf\xc3\xa9"},
        {"key = a\x7f"
         "b\n",
         false, nullptr, nullptr},
        {"= value\n", true, "", "value"},
    };
    // Each case gets its own map, so entries from one line cannot leak into the check of another.
    for (const auto &c : cases) {
        std::map<ustring, ustring> entries;
        EXPECT_EQ(c.ok, Config::parseLine(c.line, entries)) << c.line;
        if (c.key == nullptr) {
            EXPECT_TRUE(entries.empty()) << c.line;
        } else {
            // Checking the count first keeps begin() from being dereferenced on an empty map.
            ASSERT_EQ(1u, entries.size()) << c.line;
            EXPECT_STREQ(c.key, entries.begin()->first.c_str_utf8()) << c.line;
            EXPECT_STREQ(c.value, entries.begin()->second.c_str_utf8()) << c.line;
        }
    }
}

TEST(ConfigTest, ReadKeepsTheLastValueAndFailsWhole)
{
    TempDir dir;
    Config cfg;
    // The file has no final newline, yet its last line is read. The duplicate key a keeps its last
    // value, 3.
    EXPECT_EQ(0, cfg.read(dir.write("ok", "a = 1\nb = 2\na = 3")));
    EXPECT_STREQ("3", cfg["a"].c_str_utf8());
    EXPECT_EQ(2, cfg.get_int("b"));

    Config bad;
    // One malformed line fails the whole read. Even a = 1, which came before it, is not kept.
    EXPECT_EQ(-1, bad.read(dir.write("bad", "a = 1\n[oops]\nb = 2\n")));
    EXPECT_TRUE(bad.entries().empty());

    Config missing;
    EXPECT_EQ(-1, missing.read(dir.file("absent")));
    // An empty path fails the same way a missing file does.
    EXPECT_EQ(-1, missing.read(""));
}

// A refused file names the line (counted as the file has them, a long line split into
// pieces counting once), its text without the line end, its key and the fault; an accepted
// one knows the line each key came from.
TEST(ConfigTest, ProblemsAndOriginsNameTheLine)
{
    TempDir dir;
    Config::Problem problem;
    Config bad;
    EXPECT_EQ(-1, bad.read(dir.write("bad", "# head\n\na = 1\nb = 2 s\r\nc = 3\n"), &problem));
    EXPECT_EQ(4, problem.line);
    EXPECT_EQ("b = 2 s", problem.text);
    EXPECT_STREQ("b", problem.key.c_str_utf8());
    EXPECT_EQ(Config::Fault::TRAILING_TEXT, problem.fault);

    // The first 8191 bytes of line 1 are a comment; the rest of it is read as a line of its
    // own, which still counts as line 1.
    const std::string split = "#" + std::string(8190, 'x') + "b = 2\n";
    Config after_long;
    EXPECT_EQ(-1, after_long.read(dir.write("long", split + "broken\n"), &problem));
    EXPECT_EQ(2, problem.line);
    EXPECT_EQ("broken", problem.text);
    EXPECT_EQ(Config::Fault::NO_EQUALS, problem.fault);
    Config long_ok;
    ASSERT_EQ(0, long_ok.read(dir.write("long", split + "c = 3\n")));
    EXPECT_EQ(1, long_ok.originOf("b").line);
    EXPECT_EQ(2, long_ok.originOf("c").line);

    Config missing;
    EXPECT_EQ(-1, missing.read(dir.file("absent"), &problem));
    EXPECT_EQ(0, problem.line);
    EXPECT_EQ(ENOENT, problem.error);

    Config ok;
    ASSERT_EQ(0, ok.read(dir.write("ok", "a = 1\n# a = 5\nb = 2 # two\na = 3\n")));
    EXPECT_EQ(4, ok.originOf("a").line);
    EXPECT_EQ("a = 3", ok.originOf("a").text);
    EXPECT_EQ(3, ok.originOf("b").line);
    EXPECT_EQ(0, ok.originOf("absent").line);
}

TEST(ConfigTest, IntegerValues)
{
    // parseInt skips leading spaces, takes an optional sign and stops at the first non-digit. Text
    // with no digits gives 0, and overflow clamps to the int range. The minimum is written as
    // -2147483647 - 1 because 2147483648 does not fit in an int literal.
    const std::pair<const char *, int> cases[] = {
        {"5", 5},
        {"-12", -12},
        {"+7", 7},
        {"  42", 42},
        {"12abc", 12},
        {"word", 0},
        {"", 0},
        {"99999999999999", 2147483647},
        {"-99999999999999", -2147483647 - 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.second, Config::parseInt(c.first)) << c.first;
        // isInteger is expected to be true exactly for the non-empty cases without 'a' or 'w'.
        // This excludes "12abc", "word" and "", while "  42" and "+7" count as integers.
        EXPECT_EQ(c.first[0] != '\0' &&
                      std::string(c.first).find_first_of("aw") == std::string::npos,
                  Config::isInteger(c.first))
            << c.first;
    }
    Config cfg;
    EXPECT_EQ(0, cfg.get_int("absent"));
    EXPECT_TRUE(cfg.has("absent")); // a lookup inserts the key
}

TEST(ConfigTest, HostileFilesNeverCrash)
{
    TempDir dir;
    std::string garbage;
    // 70000 bytes is more than eight 8192-byte pieces, so the garbage also crosses piece
    // boundaries.
    for (int i = 0; i < 70000; ++i) {
        garbage.push_back(static_cast<char>((i * 7919) & 0xff));
    }
    Config binary;
    // The result is deliberately not checked; the read only has to return.
    binary.read(dir.write("binary", garbage));

    // A 100 000-character line is read in 8192-byte pieces; the continuation piece has
    // no equals sign, so the file is malformed.
    Config longline;
    // The 100000 x's far exceed one 8192-byte piece, and the continuation has no '='. The whole
    // file is refused and nothing is stored.
    EXPECT_EQ(-1, longline.read(dir.write("long", "key = " + std::string(100000, 'x') + "\n")));
    EXPECT_TRUE(longline.entries().empty());

    Config invalid_utf8;
    // Bytes that are not valid UTF-8 are accepted and kept exactly as they appear in the file.
    EXPECT_EQ(0, invalid_utf8.read(dir.write("utf8", "k = \xff\xfe\n")));
    EXPECT_STREQ("\xff\xfe", invalid_utf8["k"].c_str_utf8());
}

} // namespace
