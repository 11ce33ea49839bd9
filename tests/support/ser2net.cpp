// Debian's ser2net started by a test on a loopback port of its own.
#include "ser2net.h"

#include "eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

constexpr const char* SER2NET = "/usr/sbin/ser2net";

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace

bool ser2net_available() { return access(SER2NET, X_OK) == 0; }

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed before returning so that the server can bind the same port.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free loopback port");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

ser2net_server::ser2net_server(const std::filesystem::path& device, mode m, std::vector<std::string> env, int port,
                               bool chardelay)
    : mode_(m), port_(port != 0 ? port : free_loopback_port()) {
    // "local": the pty has no modem lines for ser2net to wait on; the speed
    // is the simulator's business (rfc2217 clients set it anyway).
    std::ostringstream conf;
    // The mode changes only the accepter: rfc2217 puts a telnet layer over the plain TCP one.
    conf << "connection: &printer\n"
         << "  accepter: " << (m == mode::rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_ << "\n"
         << "  connector: serialdev," << device.string() << ",9600n81,local\n"
         << "  options:\n"
         << "    kickolduser: false\n"
         << "    chardelay: " << (chardelay ? "true" : "false") << "\n";
    dir_.write("ser2net.yaml", conf.str());
    spawn_options o;
    // The child must remain the server itself and not detach, since the signals below go to its
    // pid.
    o.argv = {SER2NET, "-u", "-d", "-c", dir_.file("ser2net.yaml")};
    o.env = std::move(env);
    o.stderr_file = dir_.path() / "stderr.txt";
    o.stdout_file = dir_.path() / "stdout.txt";
    proc_ = std::make_unique<child_process>(o);
    // The wait also ends when the process dies, so a bad configuration fails at once and not after
    // 20 seconds. The second check of alive() is needed because either condition may have ended
    // it.
    if (!eventually([&] { return listening(port_) || !proc_->alive(); }, std::chrono::seconds(20)) ||
        !proc_->alive()) {
        throw std::runtime_error("ser2net did not listen on port " + std::to_string(port_) + ": " +
                                 read_file(dir_.path() / "stderr.txt"));
    }
}

// A suspended server would not act on the SIGTERM that proc_ sends when it is destroyed just after
// this body, and the full grace time would pass. Waking it first avoids that.
ser2net_server::~ser2net_server() {
    if (proc_ && proc_->alive()) ::kill(proc_->pid(), SIGCONT);
}

// Uses the port actually chosen, also when the constructor was given 0.
std::string ser2net_server::word() const {
    return std::string(mode_ == mode::rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

// Waits for the end as well, so the process is reaped on return and the destructor sends it no
// further signal.
void ser2net_server::kill_now() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGKILL);
    (void)proc_->wait_exit(std::chrono::seconds(10));
}

// The kernel keeps a stopped server's sockets open, so clients see silence and not a closed
// connection. Call this only while the server exists: after kill_now() the pid is no longer its
// own.
void ser2net_server::suspend() { ::kill(proc_->pid(), SIGSTOP); }

void ser2net_server::resume() { ::kill(proc_->pid(), SIGCONT); }

}  // namespace test_support
