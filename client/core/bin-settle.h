// SPDX-License-Identifier: MPL-2.0
// What a stop (a crash, kill -9, a power loss) can leave in a session's working directory
// and recycle bin, settled when the session is added again and before its workers start:
//  - an object of the user that a worker had moved aside for a moment (swapped out by a
//    placement, taken away for a type change) goes back beside its path as a conflict copy,
//    unless it is the synced version (the server holds it) or the unplaced new version;
//  - a folder moved into the bin whose check had not finished is checked now, file by file,
//    and gets its rows in the bin's table;
//  - any other bin item without a row is compared with the content the session knows: if
//    all of it is known it gets a row (and ages out as usual), else it is kept and reported.
#pragma once

#include "client/core/registry.h"

void SettleLeftoversAtStart(const Registry::Entry &entry);
