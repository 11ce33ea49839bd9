// dralixctl: "status [--json]", "metrics", "check [FILE]", "watch" and
// "disable", "enable", "restart" of one printer for dralixd's operators.
#include "check.h"
#include "control.h"
#include "conf.h"
#include "metrics.h"
#include "paths.h"
#include "shown_text.h"
#include "state.h"
#include "status.h"
#include "watch.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the command line into one call: run_watch, run_control, report_check, or the printing of
// status or metrics. Options are read in stages, before the command, after it and, for disable,
// enable and restart, after the name; they gather in main's locals, which the branches then test
// for stray words and options. working_folder and runtime_folder choose where to look. Status and
// metrics share one path: a single view_daemon result and the configuration go into one
// daemon_status, which is then printed in the form asked for. Wrong usage ends with status 2.
constexpr const char* CONF_NAME = CONF_FILE_NAME;

void usage(std::FILE* out) {
    std::fputs("usage: dralixctl [-C DIR] [--runtime-dir DIR] status [--json | --plugin]\n"
               "       dralixctl [-C DIR] [--runtime-dir DIR] metrics [--textfile DIR]\n"
               "       dralixctl [-C DIR] check [--user NAME] [FILE]\n"
               "       dralixctl [--runtime-dir DIR] watch [--exec CMD] [--quiet-interval S] [--timeout S]\n"
               "       dralixctl [-C DIR] [--runtime-dir DIR] disable NAME [--reason TEXT]\n"
               "       dralixctl [-C DIR] [--runtime-dir DIR] enable NAME | restart NAME\n"
               "       dralixctl --help | --version\n"
               "status exits 0 when every printer of the running daemon serves, 1 when one is failing,\n"
               "3 when dralixd is not running, 4 when that is unknown (as an init script's status);\n"
               "with --plugin, as a monitoring plugin (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).\n"
               "A disabled printer counts as serving for status (0) and as WARNING for --plugin.\n"
               "metrics prints the Prometheus text format; with --textfile, writes DIR/dralixd.prom.\n"
               "check exits 1 when the daemon would refuse the file.\n"
               "watch prints one JSON line per event until stopped; --exec runs CMD for each.\n"
               "disable, enable and restart (root or the service's account only) exit 0 once done,\n"
               "1 when not shown done in time, 2 for a printer not served, 3 when dralixd is not\n"
               "running, 4 when this account may not.\n",
               out);
}

// Also false when this account may not search a folder on the way; access judges by the real user
// id, not the effective one.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The daemon's working folder: -C, else this folder when it holds the
// file, else $DRALIX_CONF_DIR or the packaged service's.
std::string working_folder(const char* given) {
    if (given != nullptr) return given;
    return exists(CONF_NAME) ? "." : default_conf_dir();
}

