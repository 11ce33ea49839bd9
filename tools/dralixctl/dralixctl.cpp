// dralixctl: "status [--json]" and "check [FILE]" for dralixd's operators.
#include "check.h"
#include "conf.h"
#include "paths.h"
#include "state.h"
#include "status.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* CONF_NAME = CONF_FILE_NAME;

void usage(std::FILE* out) {
    std::fputs("usage: dralixctl [-C DIR] [--runtime-dir DIR] status [--json]\n"
               "       dralixctl [-C DIR] check [FILE]\n",
               out);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The daemon's working folder: -C, else this folder when it holds the
// file, else $DRALIX_CONF_DIR or the packaged service's.
std::string working_folder(const char* given) {
    if (given != nullptr) return given;
    return exists(CONF_NAME) ? "." : default_conf_dir();
}

// Where the daemon of that folder publishes its state: as the daemon
// decides (RUNTIME_DIRECTORY, else inside its folder), and for a shell
// without systemd's variable the packaged service's folder.
std::string runtime_folder(const char* given, const std::string& workdir) {
    if (given != nullptr) return given;
    if (std::getenv("RUNTIME_DIRECTORY") != nullptr) return runtime_dir(workdir);
    const std::string own = runtime_dir(workdir);
    return exists(own) ? own : SERVICE_RUNTIME_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = nullptr;
    const char* run = nullptr;
    bool json = false;
    static const option longs[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"runtime-dir", required_argument, nullptr, 'r'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Reads options up to the next word; an exit status when the run ends here.
    const auto read_options = [&]() -> int {
        int opt;
        while ((opt = getopt_long(argc, argv, "+C:h", longs, nullptr)) != -1) {
            switch (opt) {
            case 'C': dir = optarg; break;
            case 'r': run = optarg; break;
            case 'j': json = true; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
            }
        }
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
    if (command == "check") {
        if (optind + 1 < argc || json) {
            usage(stderr);
            return 2;
        }
        const std::string file = optind < argc ? argv[optind] : dir == nullptr && workdir == "." ? CONF_NAME
                                                                                                : workdir + "/" + CONF_NAME;
        return report_check(stdout, file.c_str(), check_conf(file.c_str()));
    }
    if (command == "status") {
        if (optind < argc) {
            usage(stderr);
            return 2;
        }
        static conf_table conf;
        const std::string file = workdir + "/" + CONF_NAME;
        if (!inic_conf(&conf, file.c_str())) {
            std::fprintf(stderr, "dralixctl: %s cannot be read as the daemon reads it (see dralixctl check)\n",
                         file.c_str());
            return 1;
        }
        const daemon_status st = gather_status(conf, runtime_folder(run, workdir));
        if (json) {
            print_status_json(stdout, st);
        } else {
            print_status_table(stdout, st);
        }
        return 0;
    }
    usage(stderr);
    return 2;
}
