// SPDX-License-Identifier: MPL-2.0
// Reading and matching the weekly schedule of bandwidth limits.
#include "rate-schedule.h"

#include "rate-limit.h"

#include <cstdio>
#include <sstream>

namespace
{

// The index order follows the numbering of struct tm's tm_wday, where Sunday is 0, so a day's bit
// in an entry's mask is the bit that Match tests.
const char *const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Only spaces and tabs are stripped, at both ends; a piece made only of them comes back empty, and
// Parse then skips it.
std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last + 1 - first);
}

int DayIndex(const std::string &name)
{
    // The match is exact and case-sensitive against the lowercase names, so "Mon" gives -1.
    for (int d = 0; d < 7; ++d) {
        if (name == kDays[d])
            return d;
    }
    return -1;
}

// "mon-fri,sun": the bit mask of the days, or false with the reason.
bool ParseDays(const std::string &text, unsigned &days, std::string &why)
{
    std::stringstream items(text);
    std::string item;
    days = 0;
    // Each comma-separated item is one day or a "from-to" range; an empty item, as in "mon,,tue",
    // or a range with an empty end, as in "mon-", finds no day and fails.
    while (std::getline(items, item, ',')) {
        size_t dash = item.find('-');
        int from = DayIndex(item.substr(0, dash));
        int to = dash == std::string::npos ? from : DayIndex(item.substr(dash + 1));
        if (from < 0 || to < 0) {
            why = "unknown day '" + item + "' (mon, tue, wed, thu, fri, sat, sun)";
            return false;
        }
        // A range may wrap past Saturday: "fri-mon" sets fri, sat, sun and mon, while "mon-mon"
        // sets mon alone.
        for (int d = from;; d = (d + 1) % 7) {
            days |= 1u << d;
            if (d == to)
                break;
        }
    }
    // This is reached for empty text, where getline yields no item at all.
    if (days == 0) {
        why = "no day named";
        return false;
    }
    return true;
}

// "HH:MM" with HH:MM no later than 24:00: minutes since midnight, or -1.
int ParseClock(const std::string &text)
{
    unsigned hours = 0;
    unsigned minutes = 0;
    int used = 0;
    // The text must be exactly five characters, with both numbers read and all five characters
    // consumed; "24:00" (1440) is allowed so that it can end a day, while "24:01" and "12:60" give
    // -1.
    if (text.size() != 5 || std::sscanf(text.c_str(), "%2u:%2u%n", &hours, &minutes, &used) != 2 ||
        used != 5 || minutes > 59 || hours * 60 + minutes > 24 * 60)
        return -1;
    return static_cast<int>(hours * 60 + minutes);
}

bool ParseSpan(const std::string &text, RateSchedule::Entry &entry, std::string &why)
{
    size_t dash = text.find('-');
    // Without a dash, both bounds stay -1 and fail below; "09:00-17:00" gives start 540 and end
    // 1020.
    entry.start = dash == std::string::npos ? -1 : ParseClock(text.substr(0, dash));
    entry.end = dash == std::string::npos ? -1 : ParseClock(text.substr(dash + 1));
    if (entry.start < 0 || entry.end < 0) {
        why = "a span HH:MM-HH:MM is expected, not '" + text + "'";
        return false;
    }
    // Match treats spans as half-open, so an equal end could never match; "22:00-02:00" is refused
    // here.
    if (entry.end <= entry.start) {
        why = "the span ends before it starts (write a span past midnight as two entries)";
        return false;
    }
    return true;
}

bool ParseLimit(const std::string &word, RateSchedule::Entry &entry, std::string &why)
{
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    bool up = key == "up";
    // The key must be exactly "up" or "down", and a word without '=' fails here too.
    if (eq == std::string::npos || (!up && key != "down")) {
        why = "up=RATE or down=RATE is expected, not '" + word + "'";
        return false;
    }
    // A later up= or down= word in the same entry replaces the rate set by an earlier one.
    uint64_t rate = 0;
    if (!ParseRate(word.substr(eq + 1), rate, why))
        return false;
    (up ? entry.has_up : entry.has_down) = true;
    (up ? entry.up : entry.down) = rate;
    return true;
}

bool ParseEntry(const std::string &text, RateSchedule::Entry &entry, std::string &why)
{
    std::stringstream words(text);
    std::string days;
    std::string span;
    // Missing words leave these strings empty, and ParseDays and ParseSpan then refuse them.
    words >> days >> span;
    if (!ParseDays(days, entry.days, why) || !ParseSpan(span, entry, why))
        return false;
    std::string word;
    while (words >> word) {
        if (!ParseLimit(word, entry, why))
            return false;
    }
    if (!entry.has_up && !entry.has_down) {
        why = "no limit named (up=RATE, down=RATE)";
        return false;
    }
    return true;
}

} // namespace

// Entries are separated by ';' and blank pieces are skipped, so a trailing ';' is harmless.
// Results collect in a local schedule and reach out only on success, so out is untouched on error;
// empty text yields an empty schedule and true.
bool RateSchedule::Parse(const std::string &text, RateSchedule &out, std::string &error)
{
    RateSchedule parsed;
    std::stringstream entries(text);
    std::string piece;
    while (std::getline(entries, piece, ';')) {
        Entry entry;
        entry.text = Trim(piece);
        if (entry.text.empty())
            continue;
        std::string why;
        if (!ParseEntry(entry.text, entry, why)) {
            error = "entry '" + entry.text + "': " + why;
            return false;
        }
        parsed.entries_.push_back(entry);
    }
    out = parsed;
    return true;
}

// Entries are tried in order, and the first whose day bit is set and whose [start, end) span holds
// the minute wins, so an earlier entry shadows a later overlapping one. At 17:00 (minute 1020),
// "09:00-17:00" no longer matches. The returned pointer points into entries_.
const RateSchedule::Entry *RateSchedule::Match(const struct tm &local) const
{
    int minute = local.tm_hour * 60 + local.tm_min;
    for (const Entry &entry : entries_) {
        if ((entry.days & (1u << local.tm_wday)) != 0 && minute >= entry.start && minute < entry.end)
            return &entry;
    }
    return nullptr;
}
