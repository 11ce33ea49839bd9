// dralixctl disable, enable and restart: one printer of the running daemon
// taken out of service, put back, or given a fresh worker.
//
// The request is a file in the daemon's state folder (state.h: NAME.disabled
// or NAME.restart), which the runtime folder's "dralixd.statedir" names,
// and SIGUSR2 to the supervisor. Only root and the service's account
// (service_account()) may ask: the folder and the supervisor are theirs.
// The command waits until the printer's state file shows it done (disabled;
// no longer disabled; a new worker), sending the signal again meanwhile.
#pragma once

#include <cstdio>
#include <string>

enum class control_action { disable, enable, restart };

// How long the command waits for the daemon to show it done; an exchange
// in progress is finished first, which may take longer.
constexpr int CONTROL_WAIT_S = 20;

// Exit statuses: 0 done, 1 asked but not shown done within
// CONTROL_WAIT_S (the request stands) or not possible (no state folder),
// 2 no such printer among what the daemon serves, 3 dralixd not running,
// 4 this account may not ask (not root or the service's account), or the
// daemon's files cannot be read. Prints its outcome on `out`, a refusal or
// failure on `err`.
int run_control(std::FILE* out, std::FILE* err, control_action action, const std::string& name,
                const std::string& reason, const std::string& rundir);

// Whether the account `euid` may disable, enable and restart printers:
// root, or the service's account (a name or a user id).
bool may_control(unsigned euid, const std::string& service);
