// SPDX-License-Identifier: MPL-2.0
// When a burst of local removals is held for the user's word: more than `percent` % of the
// session's files and at least `min_files` of them, or at least `all_percent` % of a
// session of at least `all_min_files` files (so that `rm -r folder/*` of a small session
// is held too). Files only: folders do not count.
#pragma once

#include <cstdint>

struct RemovalHoldLimits {
    uint32_t percent = 50;
    uint64_t min_files = 100;
    uint32_t all_percent = 90;
    uint64_t all_min_files = 10;

    bool Holds(uint64_t files, uint64_t session_files) const
    {
        // In integers: files / session_files > percent / 100, without a division.
        const bool most = files >= min_files && files * 100 > session_files * percent;
        const bool nearly_all =
            session_files >= all_min_files && files * 100 >= session_files * all_percent;
        return most || nearly_all;
    }
};
