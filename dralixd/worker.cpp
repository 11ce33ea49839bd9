// The worker: the body talk_to_dralix, which serves one printer's queue by
// the command table, and the five exchange handlers.
#include "worker.h"

#include "log.h"
#include "commands.h"
#include "endpoint.h"

#include "accounting.h"
#include "admission.h"
#include "ipc.h"
#include "line_mark.h"
#include "net_port.h"
#include "mono_clock.h"
#include "proctitle.h"
#include "quiet_log.h"
#include "state.h"
#include "worker_state.h"
#include "worker_wakeups.h"
#include "stxetx.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <chrono>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Every command frame gets this long to be acknowledged.
constexpr int SEND_TIMEOUT = 10;

// A reply time-out taken from the request's digits is never shorter than
// this: digits reading 0 or less would otherwise mean "wait for ever" (0)
// or "already expired" (negative).
constexpr int MIN_DIGITS_TIMEOUT = 1;

// A line whose last exchange never ended (its worker was killed) is let
// fall quiet before the next exchange on it, discarding what comes: the
// printer's late answer to that exchange is on the way, and the next
// exchange would take its ACK and reply frame for its own. Most commands
// are answered within a second; a babbling line is given up on after the
// limit.
constexpr int START_QUIET_MS = 1000;
constexpr int START_QUIET_LIMIT_MS = 5000;

// Reply buffers of the handlers: the short status replies and the long
// data replies (the command table's capacities).
constexpr int SHORT_REPLY = reply_capacity(reply_rule::status_at_1);
constexpr int LONG_REPLY = reply_capacity(reply_rule::data);

using handler_fn = void (*)(printer_msg*, int, int);

// The handler of each reply rule, in the order of reply_rule.
constexpr std::array<handler_fn, 5> HANDLERS{comando1, comando2, comando3, comando4, comando5};

int reply_timeout(const printer_msg* message, const command_row& row) {
    if (row.digits_at == NO_DIGITS) return row.timeout;
    const char* digits = reinterpret_cast<const char*>(message->payload + row.digits_at);
    return std::max(le_decimal(digits, 3) + 1, MIN_DIGITS_TIMEOUT);
}

// Sends the command and receives the reply into `reply` (blank-filled
// over `fill` bytes). Returns the number of reply bytes, or -1 when the
// exchange failed (result_code then says how).
int exchange(printer_msg* message, int length, int timeout, unsigned char* reply, int fill, int capacity) {
    if (!trans_stxetx(message->payload, length, SEND_TIMEOUT)) {
        message->result_code = DRALIX_NOT_DELIVERED;
        return -1;
    }
    std::memset(reply, ' ', static_cast<std::size_t>(fill));
    int received = capacity;
    if (!rec_stxetx(reply, &received, timeout)) {
        message->result_code = DRALIX_NO_REPLY;
        return -1;
    }
    return received;
}

// The reply's bytes into payload, and their number into payload_len.
void copy_reply(printer_msg* message, const unsigned char* reply, int received) {
    std::memcpy(message->payload, reply, static_cast<std::size_t>(received));
    message->payload_len = received;
}

// The two outcomes of an exchange that got its reply; with exchange()'s
// two failures and the worker's 1008, the only writers of result_code.
void status_reply(printer_msg* message, const unsigned char* status) { message->result_code = trata_erro(status); }

void data_reply(printer_msg* message, const unsigned char* reply, int received) {
    copy_reply(message, reply, received);
    message->result_code = 0;
}

// The worker's one record: every request is received into it, served in
// place and sent back from it.
printer_msg message;

// Set by SIGTERM or SIGINT: from the supervisor when it stops or reloads,
// or from the system when the supervisor has ended.
volatile std::sig_atomic_t stop_requested = 0;

// A stop that comes just before a wait begins is not lost: the alarm
// wakes that wait within a second (alarm is safe in a handler).
void on_stop(int) {
    stop_requested = 1;
    (void)alarm(1);
}

