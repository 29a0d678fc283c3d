// SPDX-License-Identifier: MPL-2.0
#include "filter-path-rules.h"

#include "black-list-v2.h"
#include "filter/filter.h"
#include "filter/parser.h"

#include <cstdio>
#include <memory>

namespace
{

const char kRuleKey[] = "black_path_prefix_selective_sync";
const char kSection[] = "Common";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

size_t skipBlanks(const std::string &line, size_t pos)
{
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    return pos;
}

// The lines of the text, each with its line end.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// "[Name]" -> Name; empty for any other line.
std::string sectionOf(const std::string &line)
{
    size_t pos = skipBlanks(line, 0);
    if (pos >= line.size() || line[pos] != '[') {
        return std::string();
    }
    size_t end = line.find(']', pos);
    return end == std::string::npos ? std::string() : line.substr(pos + 1, end - pos - 1);
}

// Whether the line assigns the rule key ("key = ...").
bool isRuleLine(const std::string &line)
{
    size_t pos = skipBlanks(line, 0);
    size_t end = pos;
    while (end < line.size() && isNameChar(line[end])) {
        ++end;
    }
    if (line.compare(pos, end - pos, kRuleKey) != 0 || end - pos != sizeof(kRuleKey) - 1) {
        return false;
    }
    end = skipBlanks(line, end);
    return end < line.size() && line[end] == '=';
}

// Whether the line's value ends with a "," (before blanks and a comment): the set goes on
// on the next line. Quoted text (with its escapes) is skipped.
bool continues(const std::string &line)
{
    char last = 0;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
                last = c;
            }
            continue;
        }
        if (c == '#') {
            break;
        }
        if (c == '"') {
            quoted = true;
        } else if (!isBlank(c)) {
            last = c;
        }
    }
    return last == ',';
}

bool isBlankOrComment(const std::string &line)
{
    size_t pos = skipBlanks(line, 0);
    return pos >= line.size() || line[pos] == '#';
}

// A value as the parser reads it back: quotes, backslashes and control bytes escaped,
// other bytes (UTF-8 included) as they are.
std::string quoted(const std::string &value)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct FilterHolder {
    Filter filter;
    FilterHolder() { filter_init(&filter); }
    ~FilterHolder() { filter_destroy(&filter); }
    FilterHolder(const FilterHolder &) = delete;
    FilterHolder &operator=(const FilterHolder &) = delete;
};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// Loads the text as the daemon loads the file. 0 or -1.
int load(const std::string &text, Filter &filter)
{
    std::string copy = text;
    std::unique_ptr<FILE, FileCloser> in(copy.empty() ? fopen("/dev/null", "rb")
                                                      : fmemopen(&copy[0], copy.size(), "rb"));
    return in ? filter_file_read_stream(&cs_filter_schema, &filter, in.get()) : -1;
}

std::vector<std::string> rulesOf(const Filter &filter)
{
    const value_type_string_set &set = filter.Common.black_path_prefix_selective_sync;
    return std::vector<std::string>(set.set, set.set + set.used);
}

// The text with every rule line (and the lines that continue one) of the [Common]
// sections replaced by one line per rule of `rules`, right after the first [Common]
// header, or in a new [Common] section at the end when the file has none.
std::string rewrite(const std::string &text, const std::vector<std::string> &rules)
{
    std::string block;
    for (const std::string &rule : rules) {
        block += std::string(kRuleKey) + " = " + quoted(rule) + "\n";
    }
    std::vector<std::string> lines = splitLines(text);
    std::string out;
    std::string section;
    bool placed = false;
    bool in_rule = false;
    for (const std::string &line : lines) {
        if (in_rule) {
            if (isBlankOrComment(line)) {
                out += line;
                continue;
            }
            // A continuation line of the rule's set: it goes with the rule.
            in_rule = continues(line);
            continue;
        }
        std::string header = sectionOf(line);
        if (!header.empty()) {
            section = header;
            out += line;
            if (section == kSection && !placed) {
                out += block;
                placed = true;
            }
            continue;
        }
        if (section == kSection && isRuleLine(line)) {
            in_rule = continues(line);
            continue;
        }
        out += line;
    }
    if (!placed && !rules.empty()) {
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += std::string("[") + kSection + "]\n" + block;
    }
    return out;
}

// The rewritten text, checked by loading it: it must hold exactly `rules`.
int rewriteChecked(const std::string &text, const std::vector<std::string> &rules, std::string &out,
                   std::string &error)
{
    out = rewrite(text, rules);
    std::vector<std::string> loaded;
    if (ReadPathRules(out, loaded) != 0 || loaded != rules) {
        error = "the filter file cannot be rewritten without changing its other rules";
        return -1;
    }
    return 0;
}

} // namespace

int ReadPathRules(const std::string &text, std::vector<std::string> &rules)
{
    FilterHolder holder;
    if (load(text, holder.filter) != 0) {
        return -1;
    }
    rules = rulesOf(holder.filter);
    return 0;
}

int AddPathRule(const std::string &text, const std::string &path, std::string &out,
                std::string &error)
{
    std::vector<std::string> rules;
    if (ReadPathRules(text, rules) != 0) {
        error = "the filter file does not load";
        return -1;
    }
    std::string line = std::string(kRuleKey) + " = " + quoted(path);
    if (path.size() > PARSER_MAX_STRING || line.size() > PARSER_MAX_LINE) {
        error = "the path is too long for a filter rule (at most " +
                std::to_string(PARSER_MAX_STRING) + " bytes)";
        return -1;
    }
    rules.push_back(path);
    return rewriteChecked(text, rules, out, error);
}

int RemovePathRules(const std::string &text, const std::string &path, std::string &out,
                    std::vector<std::string> &removed, std::string &error)
{
    std::vector<std::string> rules;
    if (ReadPathRules(text, rules) != 0) {
        error = "the filter file does not load";
        return -1;
    }
    std::vector<std::string> kept;
    for (const std::string &rule : rules) {
        (filter_path_covers(path.c_str(), rule.c_str()) ? removed : kept).push_back(rule);
    }
    if (removed.empty()) {
        out = text;
        return 0;
    }
    return rewriteChecked(text, kept, out, error);
}

const std::string *CoveringPathRule(const std::vector<std::string> &rules, const std::string &path)
{
    for (const std::string &rule : rules) {
        if (filter_path_covers(rule.c_str(), path.c_str())) {
            return &rule;
        }
    }
    return nullptr;
}
