// SPDX-License-Identifier: MPL-2.0
#include "status-table.h"

#include "error-code.h"

namespace
{

// There is one row per SessionState, holding its name, a value that is kStatusExitNeedsUser for
// error and unavailable and 0 otherwise, a waiting kind and a description.
const StateRow kStates[] = {
    {STATE_IDLE, "idle", 0, WAIT_SETTLED,
     "connected, the last pull worked and nothing is pending"},
    {STATE_SYNCING, "syncing", 0, WAIT_GOES_ON, "files are pending or a pull is still to come"},
    {STATE_PAUSED, "paused", 0, WAIT_ENDS_IF_PENDING,
     "paused by the user or by a pausing condition; pending work waits"},
    {STATE_ERROR, "error", kStatusExitNeedsUser, WAIT_ENDS,
     "a condition stops the session until the user acts or it clears"},
    {STATE_UNAVAILABLE, "unavailable", kStatusExitNeedsUser, WAIT_ENDS,
     "the session folder is away; nothing is sent or received"},
    {STATE_STARTING, "starting", 0, WAIT_GOES_ON,
     "the daemon is being given its remembered sessions again"},
};

// There is one row per condition code, holding a title, the state it relates to, its effect on
// that state, a flag that is false only for ERR_REMOVAL_WAITS, and advice for the user.
const ConditionRow kConditions[] = {
    {ERR_FOLDER_UNAVAILABLE, "session folder unavailable", STATE_UNAVAILABLE, EFFECT_SETS_STATE,
     true, "mount the disk or put the folder back; the session goes on by itself"},
    {ERR_POSITION_BACKWARDS, "server change position went backwards", STATE_ERROR,
     EFFECT_SETS_STATE, true,
     "the server's journal was restored from an older copy: remove the session and add it "
     "again with a fresh --config-dir and --adopt"},
    {ERR_REMOVALS_HELD, "removals held for confirmation", STATE_ERROR, EFFECT_SETS_STATE, true,
     "aerolithctl confirm-removals sends them, discard-removals brings the files back"},
    {ERR_NAME_REFUSED, "name cannot be synced", STATE_SYNCING, EFFECT_LISTED, true,
     "rename the file; it stays local until then"},
    {ERR_FOLDER_NOT_WRITABLE, "local folder not writable", STATE_ERROR, EFFECT_WHEN_STUCK, true,
     "give the user write access to the folder named"},
    {ERR_UNEXPECTED_ANSWER, "unexpected server answer", STATE_ERROR, EFFECT_WHEN_STUCK, true,
     "the file named waits and is tried again (back-off up to 5 min); it stays pending and is "
     "never dropped"},
    {ERR_VIEW_MISSING, "view missing or not granted", STATE_ERROR, EFFECT_SETS_STATE, true,
     "check --view-id, or have the server's administrator grant the view; pulls are retried "
     "less and less often"},
    {ERR_SUBFOLDER_AWAY, "sub-folder away", STATE_SYNCING, EFFECT_LISTED, true,
     "mount the sub-folder's disk again; the rest of the session syncs meanwhile"},
    {ERR_REMOVAL_WAITS, "removal waits for the folder to be quiet", STATE_SYNCING,
     EFFECT_LISTED, false, "nothing: the removal goes once the folder has been quiet a moment"},
    {ERR_PAUSED_METERED, "transfers paused on a metered network", STATE_PAUSED, EFFECT_SETS_STATE, true,
     "the session goes on by itself on an unmetered network"},
    {ERR_PAUSED_BATTERY, "transfers paused on battery", STATE_PAUSED, EFFECT_SETS_STATE, true,
     "the session goes on by itself on mains power"},
};

} // namespace

bool IsPassingFailure(int code)
{
    // Only these four codes count; every other code, including 0, gives false.
    switch (code) {
    case ERR_IO:
    case ERR_SERVER:
    case ERR_TIMEOUT:
    case ERR_CH_CONNECTION_ABORT:
        return true;
    default:
        return false;
    }
}

const StateRow &StateRowOf(SessionState state)
{
    for (const StateRow &row : kStates) {
        if (row.state == state) {
            return row;
        }
    }
    // A state without a row falls back to the element at index STATE_SYNCING, so the result is
    // always a reference into kStates.
    return kStates[STATE_SYNCING];
}

// The lookup is exact and case-sensitive; "pause" is read as "paused" and "uptodate" as "idle",
// and an unknown name gives nullptr.
const StateRow *FindStateRow(const std::string &name)
{
    // Names of daemons from before the states, as their "status" member said them.
    const std::string plain = name == "uptodate" ? "idle" : name == "pause" ? "paused" : name;
    for (const StateRow &row : kStates) {
        if (plain == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// This is a linear scan, and codes without a row give nullptr.
const ConditionRow *FindConditionRow(int code)
{
    for (const ConditionRow &row : kConditions) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

const StateRow *StateRows(size_t &count)
{
    // The count comes from the array size, so adding a row needs no other change; the pointer
    // refers to static storage that lives for the whole program.
    count = sizeof(kStates) / sizeof(kStates[0]);
    return kStates;
}

const ConditionRow *ConditionRows(size_t &count)
{
    // As with the states, the count follows the array and the storage is static.
    count = sizeof(kConditions) / sizeof(kConditions[0]);
    return kConditions;
}
