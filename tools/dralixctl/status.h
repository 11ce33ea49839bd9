// dralixctl status: every configured printer with its worker, its state,
// its waiting requests and its last answer.
#pragma once

#include "conf.h"

#include <cstdio>
#include <string>
#include <vector>

struct printer_status {
    std::string name;
    int key = 0;
    std::string device;
    long worker = 0;            // living worker process, or 0
    std::string state;          // serving, starting, failing, restarting, stopped, not served, unknown
    bool served = true;         // an entry of the running daemon (else one of the file it does not serve)
    std::string unreadable;     // for unknown: the state file this account may not read
    long long failing_since = 0;
    long long failures = 0;
    std::string last_error;
    long waiting = -1;          // requests in the queue; -1: no queue
    long long served_at = 0;    // 0: never
    int served_letter = 0;
    int served_result = 0;
    long long exchange_since = 0;  // the exchange in progress began then (0: none known)
};

struct daemon_status {
    long supervisor = 0;  // living supervisor, or 0
    // Why this account cannot tell whether the daemon runs ("" when it
    // can): a runtime folder the daemon would refuse, or a file of it this
    // account may not read. The status is then unknown, never "not running".
    std::string unknown;
    std::vector<printer_status> printers;
};

// What the daemon of a runtime folder publishes about itself, read once.
struct daemon_view {
    long supervisor = 0;                 // living supervisor, or 0
    const conf_table* served = nullptr;  // its published entries, when it runs and publishes them
    std::string workdir;                 // the folder whose file it read ("" when not said)
    std::string unknown;                 // as in daemon_status
};

// Why the runtime folder `rundir` is not one a daemon would publish in, ""
// when it is (or does not exist): a link or no folder, a folder others may
// write, or one owned by an account (named) other than root, the
// service's, the caller's and that of the supervisor process its id file
// names. A daemon refuses such a folder, so what it holds was not written
// by one.
std::string runtime_folder_refusal(const std::string& rundir);

// Whether a daemon's supervisor publishes a living process id in `rundir`.
bool daemon_running(const std::string& rundir);

// Whether `rundir` holds a supervisor's process id file that this account
// may not read (so that whether that daemon runs is unknown).
bool supervisor_hidden(const std::string& rundir);

// Reads the supervisor's process id and the served entries of `rundir`.
// The entries live in a table of this function's own, replaced by its next
// call.
daemon_view view_daemon(const std::string& rundir);

// Gathers what the daemon `daemon` (of `rundir`) serves, from its
// published entries and its workers' state files, and marks the entries of
// `file` (when given) that it does not serve. When no daemon runs, the
// entries of `file` are shown stopped. Queue figures come from the system.
daemon_status gather_status(const conf_table* file, const std::string& rundir, const daemon_view& daemon);

// As an init script's status: 0 every served printer serving (or
// starting), 1 some printer failing or restarting, 3 no daemon running, 4
// unknown (the daemon's files cannot be read by this account, or its
// runtime folder is refused). A failing printer outweighs an unknown one.
int status_exit_code(const daemon_status& st);

// In the monitoring-plugin convention: 0 OK, 1 WARNING (a printer
// restarting), 2 CRITICAL (a printer failing, or no daemon), 3 UNKNOWN.
int status_plugin_code(const daemon_status& st);

void print_status_table(std::FILE* out, const daemon_status& st);
// One object of fixed shape: every field always present, null when absent.
void print_status_json(std::FILE* out, const daemon_status& st);
// One line "DRALIXD OK - text | perfdata", as monitoring plugins print.
void print_status_plugin(std::FILE* out, const daemon_status& st);