// Set by SIGUSR1: the supervisor replaces this worker for an entry whose
// key stays (a reload changed its line): it stops as for SIGTERM, but
// leaves the requests waiting in the queue to its successor, which serves
// them, instead of answering them 1008.
volatile std::sig_atomic_t hand_over = 0;

void on_hand_over(int sig) {
    hand_over = 1;
    on_stop(sig);
}

// Set by SIGUSR2 from the supervisor: the state folder may say something
// new about this printer (disabled or enabled).
volatile std::sig_atomic_t control_due = 0;

void on_control(int) { control_due = 1; }

// Whether the request queue has failed (a line was reported) since the
// worker last served.
bool queue_trouble = false;

// The queue module's lines are failures of this printer: quiet-logged, and
// shown by dralixctl status.
void queue_line(const char* line) {
    queue_trouble = true;
    report_failure(line, log_kind::queue_failure);
}

// Installed without SA_RESTART, so that a wait for a request comes back at
// once; an exchange in progress rides the signal out and finishes.
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_hand_over;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_report_due;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    // As SIGALRM: it cuts a wait for a request short, not an exchange.
    sa.sa_handler = on_control;
    sigaction(SIGUSR2, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The health probe while idle: after probe_ms without a request the
// printer is asked for its status (PROBE_REQUEST), under the line's lock
// like a request; its answer is never a served request. 0: no probe.
long long probe_ms = 0;
// When the worker last had the printer's answer or its silence: the start,
// each request and each probe (monotonic ms).
long long last_exchange_ms = 0;
// Whether the probe has reported the printer failing since it last
// answered well.
bool probe_trouble = false;

// The status request B with payload[1] 0 (five bytes, the reply only a
// status, within a second): a read of the printer's status that changes
// nothing at the printer.
constexpr std::array<unsigned char, 5> PROBE_REQUEST{'B', '0', '0', '0', '0'};

// DRALIXD_PROBE_INTERVAL: the probe interval in seconds of the entries
// whose line names none (1 to 65535; anything else: off).
long default_probe_s() {
    const char* env = std::getenv("DRALIXD_PROBE_INTERVAL");
    if (env == nullptr || *env < '0' || *env > '9') return 0;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    return *end == '\0' && v >= 1 && v <= CONF_PROBE_MAX_S ? v : 0;
}

long long probe_interval_ms(const printer_conf& entry) {
    const long own = conf_probe_s(entry);
    return (own >= 0 ? own : default_probe_s()) * 1000LL;
}

bool run_probe(const printer_conf& entry);

// Set when the request queue was removed under the wait: the queue of the
// key now is a new one, whose requests are the replacement worker's.
bool queue_lost = false;

// Whether an operator has disabled the printer: the port is closed and
// every request is answered 1008 at once.
bool disabled_now = false;

// Whether the probe may talk to the printer now: a printer taken out of
// service by its operator is left alone.
bool probe_allowed() { return !disabled_now; }

// The daemon's state folder, "" when it has none of its own.
std::string control_folder;

void apply_control(const printer_conf& entry);

// Takes the next request into `message`. False when the worker must end:
// it was asked to stop, or its queue went away (a new worker finds the
// new one).
bool take_request(const printer_conf& entry) {
    // A device server's connection held between requests is looked at
    // while the worker waits (worker_wakeups.h): one the server closed, or
    // that keepalive gave up on, ends the worker, so that its replacement
    // connects again (or reports the server gone) without waiting for a
    // request.
    while (stop_requested == 0) {
        if (control_due != 0) {
            control_due = 0;
            apply_control(entry);
        }
        // None while disabled: the port is closed.
        const bool watch = stxetx_watch_needed() != 0;
        const long long now = monotonic_ms();
        if (queue_check_due(now)) {
            if (check_request_queue(entry.queue_key) == queue_check::intact && queue_trouble && !disabled_now) {
                queue_trouble = false;
                report_serving();
            }
        }
        // A held report is published when it falls due, also while no
        // request comes.
        const long long due = held_report_due_ms();
        if (due == 0) publish_held_report();
        if (probe_ms > 0 && probe_allowed()) {
            if (now - last_exchange_ms >= probe_ms) {
                if (!run_probe(entry)) return false;
                continue;  // a request that came meanwhile is taken next
            }
            set_probe_due(last_exchange_ms + probe_ms);
        } else {
            set_probe_due(0);
        }
        arm_wakeup(now, due, watch);
        switch (wait_request(entry.queue_key, &message, sizeof message)) {
        case request_wait::taken:
            if (queue_trouble && !disabled_now) {
                queue_trouble = false;
                report_serving();
            }
            return true;
        case request_wait::interrupted:
            if (watch && stxetx_idle_check() != 0) return false;
            continue;
        case request_wait::queue_lost:
            queue_lost = true;
            return false;
        }
    }
    return false;
}

// The worker's line of a port that failed, with `where` 1 at the start and
// 2 for a request; none when a stop cut the wait for the line.
bool port_failed(const printer_conf& entry, int where) {
    if (stop_requested != 0) return false;
    count_port_failure();
    char line[64];
    std::snprintf(line, sizeof line, "ERRO: comunicacoes [%d:%s]", where, entry.printer_name);
    report_failure(line);
    return false;
}

// Opens the entry's port.
bool open_port(const printer_conf& entry, int where) {
    if (inic_stxetx(entry.tty_path, entry.speed, static_cast<int>(entry.options & CONF_OPT_DTROFF))) return true;
    return port_failed(entry, where);
}

// Takes the open port's lock for one exchange. A device found dead since
// the last exchange (a printer power-cycled, a pty whose other end went
// away and came back) is opened once again first, so that a printer that
// is back is served at once; only a port that will not open fails.
bool take_line(const printer_conf& entry) {
    if (stxetx_port_dead() != 0) {
        return open_port(entry, 2);
    }
    if (stxetx_take(entry.speed, static_cast<int>(entry.options & CONF_OPT_DTROFF))) return true;
    return port_failed(entry, 2);
}

// Ends an exchange: the port of an entry with DTR dropped is closed, any
// other gives up its lock.
void give_up_line(bool dtroff) {
    if (dtroff) {
        stop_stxetx();
    } else {
        stxetx_release();
    }
}

// With the line's lock held: lets the line fall quiet first when an
// exchange on it may have been cut short, at most once per such exchange
// whichever entry on the device comes first.
void settle_line() {
    if (!line_unsettled()) return;
    stxetx_drain(START_QUIET_MS, START_QUIET_LIMIT_MS);
    line_mark_settled();
}

// Asks the printer for its status, with the line's lock held for the one
// exchange, and records the answer: no answer, or a status other than 0,
// is a failure of the printer (quiet_log.h); an answer of 0 after one
// restores it. Never a served request. False when the worker must end: the
// port would not open again or was lost.
bool run_probe(const printer_conf& entry) {
    const bool dtroff = (entry.options & (CONF_OPT_DTROFF | CONF_OPT_SHARED_ENDPOINT)) != 0;
    const bool port_open = dtroff ? open_port(entry, 2) : take_line(entry);
    if (port_open) {
        printer_msg probe{};
        std::memcpy(probe.payload, PROBE_REQUEST.data(), PROBE_REQUEST.size());
        probe.payload_len = static_cast<int>(PROBE_REQUEST.size());
        settle_line();
        line_mark_busy();
        serve_request(&probe);
        line_mark_settled();
        give_up_line(dtroff);
        const int result = probe.result_code;
        if (result == 0) {
            if (probe_trouble) {
                probe_trouble = false;
                report_serving();
            }
        } else {
            char line[80];
            const bool silent = result == DRALIX_NO_REPLY || result == DRALIX_NOT_DELIVERED;
            std::snprintf(line, sizeof line, silent ? "ERRO: Impressora nao responde [%s: %d]"
                                                    : "ERRO: Impressora em falha [%s: %d]",
                          entry.printer_name, result);
            probe_trouble = true;
            report_failure(line);
        }
    }
    last_exchange_ms = monotonic_ms();
    return port_open && !stxetx_port_lost();
}

// Sends the reply. Admission found room for it, so the queue is full only
// when someone filled it during the exchange: the reply is then dropped at
// once, and the printer goes on to the next request.
void reply(const printer_conf& entry) {
    if (send_reply(message.reply_queue, &message, sizeof message, false) == reply_sent::dropped &&
        notice_due(notice_kind::reply_dropped)) {
        log_fields fields = worker_log_fields(log_kind::reply_dropped);
        fields.result = message.result_code;
        log_printf(fields, "ERRO: Resposta descartada, fila de resposta cheia [%s: %d]", entry.printer_name,
                     message.reply_queue);
    }
}

// Whether the record just taken may be carried out (admit, admission.h).
// A refusal prints its line at most once an interval per kind; nothing is
// sent anywhere. An accepted record has the mtype of its reply.
bool acceptable(const printer_conf& entry) {
    const int size = last_text_size();
    const admission verdict = admit(&message, size, entry.queue_key);
    if (verdict == admission::accept) return true;
    count_refused();
    char line[160];
    if (notice_due(notice_of(verdict)) &&
        refusal_line(verdict, entry.printer_name, message, size, line, sizeof line)) {
        log_line(line, worker_log_fields(log_kind::refusal));
    }
    return false;
}

// The accounting record of the request in `message`, answered with its
// result_code: `letter` and `length` as it came, `exchange_us` the time
// from taking the line to giving it up.
void account(const printer_conf& entry, int letter, int length, long long exchange_us) {
    if (!accounting_on()) return;
    const admitted_sender who = last_admitted_sender();
    account_record r;
    r.printer = entry.printer_name;
    r.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    r.uid = who.uid;
    r.pid = who.pid;
    r.letter = static_cast<unsigned char>(letter);
    r.length = length;
    r.result = message.result_code;
    r.exchange_us = exchange_us;
    write_account_record(r);
}

// Exchanges that ran out of time (1000 or 1001 after waiting at least a
// second: a printer or device server that does not answer), not yet in a
// line, and when the last line was printed (monotonic ms; 0: never).
long long timeouts_unreported = 0;
long long timeout_line_at = 0;

// Time-outs are logged the first time and then at most once an interval
// with their count, so that a hung device server, whose every request
// ends in doubt after its full time-out, is seen in the journal.
void note_timeout(const printer_conf& entry, int result, long long exchange_ms) {
    constexpr long long MIN_TIMEOUT_MS = 1000;
    if ((result != DRALIX_NO_REPLY && result != DRALIX_NOT_DELIVERED) || exchange_ms < MIN_TIMEOUT_MS) return;
    ++timeouts_unreported;
    const long long now = monotonic_ms();
    if (timeout_line_at != 0 && now - timeout_line_at < quiet_interval() * 1000LL) return;
    log_printf("ERRO: Tempo esgotado na troca com a impressora [%s: %lld vezes]", entry.printer_name,
               timeouts_unreported);
    timeouts_unreported = 0;
    timeout_line_at = now;
}

// The supervisor that started this worker.
pid_t supervisor_pid = -1;

// Answers what waits in the queue with 1008 at once; records that
// acceptable() refuses get nothing. True when one was answered (counted in
// the printer's state, which the caller publishes).
bool answer_waiting(const printer_conf& entry) {
    bool answered = false;
    while (!queue_lost && take_waiting_request(entry.queue_key, &message, sizeof message)) {
        if (!acceptable(entry)) continue;
        const int letter = message.payload[0];
        message.result_code = DRALIX_PORT_FAILED;
        reply(entry);
        count_answered(DRALIX_PORT_FAILED);
        account(entry, letter, message.payload_len, 0);
        answered = true;
    }
    return answered;
}

// Answers every request still waiting in the queue with 1008 (it never
// reached the printer, so a client may send it again) and ends; records
// that acceptable() refuses get nothing, and a queue made anew after its
// own was removed is left to the replacement. A worker stopped because its
// supervisor is gone (killed outright) closes its queue too: no daemon
// serves the key any more, and clients are to hear so at once; the closed
// queue keeps the key for the next start.
[[noreturn]] void end_worker(const printer_conf& entry, int status) {
    publish_held_report();
    const bool orphaned = stop_requested != 0 && getppid() != supervisor_pid;
    if (orphaned) (void)close_queue(entry.queue_key);
    // A worker handing over to the key's next worker leaves it what waits.
    if (!(hand_over != 0 && !orphaned) && answer_waiting(entry)) publish_worker_state();
    std::exit(status);
}

// Whether the state folder says the printer is disabled, and since when
// and why.
bool disable_asked(const printer_conf& entry, long long& since, std::string& reason) {
    if (control_folder.empty()) return false;
    return load_disabled(disabled_path(control_folder, entry.printer_name), since, reason);
}

// Takes the printer out of service: the port closed (its lock given up
// with it, so that another program may use the device), the state and the
// log told, and what waits answered 1008.
void disable(const printer_conf& entry, long long since, const std::string& reason) {
    stop_stxetx();
    disabled_now = true;
    // The log line first: whoever sees the state has the line too.
    if (reason.empty()) {
        log_printf("AVISO: impressora desativada [%s]", entry.printer_name);
    } else {
        log_printf("AVISO: impressora desativada [%s: %s]", entry.printer_name, reason.c_str());
    }
    printer_state& st = worker_state();
    st.phase = printer_phase::disabled;
    st.disabled_since = since;
    st.disabled_reason = reason;
    st.failing_since = 0;
    st.failures = 0;
    st.unreported = 0;
    publish_worker_state();
    answer_waiting(entry);
}

// A port held only for each request: DTR dropped, or a device server's
// endpoint that other entries use too.
bool port_per_request(const printer_conf& entry) {
    return (entry.options & (CONF_OPT_DTROFF | CONF_OPT_SHARED_ENDPOINT)) != 0;
}

// Opens the port at the worker's start or when it is enabled again; a
// port that will not open ends the worker, as at any start.
void start_port(const printer_conf& entry, const std::string& rundir, bool after_others) {
    if (!open_port(entry, 1)) {
        // The queue exists also while the port fails: a client is then
        // answered 1008, not told that no daemon runs. (A port that opens
        // gets its queue from the wait for requests.)
        if (stop_requested == 0) make_queue(entry.queue_key);
        end_worker(entry, stop_requested != 0 ? 0 : 1);
    }
    count_port_opened(endpoint_kind_of(entry.tty_path) != endpoint_kind::device);
    report_serving();
    // Under the port's lock, which inic_stxetx took: other entries naming
    // the same device take their turns between this worker's exchanges.
    // No mark in a runtime folder that is not the daemon's own: the line
    // then counts as unsettled until this worker has settled it.
    if (!rundir.empty()) line_mark_open(entry.tty_path, rundir.c_str());
    if (after_others) {
        // Another program may have used the device while it was disabled.
        stxetx_drain(START_QUIET_MS, START_QUIET_LIMIT_MS);
        line_mark_settled();
    } else {
        settle_line();
    }
    give_up_line(port_per_request(entry));
}

std::string worker_rundir;

// Carries out what the state folder says now: disable a serving printer,
// enable a disabled one.
void apply_control(const printer_conf& entry) {
    long long since = 0;
    std::string reason;
    const bool asked = disable_asked(entry, since, reason);
    if (asked && !disabled_now) {
        disable(entry, since, reason);
    } else if (!asked && disabled_now) {
        disabled_now = false;
        printer_state& st = worker_state();
        st.disabled_since = 0;
        st.disabled_reason.clear();
        log_printf("AVISO: impressora reativada [%s]", entry.printer_name);
        start_port(entry, worker_rundir, true);
    }
}

}  // namespace

