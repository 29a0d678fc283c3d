// SPDX-License-Identifier: MPL-2.0
#include "black-list-v2.h"

#include <cstring>

namespace
{

// A stretch of bytes of a path.
struct Text {
    const char *p;
    size_t n;
};

Text textOf(const char *s)
{
    return Text{s, strlen(s)};
}

// Only A to Z are folded, so bytes of multi-byte UTF-8 characters are compared exactly and a
// non-ASCII letter matches only its own case.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

bool equalsEntry(Text text, const char *entry)
{
    size_t n = strlen(entry);
    return text.n == n && sameIgnoringCase(text.p, entry, n);
}

bool startsWithEntry(Text text, const char *entry)
{
    size_t n = strlen(entry);
    return text.n >= n && sameIgnoringCase(text.p, entry, n);
}

// Linear scan with an exact, ASCII case-insensitive comparison of each entry; an empty set (used
// 0) matches nothing.
bool nameMatch(const value_type_string_set &set, Text text)
{
    for (size_t i = 0; i < set.used; ++i) {
        if (equalsEntry(text, set.set[i]))
            return true;
    }
    return false;
}

// True when the text starts with any entry, compared without ASCII case; an empty entry would
// match every text.
bool prefixMatch(const value_type_string_set &set, Text text)
{
    for (size_t i = 0; i < set.used; ++i) {
        if (startsWithEntry(text, set.set[i]))
            return true;
    }
    return false;
}

// The path is the entry itself or lies below it.
bool coversPath(const char *entry, Text path)
{
    size_t n = strlen(entry);
    // The check after the prefix keeps "/a/b" from covering "/a/bc": for path "/a/bc" the byte at
    // index 4 is 'c', so false; "/a/b" and "/a/b/c" are covered. path.p[n] is only read when the
    // path is longer than the entry, because the length test short-circuits first.
    return startsWithEntry(path, entry) && (path.n == n || path.p[n] == '/');
}

bool directoryMatch(const value_type_string_set &set, Text path)
{
    for (size_t i = 0; i < set.used; ++i) {
        if (coversPath(set.set[i], path))
            return true;
    }
    return false;
}

// Bytes of the UTF-8 character that starts at `s` (1 for a byte that starts none).
size_t utf8CharLength(const unsigned char *s, size_t left)
{
    // Continuation bytes (below 0xC0) and invalid lead bytes count as one byte; for "é" (0xC3
    // 0xA9) the lead byte gives 2.
    size_t n = s[0] < 0xC0 ? 1 : s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : s[0] < 0xF8 ? 4 : 1;
    // A sequence cut short by the end of the string, or one with a bad continuation byte, falls
    // back to a single byte, so the walk always advances.
    if (n > left)
        return 1;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 1;
    }
    return n;
}

bool containsBytes(Text text, const char *needle, size_t n)
{
    // Written as i + n <= text.n, so a needle longer than the text gives no iterations instead of
    // an unsigned underflow.
    for (size_t i = 0; i + n <= text.n; ++i) {
        if (memcmp(text.p + i, needle, n) == 0)
            return true;
    }
    return false;
}

// The text holds one of the characters of `chars`. Characters are whole UTF-8 sequences,
// so a black "é" does not refuse every name that merely shares its lead byte.
bool charMatch(const value_type_string &chars, Text text)
{
    // A null string means no black characters are configured.
    if (chars.str == nullptr)
        return false;
    const unsigned char *c = reinterpret_cast<const unsigned char *>(chars.str);
    size_t left = strlen(chars.str);
    while (left > 0) {
        size_t n = utf8CharLength(c, left);
        if (containsBytes(text, reinterpret_cast<const char *>(c), n))
            return true;
        c += n;
        left -= n;
    }
    return false;
}

bool overLimit(uint64_t value, int64_t limit)
{
    // A limit of 0 means no limit; a negative limit turns into a huge unsigned bound after the
    // cast, so almost nothing exceeds it.
    return limit != 0 && value > static_cast<uint64_t>(limit);
}

