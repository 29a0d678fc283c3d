// SPDX-License-Identifier: MPL-2.0
// The excluded paths of a session's black-list file, edited in the file's text: every
// other line stays as it was, and what is written loads back as exactly the rules meant.
#include "filter-path-rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const std::string kVersion = "[Version]\nmajor = 1\nminor = 0\n";

std::vector<std::string> rulesIn(const std::string &text)
{
    std::vector<std::string> rules;
    EXPECT_EQ(0, ReadPathRules(text, rules)) << text;
    return rules;
}

// A file as a person may have written it: other keys of [Common] around the rules, a set
// continued over two lines with a comment between, a second [Common] section, comments.
const std::string kHandWritten = kVersion +
                                 "# excluded by hand\n"
                                 "[Common]\n"
                                 "black_name = \"Thumbs.db\"\n"
                                 "black_path_prefix_selective_sync = \"/old\", # two of them\n"
                                 "  # the second one\n"
                                 "  \"/Photos/raw\"\n"
                                 "max_length = 255\n"
                                 "[File]\n"
                                 "black_ext_selective_sync = \"iso\"\n"
                                 "[Common]\n"
                                 "black_path_prefix_selective_sync = \"/tmp\"\n";

TEST(FilterPathRulesTest, AddingKeepsEveryOtherLine)
{
    const struct {
        std::string text;
        std::vector<std::string> rules_after;
        std::string expected; // the whole text, when the case pins it
    } cases[] = {
        // The file a new session gets: a [Common] section is added.
        {kVersion,
         {"/docs/old"},
         kVersion + "[Common]\nblack_path_prefix_selective_sync = \"/docs/old\"\n"},
        // No line end at the end of the file.
        {"[Version]\nmajor = 1\nminor = 0",
         {"/docs/old"},
         kVersion + "[Common]\nblack_path_prefix_selective_sync = \"/docs/old\"\n"},
        {kHandWritten,
         {"/old", "/Photos/raw", "/tmp", "/docs/old"},
         kVersion + "# excluded by hand\n"
                    "[Common]\n"
                    "black_path_prefix_selective_sync = \"/old\"\n"
                    "black_path_prefix_selective_sync = \"/Photos/raw\"\n"
                    "black_path_prefix_selective_sync = \"/tmp\"\n"
                    "black_path_prefix_selective_sync = \"/docs/old\"\n"
                    "black_name = \"Thumbs.db\"\n"
                    "  # the second one\n"
                    "max_length = 255\n"
                    "[File]\n"
                    "black_ext_selective_sync = \"iso\"\n"
                    "[Common]\n"},
        // A newer minor version with a key this reader does not know keeps it.
        {"[Version]\nmajor = 1\nminor = 2\n[Common]\nfuture_key = 7\n",
         {"/docs/old"},
         "[Version]\nmajor = 1\nminor = 2\n[Common]\n"
         "black_path_prefix_selective_sync = \"/docs/old\"\nfuture_key = 7\n"},
    };
    for (const auto &c : cases) {
        std::string out;
        std::string error;
        ASSERT_EQ(0, AddPathRule(c.text, "/docs/old", out, error)) << error << "\n" << c.text;
        EXPECT_EQ(c.rules_after, rulesIn(out));
        EXPECT_EQ(c.expected, out);
    }
}

// Names are written so that they load back byte for byte: quotes, backslashes, control
// characters, UTF-8 and a '#' that is not a comment.
TEST(FilterPathRulesTest, AnyNameLoadsBackAsWritten)
{
    const std::vector<std::string> paths = {"/a \"quoted\" name", "/back\\slash",
                                            "/line\nbreak\tand tab", "/caf\xc3\xa9 # not",
                                            "/,comma,"};
    for (const std::string &path : paths) {
        std::string out;
        std::string error;
        ASSERT_EQ(0, AddPathRule(kVersion, path, out, error)) << error;
        EXPECT_EQ(std::vector<std::string>{path}, rulesIn(out)) << out;
        std::vector<std::string> removed;
        std::string back;
        ASSERT_EQ(0, RemovePathRules(out, path, back, removed, error)) << error;
        EXPECT_EQ(std::vector<std::string>{path}, removed);
        EXPECT_TRUE(rulesIn(back).empty()) << back;
    }
}

// A path removes the rules it covers as the filter matches them: itself and below, in any
// ASCII case, never a name that merely starts alike.
TEST(FilterPathRulesTest, RemovingTakesTheRulesThePathCovers)
{
    std::string text;
    std::string error;
    std::string next;
    for (const char *rule : {"/Photos", "/photos/raw", "/photos2", "/docs"}) {
        ASSERT_EQ(0, AddPathRule(text.empty() ? kVersion : text, rule, next, error)) << error;
        text = next;
    }
    const struct {
        const char *path;
        std::vector<std::string> removed;
        std::vector<std::string> left;
    } cases[] = {
        {"/photos", {"/Photos", "/photos/raw"}, {"/photos2", "/docs"}},
        {"/photos/raw", {"/photos/raw"}, {"/Photos", "/photos2", "/docs"}},
        {"/docs/inner", {}, {"/Photos", "/photos/raw", "/photos2", "/docs"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> removed;
        std::string out;
        ASSERT_EQ(0, RemovePathRules(text, c.path, out, removed, error)) << error;
        EXPECT_EQ(c.removed, removed) << c.path;
        EXPECT_EQ(c.left, rulesIn(out)) << c.path;
        if (c.removed.empty()) {
            EXPECT_EQ(text, out) << "nothing to remove changes nothing";
        }
    }
    std::vector<std::string> rules = rulesIn(text);
    const std::string *covering = CoveringPathRule(rules, "/PHOTOS/raw/x.jpg");
    ASSERT_NE(nullptr, covering);
    EXPECT_EQ("/Photos", *covering);
    EXPECT_EQ(nullptr, CoveringPathRule(rules, "/photos2x"));
}

TEST(FilterPathRulesTest, RefusesWhatItCannotWriteFaithfully)
{
    std::string out;
    std::string error;
    // A file the daemon would not load is not edited.
    EXPECT_EQ(-1, AddPathRule(kVersion + "[Common]\nblack_name = \"a\" \"b\"\n", "/x", out, error));
    EXPECT_EQ("the filter file does not load", error);
    std::vector<std::string> removed;
    EXPECT_EQ(-1, RemovePathRules("black_name = \"a\"\n", "/x", out, removed, error));
    // Longer than a rule may be, whether in bytes or once escaped on its line.
    EXPECT_EQ(-1, AddPathRule(kVersion, "/" + std::string(512, 'a'), out, error));
    EXPECT_NE(std::string::npos, error.find("too long")) << error;
    EXPECT_EQ(-1, AddPathRule(kVersion, "/" + std::string(300, '\x01'), out, error));
    EXPECT_EQ(0, AddPathRule(kVersion, "/" + std::string(511, 'a'), out, error)) << error;
}

} // namespace
