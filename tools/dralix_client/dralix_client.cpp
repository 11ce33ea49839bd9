// dralix-client: sends one request record to a dralixd printer queue through
// libdralix and prints the reply, for people and scripts.
#include "client_args.h"
#include "commands.h"
#include "dralix.h"
#include "paths.h"
#include "queue_list.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>

namespace {

// The exit status follows the request's fate.
enum exit_code : int {
    EXIT_DONE = 0,        // carried out: the printer answered
    EXIT_FAILURE_ = 1,    // bad arguments, name not found, system error
    EXIT_IN_DOUBT = 2,    // the printer may have acted (no reply, or a code such as 1000)
    EXIT_INTERRUPTED = 3,
    EXIT_NOT_DONE = 4,    // never carried out: withdrawn, or a code such as 1008
    EXIT_NO_DAEMON = 5,   // no daemon serves the printer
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

// The group of the key's queue, from the system's public list of queues
// (an account outside the group may not ask the queue itself); empty when
// it cannot be told.
std::string queue_group(int key) {
    const auto q = listed_queue_by_key(key);
    if (!q) return "";
    const struct group* g = getgrgid(static_cast<gid_t>(q->group));
    return g != nullptr ? std::string(g->gr_name) : std::to_string(q->group);
}

// An account's name, else its number.
std::string account_name(unsigned long uid) {
    const struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

// "OWNER (made by CREATOR)" of the key's queue, from the system's public
// list of queues; empty when it cannot be told.
std::string queue_accounts(int key) {
    const auto q = listed_queue_by_key(key);
    return q ? account_name(q->owner) + " (made by " + account_name(q->creator) + ")" : std::string();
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

// Closes the client (removing its reply queue) on every way out.
struct client_closer {
    ~client_closer() { dralix_close(client.exchange(nullptr)); }
};

// The letters of the command table, as "! \" # ... t".
std::string letter_list() {
    std::string text;
    for (const command_row& row : COMMAND_TABLE) {
        const char c = static_cast<char>(row.letter);
        if (text.find(c) != std::string::npos) continue;  // B has three rows
        if (!text.empty()) text += ' ';
        text += c;
    }
    return text;
}

int run(const client_args& args) {
    const unsigned char letter = args.bytes[0];
    const unsigned char sub = args.bytes.size() > 1 ? args.bytes[1] : static_cast<unsigned char>(args.fill);
    if (!args.any_letter && find_command(letter, sub) == nullptr) {
        // It would come back untouched, looking like success.
        std::fprintf(stderr,
                     "dralix-client: the daemon has no command for the letter 0x%02x: nothing sent (--any-letter "
                     "sends it as it is)\nletters: %s\n",
                     letter, letter_list().c_str());
        return EXIT_FAILURE_;
    }
    install_handlers();
    int key = args.key.value_or(0);
    if (!args.key) {
        const std::string conf = args.conf_path.empty() ? default_conf_file() : args.conf_path;
        errno = 0;
        if (const int code = dralix_config_key(args.name.c_str(), conf.c_str(), &key); code != 0) {
            // The lookup failed, not the queue: told as the daemon's codes.
            const int err = errno;
            std::fprintf(stderr, "dralix-client: %s: %d %s [%s: %s]\n", args.name.c_str(), code,
                         result_meaning(code), conf.c_str(),
                         code == DRALIX_NOT_FOUND ? "no such entry" : std::strerror(err));
            return EXIT_FAILURE_;
        }
    }
    dralix_client* c = dralix_open(key);
    if (c == nullptr) {
        const int err = errno;
        if (err == ENOENT) {
            std::fprintf(stderr,
                         "dralix-client: no request queue for key %#x: dralixd is not running or serves no "
                         "printer with this key (systemctl status dralixd; dralixctl status)\n",
                         static_cast<unsigned>(key));
            return EXIT_NO_DAEMON;
        }
        if (err == EPERM) {
            // Anyone may take a key no daemon holds; such a queue would
            // read the request and could answer it falsely.
            const std::string who = queue_accounts(key);
            std::fprintf(stderr,
                         "dralix-client: the request queue for key %#x belongs to %s, not to the service's account "
                         "%s or root: no daemon serves the printer; nothing sent\n",
                         static_cast<unsigned>(key), who.empty() ? "another account" : who.c_str(),
                         service_account().c_str());
            return EXIT_NO_DAEMON;
        }
        if (err == EACCES) {
            const std::string group = queue_group(key);
            std::fprintf(stderr,
                         "dralix-client: the request queue for key %#x is refused to this account: %s; join "
                         "group %s (sudo usermod -aG %s \"$USER\", then log in again)\n",
                         static_cast<unsigned>(key), std::strerror(err), group.empty() ? "dralixd" : group.c_str(),
                         group.empty() ? "dralixd" : group.c_str());
            return EXIT_FAILURE_;
        }
        std::fprintf(stderr, "dralix-client: cannot open the request queue for key %#x: %s\n",
                     static_cast<unsigned>(key), std::strerror(err));
        return EXIT_FAILURE_;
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
        switch (dralix_result_fate(&reply)) {
        case DRALIX_FATE_DONE: return EXIT_DONE;
        case DRALIX_FATE_NOT_REACHED:
            std::fprintf(stderr, "dralix-client: result %d: the request never reached the printer; not carried out\n",
                         reply.result_code);
            return EXIT_NOT_DONE;
        default:
            std::fprintf(stderr, "dralix-client: result %d: the printer may have acted\n", reply.result_code);
            return EXIT_IN_DOUBT;
        }
    case DRALIX_WITHDRAWN:
        if (interrupted) {
            std::fprintf(stderr, "dralix-client: interrupted; the request was withdrawn and will not be carried out\n");
            return EXIT_INTERRUPTED;
        }
        std::fprintf(stderr, "dralix-client: no worker took the request within %d s; withdrawn, not carried out\n",
                     args.timeout_s);
        return EXIT_NOT_DONE;
    case DRALIX_IN_DOUBT:
        if (interrupted) {
            std::fprintf(stderr, "dralix-client: interrupted; the request was taken, the printer may have acted\n");
            return EXIT_INTERRUPTED;
        }
        std::fprintf(stderr, "dralix-client: no reply within %d s; the printer may have acted\n", args.timeout_s);
        return EXIT_IN_DOUBT;
    case DRALIX_NO_DAEMON:
        std::fprintf(stderr, "dralix-client: %s; not carried out\n", dralix_strerror(outcome));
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
        return EXIT_DONE;
    }
    if (args->version) {
        std::fputs("dralix-client " TOOLS_VERSION "\n", stdout);
        return EXIT_DONE;
    }
    return run(*args);
}