void set_control_folder(const std::string& dir) { control_folder = dir; }

void answer_waiting_requests(int key) {
    printer_msg m;
    while (take_waiting_request(key, &m, sizeof m)) {
        if (admit(&m, last_text_size(), key) != admission::accept) continue;
        m.result_code = DRALIX_PORT_FAILED;
        (void)send_reply(m.reply_queue, &m, sizeof m, false);
    }
}

void comando1(printer_msg* msg, int length, int timeout) {
    unsigned char reply[SHORT_REPLY];
    if (exchange(msg, length, timeout, reply, SHORT_REPLY, SHORT_REPLY) < 0) return;
    status_reply(msg, reply + 1);
}

void comando2(printer_msg* msg, int length, int timeout) {
    unsigned char reply[LONG_REPLY];
    const int received = exchange(msg, length, timeout, reply, LONG_REPLY, LONG_REPLY);
    if (received < 0) return;
    data_reply(msg, reply, received);
}

void comando3(printer_msg* msg, int length, int timeout) {
    unsigned char reply[DRALIX_PAYLOAD_MAX];
    const int received = exchange(msg, length, timeout, reply, DRALIX_PAYLOAD_MAX, LONG_REPLY);
    if (received < 0) return;
    copy_reply(msg, reply, received);
    status_reply(msg, reply + 1);
}