// The rules for one directory component; `path` is the whole path under test.
int testComponent(const Filter *f, Text component, Text path)
{
    // The first rule that matches decides, so this order fixes which code is reported when several
    // rules apply. The dir-prefix and selective-sync rules look at the whole path, so they give
    // the same answer for every component.
    const FilterCommon &common = f->Common;
    const FilterDirectory &dir = f->Directory;
    if (charMatch(common.black_char, component))
        return FILTER_CHAR;
    if (prefixMatch(common.black_prefix, component))
        return FILTER_PREFIX;
    if (directoryMatch(common.black_dir_prefix, path))
        return FILTER_DIR_PREFIX;
    if (nameMatch(common.black_name, component))
        return FILTER_NAME;
    if (overLimit(component.n, common.max_length))
        return FILTER_LENGTH;
    if (directoryMatch(common.black_path_prefix_selective_sync, path)) {
        return FILTER_PATH_PREFIX_SELECTIVE_SYNC;
    }
    if (charMatch(dir.black_char, component))
        return FILTER_CHAR;
    if (nameMatch(dir.black_name, component))
        return FILTER_NAME;
    if (prefixMatch(dir.black_prefix, component))
        return FILTER_PREFIX;
    return 0;
}

// Tests every component of `dirs` (the text between '/'s) in order.
int testComponents(const Filter *f, Text dirs, Text path)
{
    size_t i = 0;
    // Runs of '/' are skipped, so "//" or a trailing '/' yields no empty component.
    while (i < dirs.n) {
        if (dirs.p[i] == '/') {
            ++i;
            continue;
        }
        const char *end = static_cast<const char *>(memchr(dirs.p + i, '/', dirs.n - i));
        size_t n = end != nullptr ? static_cast<size_t>(end - (dirs.p + i)) : dirs.n - i;
        int ret = testComponent(f, Text{dirs.p + i, n}, path);
        if (ret != 0)
            return ret;
        i += n;
    }
    return 0;
}

int testFileName(const Filter *f, Text name, Text ext, Text path)
{
    const FilterCommon &common = f->Common;
    const FilterFile &file = f->File;
    // Unlike a directory component, a file name is checked for length first, so an overlong name
    // reports FILTER_LENGTH even when it is also black-listed.
    if (overLimit(name.n, common.max_length))
        return FILTER_LENGTH;
    if (charMatch(common.black_char, name))
        return FILTER_CHAR;
    if (prefixMatch(common.black_prefix, name))
        return FILTER_PREFIX;
    if (directoryMatch(common.black_dir_prefix, path))
        return FILTER_DIR_PREFIX;
    if (nameMatch(common.black_name, name))
        return FILTER_NAME;
    if (directoryMatch(common.black_path_prefix_selective_sync, path)) {
        return FILTER_PATH_PREFIX_SELECTIVE_SYNC;
    }
    if (charMatch(file.black_char, name))
        return FILTER_CHAR;
    if (nameMatch(file.black_ext, ext))
        return FILTER_EXT;
    if (nameMatch(file.black_name, name))
        return FILTER_NAME;
    if (prefixMatch(file.black_prefix, name))
        return FILTER_PREFIX;
    if (nameMatch(file.black_name_selective_sync, name))
        return FILTER_NAME_SELECTIVE_SYNC;
    if (nameMatch(file.black_ext_selective_sync, ext))
        return FILTER_EXT_SELECTIVE_SYNC;
    return 0;
}

