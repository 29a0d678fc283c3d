// SPDX-License-Identifier: MPL-2.0
// The verbs of aerolithctl. Each returns the process exit status (ExitCode).
#pragma once

#include "ctl-args.h"

#include <vector>

// Each verb gets the global options already taken out of the command line (opt.args holds only its
// own words) and its Args parsed from them against its VerbDef; what it returns becomes the
// process exit status.
int commandInit(const Options &opt, Args &args);
int commandStart(const Options &opt, Args &args);
int commandSend(const Options &opt, Args &args);
int commandLink(const Options &opt, Args &args);
int commandUnlink(const Options &opt, Args &args);
int commandStop(const Options &opt, Args &args);
// Without --watch, returns the failing exit status of the get_status exchange, or the highest
// status_exit of any session's state row, raised to kStatusExitNeedsUser by any failed connection;
// with --watch, EXIT_OK once interrupted.
int commandStatus(const Options &opt, Args &args);
// --timeout is 1 to 86400 * 365 seconds (default 300); returns EXIT_OK when idle, EXIT_STUCK at
// once for a session that cannot get there by itself, EXIT_TIMEOUT at the deadline, or the
// exchange's failing status.
int commandWaitIdle(const Options &opt, Args &args);
int commandConnect(const Options &opt, Args &args);
int commandReconnect(const Options &opt, Args &args);
int commandDisconnect(const Options &opt, Args &args);
int commandAddSession(const Options &opt, Args &args);
int commandRemoveSession(const Options &opt, Args &args);
int commandPause(const Options &opt, Args &args);
int commandResume(const Options &opt, Args &args);
int commandReloadSession(const Options &opt, Args &args);
int commandRescan(const Options &opt, Args &args);
int commandExclude(const Options &opt, Args &args);
int commandInclude(const Options &opt, Args &args);
int commandAddEvent(const Options &opt, Args &args);
int commandConfirmRemovals(const Options &opt, Args &args);
int commandDiscardRemovals(const Options &opt, Args &args);
int commandHistory(const Options &opt, Args &args);
int commandRemoved(const Options &opt, Args &args);
int commandConflicts(const Options &opt, Args &args);
int commandBin(const Options &opt, Args &args);
int commandLog(const Options &opt, Args &args);
int commandLimit(const Options &opt, Args &args);
int commandMetered(const Options &opt, Args &args);

// The options of connect and reconnect, one per key of a connection message.
std::vector<OptionDef> connectionOptions(bool with_reload);
