// Debian's ser2net as a serial device server in front of a simulated
// printer's pty, for the tests and benchmarks of tcp:// and rfc2217://
// printers: started on a free loopback port with a configuration of its own
// (ser2net -u -d -c FILE), never the system's service.
#pragma once

#include "child_process.h"
#include "scratch_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// Whether ser2net is installed (the tests that need it skip otherwise).
bool ser2net_available();

// A free TCP port on 127.0.0.1 at the time of the call.
int free_loopback_port();

class ser2net_server {
public:
    enum class mode { tcp, rfc2217 };
    // Serves `device` (the pty slave's path) on a free loopback port; `env`
    // over the caller's (the modem-line shim, for instance). Throws
    // std::runtime_error when it does not listen within 20 s.
    // `chardelay` false: ser2net forwards the printer's bytes at once
    // instead of waiting about two characters' time for more (its default).
    ser2net_server(const std::filesystem::path& device, mode m, std::vector<std::string> env = {}, int port = 0,
                   bool chardelay = true);
    ~ser2net_server();
    ser2net_server(const ser2net_server&) = delete;
    ser2net_server& operator=(const ser2net_server&) = delete;

    int port() const { return port_; }
    // The daemon's device word for this server: "tcp://127.0.0.1:PORT" or
    // "rfc2217://127.0.0.1:PORT".
    std::string word() const;
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    // Ends it at once (SIGKILL): its connections are reset.
    void kill_now();
    // Stops and continues it (SIGSTOP, SIGCONT): connections stay open
    // while nothing answers.
    void suspend();
    void resume();

private:
    scratch_dir dir_{"s2n"};
    mode mode_;
    int port_ = 0;
    std::unique_ptr<child_process> proc_;
};

}  // namespace test_support