int testFile(const Filter *f, Text path)
{
    // Only absolute paths are tested; an empty or relative path is FILTER_ERROR.
    if (path.n == 0 || path.p[0] != '/')
        return FILTER_ERROR;
    // This cannot be null because the first byte is a '/'. For "/a/b.txt", dirs is "/a/" (3 bytes,
    // trailing slash included) and name is "b.txt" (5 bytes).
    const char *last_slash = static_cast<const char *>(memrchr(path.p, '/', path.n));
    Text dirs{path.p, static_cast<size_t>(last_slash - path.p) + 1};
    Text name{last_slash + 1, path.n - dirs.n};
    if (dirs.n >= FILTER_MAX_DIR_PATH || name.n >= FILTER_MAX_NAME)
        return FILTER_ERROR;
    // A leading dot (".bashrc") gives no extension, and ext stays empty at the name's end;
    // "a.tar.gz" gives "gz", and "x." gives an empty ext after the dot.
    const char *dot = static_cast<const char *>(memrchr(name.p, '.', name.n));
    Text ext{name.p + name.n, 0};
    if (dot != nullptr && dot != name.p) {
        ext = Text{dot + 1, static_cast<size_t>(name.p + name.n - dot - 1)};
    }
    int ret = testFileName(f, name, ext, path);
    // The file-name rules run before the directory components, so a name rule wins over a rule on
    // a parent folder.
    return ret != 0 ? ret : testComponents(f, dirs, path);
}

int testDirectory(const Filter *f, Text path)
{
    // A directory path is tested only by its components; no leading '/' is required here, unlike
    // for files.
    if (path.n >= FILTER_MAX_DIR_PATH)
        return FILTER_ERROR;
    return testComponents(f, path, path);
}

} // namespace

bool filter_path_covers(const char *entry, const char *path)
{
    return coversPath(entry, textOf(path));
}

int filter_test_path(const Filter *filter, const char *path, bool is_directory)
{
    Text text = textOf(path);
    return is_directory ? testDirectory(filter, text) : testFile(filter, text);
}

int filter_test_ea(const Filter *filter, const char *name)
{
    return nameMatch(filter->EA.black_ea_name, textOf(name)) ? FILTER_EA_NAME : 0;
}

// This uses the same extension rule as testFile, but on a NUL-terminated name; with no extension
// it returns the empty string at the name's end, never null.
const char *filter_name_extension(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) {
        return name + strlen(name);
    }
    return dot + 1;
}

bool filter_extension_listed(const value_type_string_set *list, const char *name)
{
    Text ext = textOf(filter_name_extension(name));
    for (size_t i = 0; i < list->used; ++i) {
        // A "*" entry accepts every name, including one without an extension.
        if (strcmp(list->set[i], "*") == 0 || equalsEntry(ext, list->set[i]))
            return true;
    }
    return false;
}

BlackList2::BlackList2()
{
    filter_init(&m_filter);
}

BlackList2::~BlackList2()
{
    filter_destroy(&m_filter);
}

// A function-local static, built once on first use (the language makes that start thread-safe) and
// destroyed at exit.
BlackList2 &BlackList2::getInstance()
{
    static BlackList2 instance;
    return instance;
}

// Loading holds the same mutex as every test, so no test sees a filter that is half read.
int BlackList2::Load(const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return filter_read(&m_filter, path);
}

int BlackList2::TestFilePath(const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return filter_test_path(&m_filter, path.c_str_utf8(), false);
}

int BlackList2::TestDirectoryPath(const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return filter_test_path(&m_filter, path.c_str_utf8(), true);
}

int BlackList2::TestFileSize(uint64_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The plain size limit is checked first, so a size over both limits reports FILTER_FILE_SIZE.
    if (overLimit(size, m_filter.File.max_size))
        return FILTER_FILE_SIZE;
    if (overLimit(size, m_filter.File.max_size_selective_sync)) {
        return FILTER_FILE_SIZE_SELECTIVE_SYNC;
    }
    return 0;
}

int BlackList2::TestFullPathSize(uint64_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return overLimit(length, m_filter.Common.max_path) ? FILTER_PATH_SIZE : 0;
}

int BlackList2::GetMajorVersion()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filter.Version.major;
}

int BlackList2::GetMinorVersion()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filter.Version.minor;
}
