// SPDX-License-Identifier: MPL-2.0
// A weekly schedule of bandwidth limits, as the configuration key limit_schedule gives it:
//
//   mon-fri 09:00-18:00 up=200KiB down=1MiB; sat,sun 00:00-24:00 up=0
//
// Entries are separated by ';'. Each names days (mon tue wed thu fri sat sun, lists with
// ',' and ranges with '-', a range may wrap past sunday), a span of the day HH:MM-HH:MM
// (start included, end excluded, 24:00 is the end of the day) and at least one of up=RATE
// and down=RATE. The first entry that holds the local time gives the limits it names; a
// direction it does not name, or a time no entry holds, keeps the plain limits.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class RateSchedule
{
public:
    struct Entry {
        unsigned days = 0; // bit d for tm_wday d (0 = sunday)
        int start = 0;     // minutes since midnight, included
        int end = 0;       // minutes since midnight, excluded
        bool has_up = false;
        bool has_down = false;
        uint64_t up = 0;
        uint64_t down = 0;
        std::string text; // the entry as written, for messages
    };

    // Reads the whole schedule; an empty text is an empty schedule. false with `error`
    // ("entry 'TEXT': reason") at the first bad entry; `out` is then left unchanged.
    static bool Parse(const std::string &text, RateSchedule &out, std::string &error);

    bool Empty() const { return entries_.empty(); }
    // The first entry holding that local time, or null.
    const Entry *Match(const struct tm &local) const;
    const std::vector<Entry> &Entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};