// Where the running daemon publishes its state: --runtime-dir, else
// RUNTIME_DIRECTORY, else the first of the working folder's own and the
// packaged service's whose daemon runs (or may run: its process id is not
// this account's to read). The folder of a daemon that is not running
// never wins over one that runs.
std::string runtime_folder(const char* given, const std::string& workdir) {
    if (given != nullptr) return given;
    if (std::getenv("RUNTIME_DIRECTORY") != nullptr) return runtime_dir(workdir);
    const std::string own = runtime_dir(workdir);
    // Being there is not enough: the folder must also pass runtime_folder_refusal before it is
    // asked about a daemon. A supervisor merely hidden from this account keeps the folder too,
    // rather than sending the caller to the packaged service's.
    if (exists(own) && runtime_folder_refusal(own).empty() && (daemon_running(own) || supervisor_hidden(own))) {
        return own;
    }
    return SERVICE_RUNTIME_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = nullptr;
    const char* run = nullptr;
    bool json = false;
    bool plugin = false;
    const char* user = nullptr;
    const char* exec = nullptr;
    long long quiet = 60;
    long long timeout = 30;
    bool watch_opts = false;
    // A whole number of seconds, at least `least`; -1 when it is not one.
    const auto seconds = [](const char* text, long long least) -> long long {
        char* end = nullptr;
        // strtoll sets errno only on failure, so an old value must be cleared or a good number
        // would be refused.
        errno = 0;
        const long long v = std::strtoll(text, &end, 10);
        // end != text refuses a text without digits, and the test of *end refuses a tail. With
        // least 1, "30" gives 30, while "0", "1.5" and "90000" (more than a day's 86400 seconds)
        // give -1.
        return errno == 0 && end != text && *end == '\0' && v >= least && v <= 86400 ? v : -1;
    };
    const char* reason = nullptr;
    const char* textfile = nullptr;
    // The last column is what getopt_long returns and the switch below tests. Only C, h and V are
    // also short options; the other letters serve just as codes. The row of nulls ends the table.
    static const option longs[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"runtime-dir", required_argument, nullptr, 'r'},
        {"json", no_argument, nullptr, 'j'},
        {"plugin", no_argument, nullptr, 'p'},
        {"user", required_argument, nullptr, 'u'},
        {"exec", required_argument, nullptr, 'x'},
        {"quiet-interval", required_argument, nullptr, 'q'},
        {"timeout", required_argument, nullptr, 't'},
        {"reason", required_argument, nullptr, 'R'},
        {"textfile", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Reads options up to the next word; an exit status when the run ends here.
    const auto read_options = [&]() -> int {
        int opt;
        // The leading + stops at the first word that is no option, so optind is left at the
        // command or the name. A later call goes on from optind, and options set earlier keep
        // their values: "--json status" and "status --json" end up alike.
        while ((opt = getopt_long(argc, argv, "+C:hV", longs, nullptr)) != -1) {
            switch (opt) {
            case 'C': dir = optarg; break;
            case 'r': run = optarg; break;
            case 'j': json = true; break;
            case 'p': plugin = true; break;
            case 'u': user = optarg; break;
            case 'x': exec = optarg; watch_opts = true; break;
            case 'q':
                watch_opts = true;
                if ((quiet = seconds(optarg, 0)) < 0) {
                    usage(stderr);
                    return 2;
                }
                break;
            case 't':
                watch_opts = true;
                if ((timeout = seconds(optarg, 1)) < 0) {
                    usage(stderr);
                    return 2;
                }
                break;
            case 'R': reason = optarg; break;
            case 'T': textfile = optarg; break;
            case 'h': usage(stdout); return 0;
            case 'V': std::fputs("dralixctl " TOOLS_VERSION "\n", stdout); return 0;
            default: usage(stderr); return 2;
            }
        }
        // Outside the exit statuses, since 0 already means that the help or the version was
        // printed; callers go on only for a negative value.
        return -1;
    };
    if (const int status = read_options(); status >= 0) return status;
    if (optind >= argc) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[optind++];
    // Options may also follow the command.
    if (const int status = read_options(); status >= 0) return status;
    const std::string workdir = working_folder(dir);
    // The flag is needed because quiet and timeout have defaults: "--timeout 30" leaves the same
    // value as no option at all.
    if (watch_opts && command != "watch") {
        usage(stderr);
        return 2;
    }
    if (command == "watch") {
        if (optind < argc || json || plugin || user != nullptr || textfile != nullptr) {
            usage(stderr);
            return 2;
        }
        watch_options o;
        o.rundir = runtime_folder(run, workdir);
        o.command = exec != nullptr ? exec : "";
        o.quiet_seconds = quiet;
        o.timeout_seconds = timeout;
        return run_watch(o);
    }
    if (command == "disable" || command == "enable" || command == "restart") {
        if (optind >= argc) {
            usage(stderr);
            return 2;
        }
        const std::string name = argv[optind++];
        // Options may also follow the name.
        if (const int status = read_options(); status >= 0) return status;
        if (optind < argc || json || plugin || user != nullptr || textfile != nullptr ||
            (reason != nullptr && command != "disable")) {
            usage(stderr);
            return 2;
        }
        const control_action action = command == "disable" ? control_action::disable
                                      : command == "enable" ? control_action::enable
                                                            : control_action::restart;
        return run_control(stdout, stderr, action, name, reason != nullptr ? reason : "",
                           runtime_folder(run, workdir));
    }
    // disable has returned by now, so a reason given here has no command to use it.
    if (reason != nullptr) {
        usage(stderr);
        return 2;
    }
    if (command == "check") {
        if (optind + 1 < argc || json || plugin || textfile != nullptr) {
            usage(stderr);
            return 2;
        }
        // A named file wins and is not looked for under -C. Without one, the bare file name is
        // used when this folder was chosen by default, so that the findings begin with a short
        // path; with -C /srv/x it is /srv/x/ and the name.
        const std::string file = optind < argc ? argv[optind] : dir == nullptr && workdir == "." ? CONF_NAME
                                                                                                : workdir + "/" + CONF_NAME;
        // An empty account is passed on as a null pointer, and check_conf then gives no warnings
        // about devices the account could not open.
        const std::string account = user != nullptr ? std::string(user) : default_check_account();
        return report_check(stdout, file.c_str(), check_conf(file.c_str(), account.empty() ? nullptr : account.c_str()));
    }
    if (command == "status" || command == "metrics") {
        const bool metrics = command == "metrics";
        if (optind < argc || user != nullptr || (json && plugin) || (metrics && (json || plugin)) ||
            (!metrics && textfile != nullptr)) {
            usage(stderr);
            return 2;
        }
        const std::string rundir = runtime_folder(run, workdir);
        const daemon_view daemon = view_daemon(rundir);
        // The file the running daemon read, where it says so; else the
        // working folder's.
        std::string file = workdir + "/" + CONF_NAME;
        // An explicit -C outranks the folder the daemon names, so an operator can hold the running
        // daemon against another folder's file.
        if (daemon.served != nullptr && dir == nullptr && !daemon.workdir.empty()) {
            file = daemon.workdir + "/" + CONF_NAME;
        }
        static conf_table conf;
        // A result of 0 means the file was not accepted; gather_status then gets a null table
        // instead of a half-filled one.
        const bool readable = inic_conf(&conf, file.c_str()) != 0;
        const daemon_status st = gather_status(readable ? &conf : nullptr, rundir, daemon);
        if (metrics) {
            const std::string text = metrics_text(st);
            if (textfile == nullptr) {
                std::fputs(text.c_str(), stdout);
                // Status 0 whether or not the daemon runs: dralixd_up in the text tells that, so a
                // stopped daemon does not look like a failed command.
                return 0;
            }
            const std::string why = write_textfile(textfile, text);
            if (why.empty()) return 0;
            std::fprintf(stderr, "dralixctl: %s\n", why.c_str());
            return 1;
        }
        if (json) {
            print_status_json(stdout, st);
        } else if (plugin) {
            print_status_plugin(stdout, st);
            // The plugin form has exit codes of its own, where 1 is a warning and 3 is unknown, so
            // it must not fall through to status_exit_code below.
            return status_plugin_code(st);
        } else {
            print_status_table(stdout, st);
            // Said only under the table and with a supervisor running, since the note is about a
            // daemon that goes on with what it read. It does not change the exit status.
            if (!readable && st.supervisor != 0) {
                // The folder comes from the runtime folder's served file.
                const std::string shown = terminal_text(file);
                std::fprintf(stdout, "\n%s: not as the daemon would read it now (dralixctl check %s); the daemon "
                                     "keeps serving what it read before\n",
                             shown.c_str(), shown.c_str());
            }
        }
        return status_exit_code(st);
    }
    usage(stderr);
    return 2;
}
