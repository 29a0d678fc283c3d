// SPDX-License-Identifier: MPL-2.0
// Config: reader of the key = value files (the configuration file and the log-level file).
#pragma once

#include "ustring/ustring.h"

#include <cstdio>
#include <map>
#include <string>

class Config
{
public:
    // Why a line does not follow the grammar.
    enum class Fault {
        NONE,
        NO_EQUALS,     // the key is not followed by '='
        EMPTY_VALUE,   // nothing after '=' (an empty value needs quotes)
        OPEN_QUOTE,    // a quoted value without its closing quote
        TRAILING_TEXT, // more than a comment after the value
    };

    // Where a read stopped: the line (1 for the first) and its text without the line end,
    // the key it started with and what is wrong with it. `line` 0 when the file could not
    // be opened (`error` holds the errno then).
    struct Problem {
        int line = 0;
        std::string text;
        ustring key;
        Fault fault = Fault::NONE;
        int error = 0;
    };

    // The line an entry was read from (the last one when the key occurs more than once).
    struct Origin {
        int line = 0;
        std::string text;
    };

    // Reads `path`; 0 on success, -1 when it cannot be opened or a line is malformed (then
    // nothing read so far is kept, and `problem`, when given, says where and why).
    int read(const ustring &path, Problem *problem = nullptr);
    // The same from an open stream, read line by line in pieces of at most 8191 bytes.
    int readFrom(FILE *fp, Problem *problem = nullptr);

    // Value of `key` as an integer: an optionally signed decimal number after optional
    // white space; 0 when absent or not numeric. Looking a key up inserts it (empty).
    int get_int(const ustring &key);

    // Text value of `key`; looking it up inserts it with an empty value.
    ustring &operator[](const ustring &key) { return m_entries[key]; }
    bool has(const ustring &key) const { return m_entries.count(key) != 0; }
    const std::map<ustring, ustring> &entries() const { return m_entries; }
    // Where `key` was read; line 0 for a key that was not in the file.
    Origin originOf(const ustring &key) const;

    // Parses one line of the file into `entries`; false when it is malformed.
    static bool parseLine(const char *line, std::map<ustring, ustring> &entries);
    // The same, saying why a line is malformed; `key` receives the line's key.
    static Fault parseLine(const char *line, std::map<ustring, ustring> &entries, ustring &key);
    // The integer reading used for every numeric key and threshold.
    static int parseInt(const ustring &text);
    // Whether `text` is a whole decimal number: optional white space, an optional sign and
    // digits, nothing after them.
    static bool isInteger(const ustring &text);
    // A short phrase for a fault, as it follows "FILE:LINE: 'line': ".
    static const char *describe(Fault fault);

private:
    std::map<ustring, ustring> m_entries;
    std::map<ustring, Origin> m_origins;
};
