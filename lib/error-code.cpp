// SPDX-License-Identifier: MPL-2.0
#include "error-code.h"

#include "status-table.h"

namespace
{

// Indexed by the absolute value of the code.
const char *const kErrorTexts[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "ZentOS disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
    "View missing/invalid",
    "no permission ",
    "pull event by path, but the path is missing",
    "connection about by setting flag",
    "Local Disk is full",
    "file locked or no permission",
    "ssl certificate verify fail",
    "permission is read-only",
};

} // namespace

// Looks a text up by the code's magnitude, so a code and its negation share one text: -4 and 4
// both give "Invalid argument".
const char *GetErrorString(int code)
{
    // Widen before negating: -INT_MIN does not fit an int.
    long long magnitude = code < 0 ? -static_cast<long long>(code) : code;
    // The bound is the table's entry count taken from sizeof, so appending a text widens the
    // accepted range with no other change; a magnitude of 26 or more answers "Unknown error".
    if (magnitude >= static_cast<long long>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0])))
        return "Unknown error";
    return kErrorTexts[magnitude];
}

const char *GetStatusErrorText(int code)
{
    const ConditionRow *row = FindConditionRow(code);
    // A row found for the code wins; only when none is found does the magnitude table above
    // answer.
    return row != nullptr ? row->text : GetErrorString(code);
}
