// SPDX-License-Identifier: MPL-2.0
#include "ctl-history-words.h"

#include <cctype>
#include <limits>

bool parseDuration(const std::string &text, uint64_t &seconds)
{
    // The shortest accepted text is one digit plus the unit letter.
    if (text.size() < 2) {
        return false;
    }
    uint64_t unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        return false;
    }
    // A span longer than a few thousand years is a typing mistake; the bound also keeps
    // the multiplication from overflowing.
    const uint64_t max_count = std::numeric_limits<uint32_t>::max() / unit;
    // Checking after each digit keeps `count` at or below `max_count`, so the next `count * 10 +
    // 9` cannot overflow; for days `max_count` is 4294967295 / 86400 = 49710, so "49711d" is
    // refused.
    uint64_t count = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        // Signs, spaces and decimal points are refused, so "+5m" and "1.5h" are false.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        count = count * 10 + static_cast<uint64_t>(text[i] - '0');
        if (count > max_count) {
            return false;
        }
    }
    // "0s" and "000m" are refused, because a zero span is not a span.
    if (count == 0) {
        return false;
    }
    seconds = count * unit;
    return true;
}

std::string lexicalPath(const std::string &cwd, const std::string &path)
{
    // A relative path is joined to `cwd`; the extra slash this may add is harmless because empty
    // parts are dropped below.
    const std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
    std::vector<std::string> parts;
    size_t start = 0;
    // `<=` lets the part after the last slash be read; with cwd "/a/b" and path "../c/./d/", the
    // parts go a, b, then b is popped, then c, d, giving "/a/c/d".
    while (start <= whole.size()) {
        size_t end = whole.find('/', start);
        if (end == std::string::npos) {
            end = whole.size();
        }
        std::string part = whole.substr(start, end - start);
        if (part == "..") {
            // ".." at the top is dropped, so "/../x" becomes "/x".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string &part : parts) {
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

bool pathInsideFolder(const std::string &path, const std::string &folder, std::string &inside)
{
    // Every absolute path lies inside "/", and its path inside is the path itself.
    if (folder == "/") {
        inside = path;
        return true;
    }
    if (path == folder) {
        inside = "/";
        return true;
    }
    // The slash check stops folder "/s/docs" from claiming "/s/docs2/f"; "/s/docs/a/b" gives
    // "/a/b". `folder` must carry no trailing slash.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        path[folder.size()] == '/') {
        inside = path.substr(folder.size());
        return true;
    }
    return false;
}

bool sessionOfPath(const std::string &path,
                   const std::vector<std::pair<uint64_t, std::string>> &folders,
                   uint64_t &session, std::string &inside)
{
    size_t best = 0;
    bool found = false;
    for (const auto &folder : folders) {
        std::string here;
        if (pathInsideFolder(path, folder.second, here) &&
            (!found || folder.second.size() > best)) {
            found = true;
            best = folder.second.size();
            session = folder.first;
            inside = here;
        }
    }
    return found;
}
