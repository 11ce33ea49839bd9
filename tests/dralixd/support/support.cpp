// Fixtures of the dralixd tests (see support.h).
#include "support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>


namespace dtest {

namespace {

// Gives the tests a simulated printer, a daemon in a scratch folder and the message queues between
// them. A typical path is printer_rig, which starts sim_printer and then daemon_run on a unique
// key, and exchange, which sends a request naming a fresh reply queue and polls that queue.
// letter_cases and expected_exchange supply requests with the reply and printer bytes to expect,
// and the text filters on daemon_run take expected notices out of the daemon's standard error.
// Set-up that fails throws, while a missing reply comes back as an empty optional.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

sim_printer::sim_printer(const fs::path& link, std::vector<std::string> extra_args)
    : link_(link), record_(link.string() + ".rec") {
    std::vector<std::string> args{"--link", link.string(), "--mode", "check", "--record", record_.string()};
    // The caller's arguments follow the fixed ones.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    proc_ = test_support::start_printer_sim(args);
}

// The record file is read afresh at each call, so a later call can return more lines than an
// earlier one.
std::vector<std::string> sim_printer::commands() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int unique_key() {
    static std::atomic<int> counter{0};
    // A key range of this suite, then the process and a counter, so that
    // tests running side by side never share a queue.
    constexpr int KEY_BASE = 0x5D000000;
    // With pid 0x1234 the first key is 0x5D123400 and the second 0x5D123401. The counter fills
    // only the low byte, so the 257th key of a process equals its first.
    return KEY_BASE | ((getpid() & 0xFFFF) << 8) | (counter++ & 0xFF);
}

void remove_queue_of(int key) {
    // Without IPC_CREAT a key that has no queue gives -1, so nothing is created just to be
    // removed.
    const int id = msgget(key, 0);
    if (id != -1) msgctl(id, IPC_RMID, nullptr);
}

queue_keys::~queue_keys() {
    for (int k : keys) remove_queue_of(k);
}

int queue_keys::add() {
    keys.push_back(unique_key());
    return keys.back();
}

reply_queue::reply_queue() {
    // IPC_PRIVATE makes a new queue at each call, so two reply queues never mix their messages.
    id_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id_ < 0) fail("msgget");
}

reply_queue::~reply_queue() { msgctl(id_, IPC_RMID, nullptr); }

std::optional<printer_msg> reply_queue::wait(std::chrono::milliseconds limit) const {
    printer_msg reply{};
    // IPC_NOWAIT keeps each attempt from blocking, which is what lets `limit` end the wait. Type 0
    // takes the first message whatever its mtype.
    const bool got = eventually(
        [&] { return msgrcv(id_, &reply, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0; }, limit);
    if (!got) return std::nullopt;
    return reply;
}

std::optional<printer_msg> exchange(int key, printer_msg request, std::chrono::milliseconds limit,
                                    std::size_t text_len) {
    int id = -1;
    // A stopped daemon keeps its queue closed until its next start; a client
    // with root's rights could still put a request there, which the start
    // then answers 1008. Wait for a worker to open it, as a client of the
    // library does.
    const auto open_queue = [&] {
        // Existing is not enough: the queue's permission bits must also differ from the closed
        // mode. The mask leaves out the other flags the kernel keeps in the mode word.
        msqid_ds ds{};
        return (id = msgget(key, 0)) != -1 && msgctl(id, IPC_STAT, &ds) == 0 &&
               (ds.msg_perm.mode & 0777) != DRALIX_CLOSED_QUEUE_MODE;
    };
    // This wait has its own default limit; the caller's `limit` covers only the reply.
    if (!eventually(open_queue)) return std::nullopt;
    // Removed when the function returns, so a reply that comes after the limit has no queue to
    // land on.
    reply_queue replies;
    request.reply_queue = replies.id();
    if (msgsnd(id, &request, text_len, 0) != 0) return std::nullopt;
    return replies.wait(limit);
}

// `payload_len` is stored as given, not taken from `bytes`, so a test can state a length that
// differs from the text. The bytes must fit the payload, since the copy does not check.
printer_msg make_request(std::string_view bytes, int payload_len) {
    printer_msg m{};
    m.mtype = 1;
    std::memcpy(m.payload, bytes.data(), bytes.size());
    m.payload_len = payload_len;
    return m;
}

printer_msg patterned(unsigned char letter, int payload_len) {
    printer_msg m{};
    m.mtype = 1;
    m.payload[0] = letter;
    // Index 1 holds 'b', index 25 'z' and index 26 'a' again, so a shifted or cut payload shows.
    for (std::size_t i = 1; i < sizeof m.payload; ++i) m.payload[i] = static_cast<unsigned char>('a' + i % 26);
    m.payload_len = payload_len;
    m.result_code = -5;
    return m;
}

// An empty queue gives 0, a queue that cannot be read gives -1.
long queued(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.msg_qnum) : -1;
}

std::vector<printer_msg> drain(int id) {
    std::vector<printer_msg> out;
    printer_msg m{};
    while (msgrcv(id, &m, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) out.push_back(m);
    return out;
}

bool put_sized(int id, const printer_msg& m, std::size_t size) {
    // The buffer holds at least a full record text even when `size` is smaller, so the copy of `m`
    // below fits. A larger `size` sends 0x5A bytes after the record.
    std::vector<unsigned char> buf(sizeof(long) + std::max<std::size_t>(size, PRINTER_MSG_TEXT_SIZE), 0x5A);
    std::memcpy(buf.data(), &m, sizeof m);
    return msgsnd(id, buf.data(), size, 0) == 0;
}

bool pledge(const printer_msg& request, int key) {
    struct {
        long mtype;
        unsigned char text[PRINTER_MSG_TEXT_SIZE];
        std::int32_t key;
    } p{};
    p.mtype = dralix_pledge_mtype(&request, key);
    std::memcpy(p.text, reinterpret_cast<const unsigned char*>(&request) + sizeof(long), sizeof p.text);
    p.key = key;
    // msgsnd counts the bytes after mtype, so PRINTER_MSG_TEXT_SIZE ends exactly where `p.text`
    // does and leaves `p.key` out.
    const std::size_t size = p.mtype == DRALIX_PLEDGE_UNTAGGED ? DRALIX_PLEDGE_UNTAGGED_SIZE : PRINTER_MSG_TEXT_SIZE;
    // A full reply queue makes this return false rather than block the test.
    return msgsnd(request.reply_queue, &p, size, IPC_NOWAIT) == 0;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

const std::array<letter_case, 20> letter_cases = {{
    {'!', 0, 7, {-1, -1, -1}, false, "", 0},
    {'"', 0, 123, {61, 122, -1}, false, "", 0},
    {'#', 0, 21, {-1, -1, -1}, false, "", 0},
    {'&', 0, 186, {79, 158, 179}, false, "", 0},
    {'\'', 0, 1, {-1, -1, -1}, true, "", 0},
    {'.', 0, 1, {-1, -1, -1}, true, "", 0},
    {'>', 0, 1, {-1, -1, -1}, false, "", 0},
    {'C', 40, 40, {-1, -1, -1}, true, "", 0},
    {'G', 0, 46, {-1, -1, -1}, false, "", 0},
    {'L', 0, 19, {-1, -1, -1}, false, "", 0},
    {'T', 0, 16, {5, -1, -1}, false, "", 0},
    {'W', 0, 71, {-1, -1, -1}, false, "", 0},
    {'X', 50, 50, {-1, -1, -1}, false, "", 0},
    {'Z', 1200, 1200, {-1, -1, -1}, false, "", 0},
    {'c', 0, 9, {-1, -1, -1}, false, "", 0},
    {'g', 0, 25, {-1, -1, -1}, true, "002", 5},
    {'l', 3, 3, {-1, -1, -1}, false, "", 0},
    {'p', 0, 4, {-1, -1, -1}, true, "001", 1},
    {'s', 0, 1, {-1, -1, -1}, true, "", 0},
    {'t', 0, 4, {-1, -1, -1}, true, "000", 1},
}};

// Works out what a case should produce. For '"' the printer gets 123 bytes, 246 hex digits, with
// 0xFF at payload positions 61 and 122; a -1 in `ff` marks an unused place.
letter_exchange expected_exchange(const letter_case& c) {
    letter_exchange x;
    x.request = patterned(c.letter, c.payload_len);
    std::memcpy(x.request.payload + c.digits_at, c.digits.data(), c.digits.size());
    x.reply = x.request;
    for (short at : c.ff) {
        if (at >= 0) x.reply.payload[at] = 0xFF;
    }
    // Taken before the " 000" below overwrites the start of the payload: for a copied case the
    // printer's bytes still begin with the letter, while the reply carries the four status
    // characters.
    x.printer_gets = to_hex(x.reply.payload, static_cast<std::size_t>(c.sent));
    if (c.copied) {
        std::memcpy(x.reply.payload, " 000", 4);
        x.reply.payload_len = 4;
    }
    return x;
}

// An empty option adds no trailing space: name caixa1, key 7, device /tmp/p0 and speed 9600 give
// "caixa1 7 /tmp/p0 DLX 9600".
std::string conf_text_of(const std::vector<conf_line>& lines) {
    std::string text;
    for (const conf_line& l : lines) {
        text += l.name + " " + std::to_string(l.key) + " " + l.device + " DLX " + l.speed;
        if (!l.option.empty()) text += " " + l.option;
        text += "\n";
    }
    return text;
}

daemon_run::daemon_run(const std::vector<conf_line>& lines, std::vector<std::string> env) {
    const std::string text = conf_text_of(lines);
    start(&text, std::move(env));
}

daemon_run::daemon_run(const std::string& conf_text, std::vector<std::string> env) {
    start(&conf_text, std::move(env));
}

// The null pointer means no configuration file at all, unlike an empty text, which writes an empty
// file.
daemon_run::daemon_run(no_conf) { start(nullptr, {}); }

void daemon_run::start(const std::string* conf_text, std::vector<std::string> env) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    if (conf_text != nullptr) std::ofstream(dir_.path() / "arq_conf.dat", std::ios::binary) << *conf_text;
    spawn_options o;
    o.argv = {DRALIXD_BIN};
    o.cwd = dir_.path();
    // The runtime, state and configuration folders the caller's environment may
    // name (a host where the service runs) are not ours: the daemon keeps to
    // its scratch folder unless the test names one.
    o.unset = {"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "DRALIX_CONF_DIR"};
    o.env = std::move(env);
    o.stderr_file = dir_.path() / "stderr.txt";
    proc_ = std::make_unique<child_process>(o);
}

std::string without_root_notice(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 matches only at the start of the line; a notice quoted further in
        // is kept.
        if (line.rfind(ROOT_NOTICE, 0) == 0) continue;
        out += line + "\n";
    }
    return out;
}

// Tests run as root in CI: the daemon's notice about that is no finding.
std::string daemon_run::err_text() const {
    std::istringstream in(without_root_notice(read_file(dir_.path() / "stderr.txt")));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(ACCOUNT_RECORD, 0) == 0) continue;
        out += line + "\n";
    }
    return out;
}

