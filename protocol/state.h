// What each dralixd worker publishes about its printer in the runtime
// folder, for dralixctl status and for the worker that follows it.
//
// The runtime folder is $RUNTIME_DIRECTORY (set by systemd from the unit's
// RuntimeDirectory=), else "dralixd.run" inside the working folder, so that
// daemons started by hand in different folders never share one. It holds
// "dralixd.pid" (the supervisor), "dralixd.served" (the entries the
// supervisor serves, rewritten at start and on every reload) and one
// "NAME.state" file per printer, a few "field=value" lines replaced whole
// on every change.
#pragma once

#include "conf.h"

#include <string>

// The runtime folder for a daemon whose working folder is `workdir` ("" for
// the current one).
std::string runtime_dir(const std::string& workdir = "");

// The runtime folder and the files in it are readable by every local
// account and writable by the daemon alone: they hold no request's bytes
// and no secret (process ids, phases, times, counts, command letters,
// result codes, the daemon's failure lines and the served entries as the
// configuration file states them).
constexpr unsigned RUNTIME_DIR_MODE = 0755;
constexpr unsigned RUNTIME_FILE_MODE = 0644;

// Creates the runtime folder (RUNTIME_DIR_MODE) when missing and checks that it is
// this account's own: a folder (not a link), owned by this account and
// writable by no other. "" when it is; else why not, as the daemon's
// refusal line says it.
std::string check_runtime_dir(const std::string& dir);

// Replaces the file at `path` whole with `text`: written to `path`.new,
// created afresh (O_EXCL, O_NOFOLLOW: never through a link) with
// RUNTIME_FILE_MODE whatever the umask, then renamed
// over `path`. False with errno on failure (nothing left behind).
bool replace_file(const std::string& path, const std::string& text);

enum class printer_phase { starting, serving, failing };

struct printer_state {
    long pid = 0;
    printer_phase phase = printer_phase::starting;
    long long failing_since = 0;   // wall-clock seconds of the first failure of the run
    std::string last_error;        // the last failure line, without "ERRO: " and the line end
    long long failures = 0;        // failures since failing_since
    long long unreported = 0;      // failures not yet counted in a printed line
    long long printed_at = 0;      // monotonic milliseconds of the last printed failure line
    long long served_at = 0;       // wall-clock seconds of the last reply
    int served_letter = 0;         // its command letter
    int served_result = 0;         // its result_code
    long long served_count = 0;    // requests answered since the daemon started
    long long exchange_since = 0;  // wall-clock seconds the exchange in progress began (0: none)
    long long client_gone_at = 0;  // monotonic milliseconds of the last "client gone" line (0: never)
    long long reply_dropped_at = 0;  // the same for the last "reply dropped" line
};

// `name` as part of a file name in the runtime folder: every byte other
// than letters, digits, '.', '_' and '-' written as %XX, so that different
// names never share a file and none leaves the folder.
std::string escaped_file_name(const char* name);

// The state file of the printer `name` in `dir`: NAME.state, the name
// escaped (escaped_file_name).
std::string state_path(const std::string& dir, const char* name);

// Reads a state file; false (and `st` untouched) when there is none, or it
// is a link, not a plain file, or larger than a state file can be (16 KiB),
// with errno saying which (ENOENT, ELOOP, EINVAL, EFBIG; EACCES when this
// account may not read it).
bool load_state(const std::string& path, printer_state& st);
// Replaces the state file whole (a new file renamed over the old). When
// the file system has no room for a new file (ENOSPC, EDQUOT), the old file
// is overwritten where it lies if the new text fits the room it takes, so
// that it stays true; false with that errno all the same.
bool save_state(const std::string& path, const printer_state& st);

const char* phase_name(printer_phase phase);

// The served entries: a first line "workdir=PATH" (the folder whose
// arq_conf.dat the daemon read), then one line per entry: name, key, speed
// code, options and the device path (last, so that it may hold anything
// but a line end).
bool save_served(const std::string& dir, const conf_table& conf, const std::string& workdir);
// Reads them; false (and `conf` untouched) when there is no such file, with
// errno as load_state gives it.
bool load_served(const std::string& dir, conf_table& conf, std::string& workdir);