void comando4(printer_msg* msg, int length, int timeout) {
    // A reply of exactly this many bytes is a status reply, not data.
    constexpr int STATUS_REPLY_LEN = 5;
    unsigned char reply[DRALIX_PAYLOAD_MAX];
    const int received = exchange(msg, length, timeout, reply, DRALIX_PAYLOAD_MAX, LONG_REPLY);
    if (received < 0) return;
    if (received == STATUS_REPLY_LEN) {
        status_reply(msg, reply + 2);
    } else {
        data_reply(msg, reply, received);
    }
}

void comando5(printer_msg* msg, int length, int timeout) {
    unsigned char reply[SHORT_REPLY];
    if (exchange(msg, length, timeout, reply, SHORT_REPLY, SHORT_REPLY) < 0) return;
    status_reply(msg, reply + 2);
}

int trata_erro(const unsigned char* status) {
    const int value = le_decimal(reinterpret_cast<const char*>(status), 3);
    for (const status_range& r : KNOWN_STATUSES) {
        if (value >= r.low && value <= r.high) return value;
    }
    return DRALIX_BAD_STATUS;
}

int acerta_tam_moeda(const printer_msg* msg) {
    // The currency text is at most this long (one blank-and-byte pair may
    // take it to 21).
    constexpr int MAX_CURRENCY = 20;
    int count = 0;
    int i = 1;
    while (count < MAX_CURRENCY && i < DRALIX_PAYLOAD_MAX) {
        if (msg->payload[i] != ' ') {
            ++count;
            ++i;
        } else if (i + 1 < DRALIX_PAYLOAD_MAX && msg->payload[i + 1] != ' ') {
            count += 2;  // a single blank inside the text, with the byte after it
            i += 2;
        } else {
            break;  // two blanks end the text
        }
    }
    return count;
}

