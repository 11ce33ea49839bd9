// What each dralixd worker publishes about its printer in the runtime
// folder, for dralixctl status and for the worker that follows it.
//
// The runtime folder is $RUNTIME_DIRECTORY (set by systemd from the unit's
// RuntimeDirectory=), else "dralixd.run" inside the working folder, so that
// daemons started by hand in different folders never share one. It holds
// "dralixd.pid" (the supervisor), "dralixd.served" (the entries the
// supervisor serves, rewritten at start and on every reload),
// "dralixd.config" (the outcome of the last reading of the configuration
// file: at start and on every reload, accepted or refused) and one
// "NAME.state" file per printer, a few "field=value" lines replaced whole
// on every change.
#pragma once

#include "conf.h"

#include <functional>
#include <string>
#include <string_view>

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

// The readers of the state, configuration-outcome and disable files below
// share one reading of their "field=value" lines: `take(field, value)` for
// each line of `text` in order, the field being what comes before the line's
// first '=' and the value the rest up to the line end ('=' and any other
// byte, NUL included, kept). A line without '=' (an empty one too) is
// skipped, a field given twice is taken twice (the later wins where a
// reader stores it), and a last line without its line end still counts. It
// bounds nothing itself: each reader bounds the whole file first.
void for_each_field(std::string_view text, const std::function<void(std::string_view, std::string_view)>& take);

enum class printer_phase { starting, serving, failing, disabled };

// What became of a request, for the counters: carried out with status 0,
// with another status of the printer's (1002 included), no reply (1000),
// not delivered (1001), port not opened (1008), refused before it was
// carried out, or a letter that has no exchange (the record came back as
// received). Their names are the metrics' "outcome" labels.
enum class request_outcome { ok, status, no_reply, not_delivered, port_failed, refused, no_exchange };
constexpr int REQUEST_OUTCOMES = 7;
const char* outcome_name(request_outcome outcome);
// The outcome of a request answered with `result_code`, `exchanged` when
// its letter has an exchange with the printer.
request_outcome outcome_of(int result_code, bool exchanged);

// Upper bounds of the exchange-time buckets, in microseconds. A short
// command and its status reply (some 25 bytes with the frames and the ACK)
// take about 2 ms on the wire at 115200 baud and 25 ms at 9600; a full
// 255-byte reply about 25 ms and 0.27 s; a printer that prints or cuts
// answers within seconds; the ACK wait ends at 10 s. Beyond the last bound:
// the long reply time-outs.
constexpr long long EXCHANGE_BUCKET_US[] = {2'000,   5'000,   10'000,    20'000,    50'000,    100'000,
                                            250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 15'000'000};
constexpr int EXCHANGE_BUCKETS = sizeof EXCHANGE_BUCKET_US / sizeof EXCHANGE_BUCKET_US[0];

// A printer's counters, kept by the daemon across its workers' restarts and
// reloads that leave its entry as it was; they start from 0 when the daemon
// starts or the entry changes.
struct printer_counters {
    long long requests[REQUEST_OUTCOMES] = {};  // by request_outcome
    long long port_failures = 0;  // the port (or the device server) could not be opened, or was lost
    long long port_reopens = 0;   // a serial port opened again by a worker that took over from another
    long long reconnects = 0;     // the same for a device server's connection
    // Exchanges by time taken: one count per bucket (not cumulative), the
    // last for those beyond every bound; and their total time.
    long long exchange_buckets[EXCHANGE_BUCKETS + 1] = {};
    long long exchange_us = 0;
};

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
    // An operator's disable (dralixctl disable), while it lasts.
    long long disabled_since = 0;  // wall-clock seconds (0: not disabled)
    std::string disabled_reason;   // the operator's text, one line ("" when none was given)
    printer_counters counters;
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

// The outcome of the supervisor's last reading of its configuration file.
// Generation 1 is the reading at start; each reload adds one, accepted or
// refused, so that a reader tells a new outcome from the one it saw.
struct config_result {
    long pid = 0;               // the supervisor
    long long generation = 0;
    bool accepted = false;
    long long at = 0;           // wall-clock seconds
    std::string reason;         // a refusal's first line, without "ERRO: "
};

// Replaces "dralixd.config" in `dir`: "pid=", "generation=",
// "result=accepted|refused", "at=" and "reason=" lines.
bool save_config_result(const std::string& dir, const config_result& r);
// Reads it; false (and `r` untouched) as load_state.
bool load_config_result(const std::string& dir, config_result& r);
// The state folder: what outlives a daemon's run. $STATE_DIRECTORY (set
// by systemd from the unit's StateDirectory=), else "dralixd.state" inside
// the working folder (`workdir`, "" for the current one). It holds one
// "NAME.disabled" file per printer an operator disabled and, for a moment,
// "NAME.restart", a restart asked for and not yet carried out. Only root
// and the daemon's account may write it: it is the daemon's control
// channel (dralixctl disable, enable, restart write there and send the
// supervisor SIGUSR2).
std::string state_dir(const std::string& workdir = "");

// The folder and its files are the daemon's account's alone.
constexpr unsigned STATE_DIR_MODE = 0700;

// The name of the file in the runtime folder that gives the running
// daemon's state folder (one line, its absolute path) to dralixctl.
constexpr const char* STATE_DIR_NOTE_NAME = "dralixd.statedir";

// Creates the state folder (STATE_DIR_MODE) when missing and checks that
// it is this account's own: a folder, not a link, owned by this account
// and open to no other. "" when it is; else why not, in Portuguese as the
// daemon's refusal line says it.
std::string check_state_dir(const std::string& dir);

// NAME.disabled and NAME.restart in `dir`, the name escaped.
std::string disabled_path(const std::string& dir, const char* name);
std::string restart_path(const std::string& dir, const char* name);

// The longest reason kept; a longer one is cut.
constexpr std::size_t DISABLED_REASON_MAX = 200;

// A reason as it is kept and shown: cut to DISABLED_REASON_MAX bytes, and
// every byte below 0x20 and 0x7F a blank, so that it stays one line.
std::string clean_reason(const std::string& reason);

// Reads a disable file ("since=SECONDS", "reason=TEXT"); false when there
// is none, or it is not a plain file of at most 4 KiB. The reason comes
// back cleaned (clean_reason): the file is read as any account may have
// left it.
bool load_disabled(const std::string& path, long long& since, std::string& reason);

// Writes one, replaced whole (replace_file), with the reason cleaned.
bool save_disabled(const std::string& path, long long since, const std::string& reason);
