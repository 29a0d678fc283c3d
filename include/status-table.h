// SPDX-License-Identifier: MPL-2.0
// The one table of what a session can be in: the states the status answer reports and every
// condition the daemon reports with its own code, each with the state it puts the session
// in, its text, what `aerolithctl status` exits with, what `aerolithctl wait-idle` does and
// whether the user is notified. The daemon's status answer and aerolithctl both read it, so
// a new condition is one new row.
#pragma once

#include <cstddef>
#include <string>

enum SessionState {
    STATE_IDLE,        // connected, the last pull worked, nothing pending
    STATE_SYNCING,     // work pending or a pull not yet done
    STATE_PAUSED,      // by the user, or by a condition that pauses (metered, battery)
    STATE_ERROR,       // stopped by a condition that needs the user
    STATE_UNAVAILABLE, // the session folder is away
    STATE_STARTING,    // the daemon is being given its remembered sessions again
};

// What `wait-idle` does about a session.
enum WaitIdleRule {
    WAIT_SETTLED,         // counts as idle
    WAIT_GOES_ON,         // waits for the session to settle
    WAIT_ENDS,            // ends at once, naming the session and the reason
    WAIT_ENDS_IF_PENDING, // ends at once when work is pending, else counts as idle
};

// `aerolithctl status` exits 0 while every session syncs, idles, starts or is paused, and
// this when a session is in error or unavailable or a connection failed.
const int kStatusExitNeedsUser = 1;
// `aerolithctl wait-idle` exits with this when a session cannot become idle by itself.
const int kWaitIdleExitStuck = 5;

struct StateRow {
    SessionState state;
    const char *name; // "state" in the status answer
    int status_exit;
    WaitIdleRule wait_idle;
    const char *meaning;
};

// How a condition bears on the session's state.
enum ConditionEffect {
    EFFECT_SETS_STATE,    // the session is in `state` while the condition lasts
    EFFECT_WHEN_STUCK,    // in `state` only when every pending event waits on a failure
    EFFECT_LISTED,        // listed with the session; its state stays syncing or idle
};

struct ConditionRow {
    int code;
    const char *text;
    SessionState state;
    ConditionEffect effect;
    bool notifies;
    const char *remedy;
};

// A failure that ends by itself once the server answers again (it restarts, the network
// comes back): `wait-idle` gives it this long before it ends, instead of ending at once.
const int kPassingFailureGraceSeconds = 30;
bool IsPassingFailure(int code);

const StateRow &StateRowOf(SessionState state);
// The row of a state name of the status answer (older daemons' "uptodate" and "pause"
// included); nullptr for a name not in the table.
const StateRow *FindStateRow(const std::string &name);
// The row of one of the daemon's own codes; nullptr for any other code.
const ConditionRow *FindConditionRow(int code);

// The whole tables, in the order the README lists them.
const StateRow *StateRows(size_t &count);
const ConditionRow *ConditionRows(size_t &count);
