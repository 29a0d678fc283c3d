// SPDX-License-Identifier: MPL-2.0
#include "ctl-signals.h"

#include <csignal>

namespace
{

// Set only by the handler and read by stopSignal; sig_atomic_t makes the store atomic with respect
// to the handler, and a later signal overwrites the earlier number.
volatile sig_atomic_t g_stop_signal = 0;

void onStopSignal(int sig)
{
    g_stop_signal = sig;
}

} // namespace

void catchStopSignals()
{
    // sa_flags stays zero, so no SA_RESTART: a call blocked when the signal arrives may fail with
    // EINTR instead of resuming.
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int stopSignal()
{
    return g_stop_signal;
}
