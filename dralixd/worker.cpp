// The worker: the body talk_to_dralix, which takes each request from one
// printer's queue, admits it, serves it by the command table and replies,
// and the five exchange handlers. The line (worker_line.h), the probe
// (probe.h) and the operator's control (worker_control.h) are modules of
// their own, sharing the worker's state (worker_run.h).
#include "worker.h"

#include "log.h"
#include "commands.h"

#include "accounting.h"
#include "admission.h"
#include "ipc.h"
#include "line_mark.h"
#include "net_port.h"
#include "mono_clock.h"
#include "probe.h"
#include "proctitle.h"
#include "quiet_log.h"
#include "state.h"
#include "worker_control.h"
#include "worker_line.h"
#include "worker_run.h"
#include "worker_state.h"
#include "worker_wakeups.h"
#include "stxetx.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <unistd.h>

namespace {

// Every command frame gets this long to be acknowledged.
constexpr int SEND_TIMEOUT = 10;

// A reply time-out taken from the request's digits is never shorter than
// this: digits reading 0 or less would otherwise mean "wait for ever" (0)
// or "already expired" (negative).
constexpr int MIN_DIGITS_TIMEOUT = 1;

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

// The exit status of a worker that ends now: 0 when it was asked to stop.
int end_status() { return stop_requested != 0 ? 0 : 1; }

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

// Answers what waits in the queue with 1008 at once; records that
// acceptable() refuses get nothing. True when one was answered (counted in
// the printer's state, which the caller publishes).
bool answer_waiting(const worker_run& run) {
    bool answered = false;
    while (!run.queue_lost && take_waiting_request(run.entry.queue_key, &message, sizeof message)) {
        if (!acceptable(run.entry)) continue;
        const int letter = message.payload[0];
        message.result_code = DRALIX_PORT_FAILED;
        reply(run.entry);
        count_answered(DRALIX_PORT_FAILED);
        account_request(run.entry.printer_name, letter, message.payload_len, message.result_code, 0);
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
[[noreturn]] void end_worker(const worker_run& run) {
    const int status = end_status();
    publish_held_report();
    const bool orphaned = stop_requested != 0 && getppid() != run.supervisor_pid;
    if (orphaned) (void)close_queue(run.entry.queue_key);
    // A worker handing over to the key's next worker leaves it what waits.
    if (!(hand_over != 0 && !orphaned) && answer_waiting(run)) publish_worker_state();
    std::exit(status);
}

// Carries out what a look at the state folder left to the worker: what
// waits answered 1008 once the printer is disabled. False when the worker
// must end (the port would not open again).
bool follow_control(const worker_run& run, control_change change) {
    if (change == control_change::disabled) answer_waiting(run);
    return change != control_change::port_failed;
}

// Takes the next request into `message`. False when the worker must end:
// it was asked to stop, or its queue went away (a new worker finds the
// new one).
bool take_request(worker_run& run) {
    const printer_conf& entry = run.entry;
    // A device server's connection held between requests is looked at
    // while the worker waits (worker_wakeups.h): one the server closed, or
    // that keepalive gave up on, ends the worker, so that its replacement
    // connects again (or reports the server gone) without waiting for a
    // request.
    while (stop_requested == 0) {
        if (control_asked() && !follow_control(run, apply_control(run))) return false;
        // None while disabled: the port is closed.
        const bool watch = stxetx_watch_needed() != 0;
        const long long now = monotonic_ms();
        if (queue_check_due(now)) {
            if (check_request_queue(entry.queue_key) == queue_check::intact && queue_trouble && !run.disabled) {
                queue_trouble = false;
                report_serving();
            }
        }
        // A held report is published when it falls due, also while no
        // request comes.
        const long long due = held_report_due_ms();
        if (due == 0) publish_held_report();
        if (probe_due(run, now)) {
            if (!run_probe(run)) return false;
            continue;  // a request that came meanwhile is taken next
        }
        arm_wakeup(now, due, watch);
        switch (wait_request(entry.queue_key, &message, sizeof message)) {
        case request_wait::taken:
            if (queue_trouble && !run.disabled) {
                queue_trouble = false;
                report_serving();
            }
            return true;
        case request_wait::interrupted:
            if (watch && stxetx_idle_check() != 0) return false;
            continue;
        case request_wait::queue_lost:
            run.queue_lost = true;
            return false;
        }
    }
    return false;
}

// Serves the accepted request in `message` and replies to it: while the
// printer is disabled at once with 1008, else through the line. False when
// the worker must end: the port would not open, or went away during this
// request (an unplugged adapter), so that a new worker opens it again once
// it is back.
bool answer_request(worker_run& run) {
    const printer_conf& entry = run.entry;
    if (run.disabled) {
        // At once: nothing reaches the printer while it is disabled.
        const int letter = message.payload[0];
        message.result_code = DRALIX_PORT_FAILED;
        reply(entry);
        report_served(letter, message.result_code, false);
        account_request(entry.printer_name, letter, message.payload_len, message.result_code, 0);
        return true;
    }
    const int letter = message.payload[0];  // a data reply overwrites it
    const bool exchanged = find_command(message.payload[0], message.payload[1]) != nullptr;
    const int length = message.payload_len;
    const auto line_asked = std::chrono::steady_clock::now();
    // The exchange has the line to itself, set up for this entry.
    const bool port_open = take_line(run);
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
        give_up_line(run);
    } else {
        message.result_code = DRALIX_PORT_FAILED;
    }
    const auto took = std::chrono::steady_clock::now() - line_asked;
    reply(entry);
    run.last_exchange_ms = monotonic_ms();
    report_served(letter, message.result_code, exchanged);
    note_timeout(entry.printer_name, message.result_code, exchange_ms);
    account_request(entry.printer_name, letter, length, message.result_code,
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    probe_note_answer(run, message.result_code);
    if (port_open && stxetx_port_lost()) count_port_failure();
    return port_open && !stxetx_port_lost();
}

}  // namespace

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
    char title[32];
    std::snprintf(title, sizeof title, "dralixd: %s", entry.printer_name);
    set_proc_title(title);
    worker_run run{entry, stop_requested};
    run.supervisor_pid = getppid();
    // State files, endpoint locks and line marks only in a runtime folder
    // that is the daemon's own ("": none).
    run.rundir = runtime_dir();
    if (!check_runtime_dir(run.rundir).empty()) run.rundir.clear();
    begin_worker_state(entry, run.rundir);
    stxetx_set_line_sink(hold_failure_detail);
    ipc_set_line_sink(queue_line);
    ipc_set_stop_flag(&stop_requested);
    net_set_stop_flag(&stop_requested);
    stxetx_set_lock_folder(run.rundir.c_str());
    catch_stop_signals();

    if (!follow_control(run, start_control(run))) end_worker(run);
    run.probe_ms = probe_interval_ms(entry);
    run.last_exchange_ms = monotonic_ms();

    for (;;) {
        if (!take_request(run)) end_worker(run);
        if (!acceptable(entry)) continue;
        if (!answer_request(run)) end_worker(run);
    }
}
