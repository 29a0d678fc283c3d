// SPDX-License-Identifier: MPL-2.0
// The progress members of a session in "get_status": how far its current run of events has
// come, how fast and how long it still needs.
//
//   files_done, files_left       events finished in this run, events pending now
//   bytes_done, bytes_left       file data of the events with a known size, the data of the
//                                transfers under way included
//   files_unsized                pending events whose size is not known (a local change
//                                whose file was gone or unreadable when it was seen)
//   bytes_per_second             over the last seconds (0 while nothing is known yet)
//   seconds_left                 bytes_left at that rate; only when it can be estimated
#pragma once

#include "protocol/object.h"

#include <cstdint>

void AddSessionProgress(PObject &item, uint64_t sess_id);
