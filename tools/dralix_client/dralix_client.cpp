// dralix-client: sends one request record to a dralixd printer queue through
// libdralix and prints the reply, for people and scripts.
#include "client_args.h"
#include "dralix.h"
#include "paths.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One status per outcome; 0 to 3 keep their long-standing meanings.
enum exit_code : int {
    EXIT_REPLY = 0,
    EXIT_FAILURE_ = 1,   // bad arguments, name not found, system error
    EXIT_IN_DOUBT = 2,   // taken, no reply within the time-out
    EXIT_INTERRUPTED = 3,
    EXIT_WITHDRAWN = 4,  // not taken within the time-out; never carried out
    EXIT_NO_DAEMON = 5,  // no request queue for the printer
};

volatile std::sig_atomic_t interrupted = 0;
std::atomic<dralix_client*> client{nullptr};

// Ctrl-C, SIGTERM and SIGHUP end the wait through the library, which then
// withdraws the request if no worker took it yet.
void on_interrupt(int) {
    interrupted = 1;
    if (dralix_client* c = client.load()) dralix_interrupt(c);
}

void install_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_interrupt;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

const char* result_meaning(int code) { return code == 0 ? "ok" : dralix_strerror(code); }

void print_reply(const printer_msg& m, std::size_t sent_len) {
    std::printf("result_code %d: %s\n", m.result_code, result_meaning(m.result_code));
    std::printf("payload_len %d\n", m.payload_len);
    // The bytes worth showing: the reply where the worker copied one in,
    // else what was sent.
    const std::size_t n = m.payload_len >= 0 && m.payload_len <= DRALIX_PAYLOAD_MAX
                              ? static_cast<std::size_t>(m.payload_len)
                              : sent_len;
    std::string text;
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = m.payload[i];
        char buf[8];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            text += buf;
        }
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", c);
        hex += buf;
    }
    std::printf("text \"%s\"\n", text.c_str());
    std::printf("hex %s\n", hex.c_str());
}

bool write_raw(const std::string& path, const printer_msg& m) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const auto* text = reinterpret_cast<const unsigned char*>(&m) + sizeof m.mtype;
    const bool ok = std::fwrite(text, 1, PRINTER_MSG_TEXT_SIZE, f) == PRINTER_MSG_TEXT_SIZE;
    return std::fclose(f) == 0 && ok;
}

// Closes the client (removing its reply queue) on every way out.
struct client_closer {
    ~client_closer() { dralix_close(client.exchange(nullptr)); }
};

int run(const client_args& args) {
    install_handlers();
    const std::string conf = args.conf_path.empty() ? default_conf_file() : args.conf_path;
    dralix_client* c = args.key ? dralix_open(*args.key) : dralix_open_name(args.name.c_str(), conf.c_str());
    if (c == nullptr) {
        const int err = errno;
        if (!args.key && (err == ENXIO || err == EINVAL || access(conf.c_str(), R_OK) != 0)) {
            // The lookup failed, not the queue: told as the daemon's codes.
            const int code = err == ENXIO ? DRALIX_NOT_FOUND : DRALIX_CONF_UNREADABLE;
            std::fprintf(stderr, "dralix-client: %s: %d %s [%s: %s]\n", args.name.c_str(), code,
                         result_meaning(code), conf.c_str(), err == ENXIO ? "no such entry" : std::strerror(err));
            return EXIT_FAILURE_;
        }
        if (args.key) {
            std::fprintf(stderr, "dralix-client: no queue for key %#x (is dralixd running?): %s\n",
                         static_cast<unsigned>(*args.key), std::strerror(err));
        } else {
            std::fprintf(stderr, "dralix-client: no queue for %s (is dralixd running?): %s\n", args.name.c_str(),
                         std::strerror(err));
        }
        return err == ENOENT ? EXIT_NO_DAEMON : EXIT_FAILURE_;
    }
    client = c;
    client_closer closer;
    if (interrupted) return EXIT_INTERRUPTED;  // before the client could take the signal

    const printer_msg request = build_request(args, dralix_reply_queue(c));
    printer_msg reply{};
    const int outcome = dralix_request_msg(c, &request, args.timeout_s * 1000, &reply);
    switch (outcome) {
    case DRALIX_REPLIED:
        print_reply(reply, args.bytes.size());
        if (!args.raw_path.empty() && !write_raw(args.raw_path, reply)) {
            std::fprintf(stderr, "dralix-client: cannot write %s\n", args.raw_path.c_str());
            return EXIT_FAILURE_;
        }
        return EXIT_REPLY;
    case DRALIX_WITHDRAWN:
        if (interrupted) {
            std::fprintf(stderr, "dralix-client: interrupted; the request was withdrawn and will not be carried out\n");
            return EXIT_INTERRUPTED;
        }
        std::fprintf(stderr, "dralix-client: no worker took the request within %d s; withdrawn, not carried out\n",
                     args.timeout_s);
        return EXIT_WITHDRAWN;
    case DRALIX_IN_DOUBT:
        if (interrupted) {
            std::fprintf(stderr, "dralix-client: interrupted; the request was taken, the printer may have acted\n");
            return EXIT_INTERRUPTED;
        }
        std::fprintf(stderr, "dralix-client: no reply within %d s; the printer may have acted\n", args.timeout_s);
        return EXIT_IN_DOUBT;
    case DRALIX_NO_DAEMON:
        std::fprintf(stderr, "dralix-client: %s\n", dralix_strerror(outcome));
        return EXIT_NO_DAEMON;
    default:
        std::fprintf(stderr, "dralix-client: cannot send the request or read the reply: %s\n", std::strerror(errno));
        return EXIT_FAILURE_;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto args = parse_client_args(argc, argv, error);
    if (!args) {
        std::fprintf(stderr, "dralix-client: %s\n%s", error.c_str(), client_usage);
        return EXIT_FAILURE_;
    }
    if (args->help) {
        std::fputs(client_usage, stdout);
        return EXIT_REPLY;
    }
    if (args->version) {
        std::fputs("dralix-client " TOOLS_VERSION "\n", stdout);
        return EXIT_REPLY;
    }
    return run(*args);
}
