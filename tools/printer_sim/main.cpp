// printer-sim: plays a fiscal or a check printer on a pty whose slave side a
// symlink names, for people trying the relay and for the tests.
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>

#include "help_text.h"
#include "line.h"
#include "modes.h"
#include "options.h"
#include "pty_link.h"
#include "recorder.h"

namespace {

// Exit status for a command line that cannot be used.
constexpr int kUsageStatus = 2;

// SIGTERM and SIGINT become readable on a descriptor that every wait polls,
// so the simulator stops between two steps and its destructors run.
printer_sim::UniqueFd stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigprocmask");
    }
    printer_sim::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace printer_sim;
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "printer-sim: " << e.what() << "\n(try printer-sim --help)\n";
        return kUsageStatus;
    }
    if (options.help) {
        std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("printer-sim " TOOLS_VERSION "\n", stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        UniqueFd stop = stop_signals();
        Recorder recorder(options.record);
        auto pty = std::make_unique<PtyLink>(options.link);
        Line line(pty->master(), stop.get(), options.pace_baud);
        const Vanish vanish = [&] {
            pty.reset();
            line.pause(options.vanish_for);
            pty = std::make_unique<PtyLink>(options.link);
            line.attach(pty->master());
        };
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        try {
            if (options.mode == Mode::fiscal) run_fiscal(line, options, recorder);
            run_check(line, options, recorder, vanish);
        } catch (const StopRequested&) {
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "printer-sim: " << e.what() << "\n";
        return 1;
    }
}