std::string daemon_run::raw_err_text() const { return read_file(dir_.path() / "stderr.txt"); }

// What is left of err_text() once the start, reload and end notices are gone, so an empty result
// means the daemon reported nothing else. The first two are matched by prefix because their text
// goes on after the bracket; the last must match whole.
std::string daemon_run::fault_text() const {
    std::istringstream in(err_text());
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("AVISO: dralixd iniciado [") || line.starts_with("AVISO: Configuracao recarregada [") ||
            line == "AVISO: dralixd encerrado") {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

std::vector<pid_t> daemon_run::workers() const {
    // The kernel lists here the children of the daemon's main thread, as pids separated by spaces.
    const std::string p = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
    std::istringstream in(read_file(p));
    std::vector<pid_t> out;
    for (pid_t child; in >> child;) out.push_back(child);
    return out;
}

std::vector<pid_t> daemon_run::wait_workers(std::size_t n, std::chrono::milliseconds limit) const {
    std::vector<pid_t> w;
    // The count must match exactly, so extra workers also run into the limit. With `n` 0 an empty
    // result does not tell success from a timeout.
    if (!eventually([&] { return (w = workers()).size() == n; }, limit)) return {};
    return w;
}

printer_rig::printer_rig(std::vector<std::string> sim_args, std::string option, std::vector<std::string> env) {
    key = keys.add();
    // The simulator comes first, since the daemon's configuration names its link as the device.
    sim = std::make_unique<sim_printer>(links.path() / "p0", std::move(sim_args));
    daemon = std::make_unique<daemon_run>(
        std::vector<conf_line>{{"caixa1", key, sim->link().string(), "9600", std::move(option)}}, std::move(env));
    // Ready once the worker has created its request queue.
    if (!eventually([&] { return msgget(key, 0) != -1; })) {
        throw std::runtime_error("dralixd never created its queue: " + daemon->err_text());
    }
}

printer_msg printer_rig::ask(const printer_msg& request, std::size_t text_len) {
    auto reply = exchange(key, request, SOON, text_len);
    // EXPECT_TRUE records the failure but lets the test go on, so the caller gets a zeroed record
    // instead of a reply.
    EXPECT_TRUE(reply.has_value()) << "no reply; daemon said: " << daemon->err_text();
    return reply.value_or(printer_msg{});
}

std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        const fs::path target = fs::read_symlink(e.path(), ec2);
        // A descriptor closed between the listing and this read is skipped. A process that is
        // already gone gives an empty list through `ec`.
        if (!ec2) out.push_back(target.string());
    }
    return out;
}

// The kernel reports the resolved path of an open file, so `device` must be the real device path,
// not a link to it.
bool holds(pid_t pid, const std::string& device) {
    const auto files = open_files(pid);
    return std::find(files.begin(), files.end(), device) != files.end();
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> modemshim_env(const fs::path& log) {
    test_support::modem_lines lines;
    lines.log = log;
    return test_support::modemshim_env(lines);
}

}  // namespace dtest
