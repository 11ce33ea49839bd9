// dralixctl watch: follows the daemon's runtime folder with inotify and
// prints one JSON line per event; with a command, runs it once per event,
// one at a time, each bounded by a time-out.
//
// Events: "failing" (a printer's phase becomes failing; once until it is
// "restored", whatever its worker restarts in between), "restored" (it
// serves again), "in_doubt" (its last reply carried 1000 or 1001),
// "disabled" and "enabled" (its phase becomes or leaves "disabled"),
// "started" and "stopped" (the supervisor), "reloaded" and "refused" (a
// reload of the configuration file). Watch starts from the folder as it
// finds it and reports only what changes after that.
#pragma once

#include "state.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One printer as its state file shows it (fields that are missing stay 0
// or empty; phases this program does not know are kept as written).
struct watched_printer {
    std::string phase;
    std::string last_error;
    long long failing_since = 0;
    long long served_at = 0;
    long long served_count = 0;
    int served_result = 0;
    int served_letter = 0;
    long long disabled_since = 0;
    std::string disabled_reason;
};

// The runtime folder at one moment.
struct watched_folder {
    long supervisor = 0;  // the living supervisor's process id; 0 when none
    std::map<std::string, watched_printer> printers;  // by printer name
    bool has_config = false;
    config_result config;
};

struct watch_event {
    std::string kind;     // "failing", "restored", ...
    std::string printer;  // empty for the daemon's events
    std::string reason;   // failure line, result text, disable or refusal reason
    long long time = 0;   // wall-clock seconds the event was seen
    // Further fields, with their JSON values (numbers, or texts already
    // quoted) and their environment names.
    std::vector<std::pair<std::string, std::string>> json_fields;
    std::vector<std::pair<std::string, std::string>> env_fields;
};

// What watch remembers between two looks at the folder.
struct watch_memory {
    watched_folder last;
    std::set<std::string> alarmed;   // printers reported failing, not yet restored
    std::set<std::string> disabled;  // printers reported disabled
};

// Reads the runtime folder: the supervisor's process id file (kept only
// when the process lives), the state files and the configuration outcome.
watched_folder read_watched_folder(const std::string& rundir);

// Starts from `now` without events (what watch finds when it starts).
void remember(watch_memory& memory, const watched_folder& now);

// The events between what `memory` holds and `now`, in a fixed order
// (daemon, configuration, printers by name); `memory` then holds `now`.
std::vector<watch_event> changes(watch_memory& memory, const watched_folder& now, long long wall_seconds);

// One line of JSON, without the line end.
std::string event_json(const watch_event& ev);

struct watch_options {
    std::string rundir;
    std::string command;             // empty: print only
    long long quiet_seconds = 60;    // per printer and kind
    long long timeout_seconds = 30;  // per command
};

// Follows the folder until SIGTERM or SIGINT (exit status 0), or a failure
// to follow it (1).
int run_watch(const watch_options& options);
