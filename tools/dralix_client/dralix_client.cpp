// dralix-client: sends one request record to a dralixd printer queue and
// prints the reply, for people and scripts.
#include "client_args.h"
#include "conf.h"
#include "dralix_msg.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

namespace {

enum exit_code : int { EXIT_REPLY = 0, EXIT_FAILURE_ = 1, EXIT_NO_REPLY = 2, EXIT_INTERRUPTED = 3 };

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t timed_out = 0;

void on_interrupt(int) { interrupted = 1; }
void on_alarm(int) { timed_out = 1; }

// The client's private reply queue, removed in every case.
class reply_queue {
public:
    reply_queue() {
        // Owner may read; the daemon's workers (another user, often) must
        // be able to write the reply.
        id_ = msgget(IPC_PRIVATE, IPC_CREAT | 0622);
    }
    ~reply_queue() {
        if (id_ != -1) msgctl(id_, IPC_RMID, nullptr);
    }
    reply_queue(const reply_queue&) = delete;
    reply_queue& operator=(const reply_queue&) = delete;
    int id() const { return id_; }

private:
    int id_;
};

// Signals end the waits with EINTR instead of killing the process, so that
// the reply queue is removed on Ctrl-C too.
void install_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_interrupt;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
}

const char* result_meaning(int code) {
    switch (code) {
    case DRALIX_NO_REPLY: return "no reply received from the printer";
    case DRALIX_NOT_DELIVERED: return "request not delivered to the printer";
    case DRALIX_BAD_STATUS: return "printer answered with an unknown status";
    case DRALIX_NOT_FOUND: return "printer name not in the configuration";
    case DRALIX_PORT_FAILED: return "the worker could not open the printer's port";
    case DRALIX_CONF_UNREADABLE: return "configuration file cannot be opened or read";
    case 0: return "ok";
    default: return code > 0 && code < DRALIX_NO_REPLY ? "printer status" : "unknown code";
    }
}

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

int run(const client_args& args) {
    int key = args.key.value_or(0);
    if (!args.key) {
        printer_conf entry{};
        int code = 0;
        if (!dralix_get_config(args.name.c_str(), args.conf_path.c_str(), &entry, &code)) {
            std::fprintf(stderr, "dralix-client: %s: %d %s\n", args.name.c_str(), code, result_meaning(code));
            return EXIT_FAILURE_;
        }
        key = entry.queue_key;
    }

    const int printer_queue = msgget(key, 0);
    if (printer_queue == -1) {
        std::fprintf(stderr, "dralix-client: no queue for key %#x (is dralixd running?): %s\n",
                     static_cast<unsigned>(key), std::strerror(errno));
        return EXIT_FAILURE_;
    }

    install_handlers();
    reply_queue replies;
    if (replies.id() == -1) {
        std::fprintf(stderr, "dralix-client: cannot create a reply queue: %s\n", std::strerror(errno));
        return EXIT_FAILURE_;
    }

    printer_msg m = build_request(args, replies.id());
    alarm(static_cast<unsigned>(args.timeout_s));
    while (msgsnd(printer_queue, &m, PRINTER_MSG_TEXT_SIZE, 0) == -1) {
        if (errno != EINTR || interrupted || timed_out) {
            const int err = errno;
            if (interrupted) return EXIT_INTERRUPTED;
            if (timed_out) {
                std::fprintf(stderr, "dralix-client: the printer's queue stayed full\n");
                return EXIT_NO_REPLY;
            }
            std::fprintf(stderr, "dralix-client: cannot send the request: %s\n", std::strerror(err));
            return EXIT_FAILURE_;
        }
    }

    printer_msg reply{};
    while (!interrupted && !timed_out) {
        if (msgrcv(replies.id(), &reply, PRINTER_MSG_TEXT_SIZE, 0, MSG_NOERROR) != -1) {
            alarm(0);
            print_reply(reply, args.bytes.size());
            if (!args.raw_path.empty() && !write_raw(args.raw_path, reply)) {
                std::fprintf(stderr, "dralix-client: cannot write %s\n", args.raw_path.c_str());
                return EXIT_FAILURE_;
            }
            return EXIT_REPLY;
        }
        if (errno != EINTR) {
            std::fprintf(stderr, "dralix-client: cannot read the reply: %s\n", std::strerror(errno));
            return EXIT_FAILURE_;
        }
    }
    if (interrupted) return EXIT_INTERRUPTED;
    std::fprintf(stderr, "dralix-client: no reply within %d s\n", args.timeout_s);
    return EXIT_NO_REPLY;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("dralix-client " TOOLS_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(client_usage, stdout);
        return 0;
    }
    std::string error;
    const auto args = parse_client_args(argc, argv, error);
    if (!args) {
        std::fprintf(stderr, "dralix-client: %s\n%s", error.c_str(), client_usage);
        return EXIT_FAILURE_;
    }
    return run(*args);
}
