// printer-sim: plays fiscal or check printers on ptys whose slave sides
// symlinks name, for people trying the relay and for the tests.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "line.h"
#include "modes.h"
#include "options.h"
#include "pacer.h"
#include "pty_link.h"
#include "recorder.h"

namespace {

using namespace printer_sim;

// Exit status for a command line that cannot be used.
constexpr int kUsageStatus = 2;

// SIGTERM and SIGINT become readable on a descriptor, taken by the main
// thread only: the threads of the printers never see them.
UniqueFd stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigprocmask");
    }
    UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

UniqueFd make_event() {
    UniqueFd fd(eventfd(0, EFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

void raise_event(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// What every printer's thread shares: the options, the stop that ends every
// wait, the pacer, and where a failing printer reports.
struct Shared {
    explicit Shared(const Options& o) : options(o) {}
    const Options& options;
    UniqueFd stop = make_event();    // readable once every printer must stop
    UniqueFd failed = make_event();  // readable once a printer failed
    std::optional<Pacer> pacer;
    std::mutex error_mutex;
    std::string error;
};

// One printer: runs until the stop, or until it fails (then the others stop too).
void serve(Shared& shared, std::unique_ptr<PtyLink>& pty, const std::string& link, int stop_fd) {
    const Options& options = shared.options;
    try {
        Recorder recorder(options.record);
        Line line(pty->master(), stop_fd, shared.pacer ? &*shared.pacer : nullptr);
        const Vanish vanish = [&] {
            line.flush();  // what was sent goes out before the printer leaves
            pty.reset();
            line.pause(options.vanish_for);
            pty = std::make_unique<PtyLink>(link, options.access);
            line.attach(pty->master());
        };
        if (options.mode == Mode::fiscal) run_fiscal(line, options, recorder);
        run_check(line, options, recorder, vanish);
    } catch (const StopRequested&) {
    } catch (const std::exception& e) {
        std::lock_guard lock(shared.error_mutex);
        if (shared.error.empty()) shared.error = e.what();
        raise_event(shared.failed.get());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "printer-sim: " << e.what() << "\n(try printer-sim --help)\n";
        return kUsageStatus;
    }
    if (options.help) {
        const std::string text = help_text();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("printer-sim " TOOLS_VERSION "\n", stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        UniqueFd signals = stop_signals();  // before any thread, which inherits the mask
        Shared shared(options);
        if (options.pace_baud > 0) shared.pacer.emplace(options.pace_baud, options.fifo);
        std::vector<std::unique_ptr<PtyLink>> ptys;
        for (const std::string& link : options.links) ptys.push_back(std::make_unique<PtyLink>(link, options.access));
        std::fputs("ready\n", stdout);
        std::fflush(stdout);

        if (ptys.size() == 1) {
            // One printer runs on this thread and stops at the signal itself.
            serve(shared, ptys[0], options.links[0], signals.get());
        } else {
            std::vector<std::thread> printers;
            for (std::size_t i = 0; i < ptys.size(); ++i) {
                printers.emplace_back([&, i] { serve(shared, ptys[i], options.links[i], shared.stop.get()); });
            }
            std::array<pollfd, 2> waits{{{signals.get(), POLLIN, 0}, {shared.failed.get(), POLLIN, 0}}};
            while (::poll(waits.data(), waits.size(), -1) < 0 && errno == EINTR) {
            }
            raise_event(shared.stop.get());
            if (shared.pacer) shared.pacer->stop();
            for (std::thread& t : printers) t.join();
        }
        if (shared.pacer) shared.pacer->stop();
        ptys.clear();
        if (!shared.error.empty()) {
            std::cerr << "printer-sim: " << shared.error << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "printer-sim: " << e.what() << "\n";
        return 1;
    }
}