void serve_request(printer_msg* msg) {
    const command_row* row = find_command(msg->payload[0], msg->payload[1]);
    if (row == nullptr) return;

    if (row->terminate_at_len && msg->payload_len >= 0 && msg->payload_len < DRALIX_PAYLOAD_MAX) {
        msg->payload[msg->payload_len] = 0;
    }
    for (short at : row->ff_at) {
        if (at != NO_FF) msg->payload[at] = 0xFF;
    }

    int length = row->length;
    switch (row->len_rule) {
    case length_rule::fixed: break;
    case length_rule::from_request: length = msg->payload_len; break;
    case length_rule::currency: length = acerta_tam_moeda(msg) + 1; break;
    }
    HANDLERS[static_cast<std::size_t>(row->reply)](msg, length, reply_timeout(msg, *row));
}


void talk_to_dralix(const printer_conf& entry) {
    const bool dtroff = port_per_request(entry);
    char title[32];
    std::snprintf(title, sizeof title, "dralixd: %s", entry.printer_name);
    set_proc_title(title);
    supervisor_pid = getppid();
    // State files, endpoint locks and line marks only in a runtime folder
    // that is the daemon's own ("": none).
    std::string rundir = runtime_dir();
    if (!check_runtime_dir(rundir).empty()) rundir.clear();
    begin_worker_state(entry, rundir);
    stxetx_set_line_sink(hold_failure_detail);
    ipc_set_line_sink(queue_line);
    ipc_set_stop_flag(&stop_requested);
    net_set_stop_flag(&stop_requested);
    stxetx_set_lock_folder(rundir.c_str());
    worker_rundir = rundir;
    catch_stop_signals();

    // A disabled printer's port is never opened.
    long long since = 0;
    std::string reason;
    if (disable_asked(entry, since, reason)) {
        disable(entry, since, reason);
    } else {
        start_port(entry, rundir, false);
    }
    probe_ms = probe_interval_ms(entry);
    last_exchange_ms = monotonic_ms();

    for (;;) {
        if (!take_request(entry)) end_worker(entry, stop_requested != 0 ? 0 : 1);
        if (!acceptable(entry)) continue;
        if (disabled_now) {
            // At once: nothing reaches the printer while it is disabled.
            const int letter = message.payload[0];
            message.result_code = DRALIX_PORT_FAILED;
            reply(entry);
            report_served(letter, message.result_code, false);
            account(entry, letter, message.payload_len, 0);
            continue;
        }
        const int letter = message.payload[0];  // a data reply overwrites it
        const bool exchanged = find_command(message.payload[0], message.payload[1]) != nullptr;
        const int length = message.payload_len;
        const auto line_asked = std::chrono::steady_clock::now();
        // The exchange has the line to itself, set up for this entry.
        const bool port_open = dtroff ? open_port(entry, 2) : take_line(entry);
        long long exchange_ms = 0;
        if (port_open) {
            settle_line();
            line_mark_busy();
            report_exchange_start();
            const long long began = monotonic_us();
            serve_request(&message);
            const long long took_us = monotonic_us() - began;
            exchange_ms = took_us / 1000;
            if (exchanged) count_exchange(took_us);
            line_mark_settled();
            give_up_line(dtroff);
        } else {
            message.result_code = DRALIX_PORT_FAILED;
        }
        const auto took = std::chrono::steady_clock::now() - line_asked;
        reply(entry);
        last_exchange_ms = monotonic_ms();
        report_served(letter, message.result_code, exchanged);
        note_timeout(entry, message.result_code, exchange_ms);
        account(entry, letter, length, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        // A printer the probe found failing that answers a request well
        // is restored.
        if (probe_trouble && message.result_code == 0) {
            probe_trouble = false;
            report_serving();
        }
        // A port that would not open, or went away during this request
        // (an unplugged adapter): end, so that a new worker opens it again
        // once it is back.
        if (port_open && stxetx_port_lost()) count_port_failure();
        if (!port_open || stxetx_port_lost()) end_worker(entry, stop_requested != 0 ? 0 : 1);
    }
}
