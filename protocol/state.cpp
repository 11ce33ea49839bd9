// The runtime folder's state files: plain "field=value" lines.
#include "state.h"

#include "dralix.h"
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A state file is a few short lines; anything larger is not one of ours.
constexpr off_t STATE_FILE_MAX = 16 * 1024;

// Text that does not start with a number gives 0, what follows the digits is ignored, and a value
// out of range stops at the limits of long long.
long long to_ll(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

// A line of counts, "N N N": as many as fit in `out`, the rest 0.
template <std::size_t N>
void read_counts(const std::string& v, long long (&out)[N]) {
    const char* p = v.c_str();
    for (long long& n : out) {
        char* end = nullptr;
        n = std::strtoll(p, &end, 10);
        // With no number left strtoll leaves end at p, so this and all later counts become 0: "3
        // 5" read into three counts gives 3, 5, 0.
        if (end == p) n = 0;
        p = end;
    }
}

// Writes the form read_counts takes back: the key "requests" with counts 3, 5, 0 gives "requests=3
// 5 0" and a line end.
template <std::size_t N>
std::string count_line(const char* key, const long long (&counts)[N]) {
    std::string line = key;
    line += '=';
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) line += ' ';
        line += std::to_string(counts[i]);
    }
    line += '\n';
    return line;
}

// Name bytes kept as they are in a file name; every other byte (and '%')
// is written as %XX, so that two names never share a file.
bool plain_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

namespace {

// The first folder of a ':'-separated list that systemd gives in `env`
// (RuntimeDirectory=, StateDirectory=), else `local` in the working folder.
std::string folder_of(const char* env_name, const char* local, const std::string& workdir) {
    const char* env = std::getenv(env_name);
    if (env != nullptr && *env != '\0') {
        std::string dir(env);
        const auto colon = dir.find(':');
        // Only the first folder is used: "/run/a:/run/b" gives "/run/a".
        return colon == std::string::npos ? dir : dir.substr(0, colon);
    }
    // An empty workdir leaves a relative name, which the system resolves against the process's
    // current folder.
    return workdir.empty() ? std::string(local) : workdir + "/" + local;
}

// Creates the folder with `mode` when missing and checks that it is this
// account's own: a folder (not a link), owned by this account and writable
// by no other. "" when it is; else why not, in the daemon's words.
std::string check_own_folder(const std::string& dir, unsigned mode) {
    // Creating first and looking afterwards leaves no gap between a test for existence and the
    // creation; a folder that is already there goes through the same checks below, but its mode is
    // not changed.
    if (mkdir(dir.c_str(), mode) == 0) {
        (void)chmod(dir.c_str(), mode);  // whatever the umask
    } else if (errno != EEXIST) {
        return std::strerror(errno);
    }
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder shows up as a link and fails the
    // S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "nao e uma pasta";
    if (st.st_uid != geteuid()) return "pasta de outro usuario, uid " + std::to_string(st.st_uid);
    // Either write bit is enough to refuse: mode 0775 has the group's bit 020 set and is reported
    // as "0775", the leading 0 coming from %#o.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%#o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("gravavel por outros, modo ") + text;
    }
    return "";
}

}  // namespace

// The folder is only named here, not created or checked; check_runtime_dir does that.
std::string runtime_dir(const std::string& workdir) {
    return folder_of("RUNTIME_DIRECTORY", LOCAL_RUNTIME_NAME, workdir);
}

// Readable by every local account (a monitoring account outside the
// service's group runs dralixctl status), writable by the daemon alone.
std::string check_runtime_dir(const std::string& dir) { return check_own_folder(dir, RUNTIME_DIR_MODE); }

// For "lp/1" the slash is byte 0x2F, whose halves 2 and 15 pick '2' and 'F', giving "lp%2F1". No
// slash survives, so a name cannot lead into another folder, and '%' itself becomes "%25", which
// keeps the mapping one to one.
std::string escaped_file_name(const char* name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string file;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (plain_name_byte(c)) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 15];
        }
    }
    return file;
}

std::string state_path(const std::string& dir, const char* name) { return dir + "/" + escaped_file_name(name) + STATE_FILE_SUFFIX; }

// The temporary file lies in the same folder because rename replaces a file in one step only
// within one file system; a reader therefore finds either the whole old text or the whole new one.
// On failure the old file stays, the temporary one is removed and errno tells why.
bool replace_file(const std::string& path, const std::string& text) {
    // A fresh file of our own under a temporary name, never a link or a
    // file someone left there, then renamed over the old one.
    const std::string tmp = path + ".new";
    (void)unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, rather than write
    // into a file made by someone else.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, RUNTIME_FILE_MODE);
    if (fd < 0) return false;
    // Whatever the umask: status is for every account.
    (void)fchmod(fd, RUNTIME_FILE_MODE);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal that interrupts the write before any byte went out is no failure; the same rest
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a reason is supplied here; save_state acts
            // on ENOSPC.
            if (n == 0) errno = ENOSPC;
            break;
        }
        // write may take only part of the text, so the next turn goes on from the first byte not
        // yet written.
        done += static_cast<std::size_t>(n);
    }
    // Kept now because the close that follows may overwrite the reason a write failed.
    const int err = errno;
    // close comes first in the condition so that it runs even after a short write; its own failure
    // counts too, since some file systems report a write error only then.
    const bool ok = close(fd) == 0 && done == text.size();
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // After a short write the reason is the one kept in err; otherwise close or rename has
        // just set errno. It is saved again because unlink may change it.
        const int why = done == text.size() ? errno : err;
        (void)unlink(tmp.c_str());
        errno = why;
        return false;
    }
    return true;
}

const char* outcome_name(request_outcome outcome) {
    switch (outcome) {
    case request_outcome::ok: return "ok";
    case request_outcome::status: return "status";
    case request_outcome::no_reply: return "no_reply";
    case request_outcome::not_delivered: return "not_delivered";
    case request_outcome::port_failed: return "port_failed";
    case request_outcome::refused: return "refused";
    case request_outcome::no_exchange: return "no_exchange";
    }
    // Reached only by a value outside the enumeration; every named outcome returns above.
    return "ok";
}

// The order of the tests matters: a failed port is reported as such even when no exchange took
// place, and without an exchange a result of 0 does not count as ok. Any other code after an
// exchange, beyond the two named ones, is a status. The outcome refused never comes from here.
request_outcome outcome_of(int result_code, bool exchanged) {
    if (result_code == DRALIX_PORT_FAILED) return request_outcome::port_failed;
    if (!exchanged) return request_outcome::no_exchange;
    switch (result_code) {
    case 0: return request_outcome::ok;
    case DRALIX_NO_REPLY: return request_outcome::no_reply;
    case DRALIX_NOT_DELIVERED: return request_outcome::not_delivered;
    default: return request_outcome::status;
    }
}

const char* phase_name(printer_phase phase) {
    switch (phase) {
    case printer_phase::starting: return "starting";
    case printer_phase::serving: return "serving";
    case printer_phase::failing: return "failing";
    case printer_phase::disabled: return "disabled";
    }
    return "starting";
}

// Calls `take` once per line that has a '=', in the order of the text. The two views point into
// `text` and live no longer than it does, which is why callers copy what they keep. When a key
// occurs twice, the callers here let the later line win.
void for_each_field(std::string_view text, const std::function<void(std::string_view, std::string_view)>& take) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a line end `end` is npos, and substr then takes all that is left.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The first '=' splits the line, so a value may hold more of them: "reason=a=b" gives
        // "reason" and "a=b". Lines without one, empty ones included, are skipped.
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) take(line.substr(0, eq), line.substr(eq + 1));
    }
}

// Reads a regular file of at most `max` bytes, without following a link;
// false for anything else, with errno (EACCES: not this account's to read).
bool read_bounded(const std::string& path, long long max, std::string& text) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO;
    // the S_ISREG test below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    text.clear();
    bool ok = false;
    int err = EINVAL;  // not a plain file
    const bool plain = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (plain && info.st_size > max) err = EFBIG;
    if (plain && info.st_size <= max) {
        // One byte more than allowed, so that a file that grew after fstat is noticed: with max
        // 4096 the buffer holds 4097, and a full buffer means too large.
        text.resize(static_cast<std::size_t>(max) + 1);
        std::size_t got = 0;
        for (ssize_t n = 0; got < text.size(); got += static_cast<std::size_t>(n)) {
            n = read(fd, text.data() + got, text.size() - got);
            if (n <= 0) break;
        }
        text.resize(got);
        ok = got <= static_cast<std::size_t>(max);
        err = EFBIG;  // grown past the bound while read
    }
    close(fd);
    // Set after close, which could change errno itself.
    if (!ok) errno = err;
    return ok;
}

// Reads into a fresh record and copies it at the end, so `st` is untouched when the file cannot be
// read. Fields the file lacks keep their defaults, unknown ones are ignored, and a phase word that
// is not recognised counts as starting.
bool load_state(const std::string& path, printer_state& st) {
    std::string text;
    if (!read_bounded(path, STATE_FILE_MAX, text)) return false;
    printer_state s;
    for_each_field(text, [&s](std::string_view k, std::string_view value) {
        const std::string v(value);
        if (k == "pid") s.pid = static_cast<long>(to_ll(v));
        else if (k == "phase") s.phase = v == "serving" ? printer_phase::serving
                                         : v == "failing" ? printer_phase::failing
                                         : v == "disabled" ? printer_phase::disabled
                                                          : printer_phase::starting;
        else if (k == "failing_since") s.failing_since = to_ll(v);
        else if (k == "last_error") s.last_error = v;
        else if (k == "failures") s.failures = to_ll(v);
        else if (k == "unreported") s.unreported = to_ll(v);
        else if (k == "printed_at") s.printed_at = to_ll(v);
        else if (k == "served_at") s.served_at = to_ll(v);
        else if (k == "served_letter") s.served_letter = static_cast<int>(to_ll(v));
        else if (k == "served_result") s.served_result = static_cast<int>(to_ll(v));
        else if (k == "served_count") s.served_count = to_ll(v);
        else if (k == "exchange_since") s.exchange_since = to_ll(v);
        else if (k == "client_gone_at") s.client_gone_at = to_ll(v);
        else if (k == "reply_dropped_at") s.reply_dropped_at = to_ll(v);
        else if (k == "disabled_since") s.disabled_since = to_ll(v);
        else if (k == "disabled_reason") s.disabled_reason = clean_reason(v);
        else if (k == "requests") read_counts(v, s.counters.requests);
        else if (k == "port_failures") s.counters.port_failures = to_ll(v);
        else if (k == "port_reopens") s.counters.port_reopens = to_ll(v);
        else if (k == "reconnects") s.counters.reconnects = to_ll(v);
        else if (k == "exchange_buckets") read_counts(v, s.counters.exchange_buckets);
        else if (k == "exchange_us") s.counters.exchange_us = to_ll(v);
    });
    st = s;
    return true;
}

namespace {

// Writes `text` over the file at `path` where it lies, within the room the
// file already takes on disk (so that a full file system takes it): one
// write, padded with line ends to the old length, which a reader skips.
bool overwrite_in_place(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat sb {};
    bool ok = false;
    // The file must be a regular one owned by this account, and the new text must fit its
    // allocated blocks, which st_blocks counts in units of 512 bytes: 8 blocks hold up to 4096
    // bytes, even if the file is only 700 long.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid() &&
        static_cast<long long>(text.size()) <= static_cast<long long>(sb.st_blocks) * 512) {
        std::string padded = text;
        if (static_cast<long long>(padded.size()) < static_cast<long long>(sb.st_size)) {
            // Without the padding the tail of a longer old text would stay behind and be read as
            // fields: 650 bytes over an old 700 get 50 line ends.
            padded.append(static_cast<std::size_t>(sb.st_size) - padded.size(), '\n');
        }
        ok = pwrite(fd, padded.data(), padded.size(), 0) == static_cast<ssize_t>(padded.size());
    }
    close(fd);
    return ok;
}

}  // namespace

// Writes the fields load_state knows, one per line. A full disk or quota leads to a second try in
// place, but the return value stays false even if that succeeds: true means that the file was
// replaced.
bool save_state(const std::string& path, const printer_state& st) {
    char fixed[512];
    std::snprintf(fixed, sizeof fixed,
                 "pid=%ld\nphase=%s\nfailing_since=%lld\nfailures=%lld\nunreported=%lld\n"
                 "printed_at=%lld\nserved_at=%lld\nserved_letter=%d\nserved_result=%d\nserved_count=%lld\n"
                 "client_gone_at=%lld\nreply_dropped_at=%lld\nexchange_since=%lld\n",
                 st.pid, phase_name(st.phase), st.failing_since, st.failures, st.unreported,
                 st.printed_at, st.served_at, st.served_letter, st.served_result, st.served_count,
                 st.client_gone_at, st.reply_dropped_at, st.exchange_since);
    // The last error is one line: a line end in it would start a field.
    std::string error = st.last_error.substr(0, 1024);
    for (char& c : error) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    const printer_counters& c = st.counters;
    char counts[160];
    std::snprintf(counts, sizeof counts, "port_failures=%lld\nport_reopens=%lld\nreconnects=%lld\nexchange_us=%lld\n",
                  c.port_failures, c.port_reopens, c.reconnects, c.exchange_us);
    char disabled[64];
    std::snprintf(disabled, sizeof disabled, "disabled_since=%lld\n", st.disabled_since);
    const std::string text = std::string(fixed) + count_line("requests", c.requests) + counts +
                             count_line("exchange_buckets", c.exchange_buckets) + "last_error=" + error + "\n" +
                             disabled + "disabled_reason=" + clean_reason(st.disabled_reason) + "\n";
    if (replace_file(path, text)) return true;
    const int err = errno;
    // No room for a new file: the old one still tells the truth.
    if (err == ENOSPC || err == EDQUOT) (void)overwrite_in_place(path, text);
    // The caller gets the reason the replacement failed, not whatever the try in place left in
    // errno.
    errno = err;
    return false;
}

// One line for the working folder, then one per printer: name, queue key, speed, options and
// device word, parted by single spaces. load_served reads the same order, so the two must change
// together.
bool save_served(const std::string& dir, const conf_table& conf, const std::string& workdir) {
    std::string text = "workdir=" + workdir + "\n";
    for (int i = 0; i < conf.num_printers; ++i) {
        const printer_conf& e = conf.printers[i];
        char head[96];
        std::snprintf(head, sizeof head, "%s %ld %ld %lu ", e.printer_name, static_cast<long>(e.queue_key),
                      static_cast<long>(e.speed), static_cast<unsigned long>(e.options));
        text += head;
        // The device word comes last and outside the fixed buffer, so its length is not bound by
        // `head` and spaces within it survive the reading.
        text += e.tty_path;
        text += '\n';
    }
    return replace_file(dir + "/" + SERVED_FILE_NAME, text);
}

// `conf` is left alone when the file cannot be read. After that its old entries are dropped, and
// `workdir` changes only if the file has a line for it.
bool load_served(const std::string& dir, conf_table& conf, std::string& workdir) {
    // Every entry's line at its longest, and the working folder's.
    constexpr long long SERVED_FILE_MAX = (CONF_MAX_PRINTERS + 1) * (PATH_MAX + 128LL);
    std::string text;
    if (!read_bounded(dir + "/" + SERVED_FILE_NAME, SERVED_FILE_MAX, text)) return false;
    std::istringstream in(text);
    conf.num_printers = 0;
    std::string line;
    // The count is tested before a line is read, so a file with too many entries never writes past
    // the end of the table.
    while (conf.num_printers < CONF_MAX_PRINTERS && std::getline(in, line)) {
        if (line.rfind("workdir=", 0) == 0) {
            workdir = line.substr(8);
            continue;
        }
        char name[sizeof conf.printers[0].printer_name] = {};
        long key = 0, speed = 0;
        unsigned long options = 0;
        int used = 0;
        // %n stores how many characters were read so far and does not count as a conversion, hence
        // the 4. The blank before it skips the separator, so `used` is where the device word
        // starts. A line that does not fit the pattern is skipped and the others still load.
        if (std::sscanf(line.c_str(), "%16s %ld %ld %lu %n", name, &key, &speed, &options, &used) != 4 || used == 0) {
            continue;
        }
        printer_conf& e = conf.printers[conf.num_printers++];
        e = printer_conf{};
        std::snprintf(e.printer_name, sizeof e.printer_name, "%s", name);
        std::snprintf(e.tty_path, sizeof e.tty_path, "%s", line.c_str() + used);
        e.queue_key = static_cast<std::int32_t>(key);
        e.speed = static_cast<std::int32_t>(speed);
        e.options = static_cast<std::uint32_t>(options);
    }
    return true;
}

// The reason is cut to 1024 bytes and its line ends become blanks, so it stays one field when
// load_config_result splits the text into lines.
bool save_config_result(const std::string& dir, const config_result& r) {
    std::string reason = r.reason.substr(0, 1024);
    for (char& c : reason) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    char head[160];
    std::snprintf(head, sizeof head, "pid=%ld\ngeneration=%lld\nresult=%s\nat=%lld\n", r.pid, r.generation,
                  r.accepted ? "accepted" : "refused", r.at);
    return replace_file(dir + "/" + CONFIG_RESULT_NAME, std::string(head) + "reason=" + reason + "\n");
}

bool load_config_result(const std::string& dir, config_result& r) {
    std::string text;
    if (!read_bounded(dir + "/" + CONFIG_RESULT_NAME, STATE_FILE_MAX, text)) return false;
    config_result c;
    for_each_field(text, [&c](std::string_view k, std::string_view value) {
        const std::string v(value);
        // Any word other than "accepted" reads as not accepted.
        if (k == "pid") c.pid = static_cast<long>(to_ll(v));
        else if (k == "generation") c.generation = to_ll(v);
        else if (k == "result") c.accepted = v == "accepted";
        else if (k == "at") c.at = to_ll(v);
        else if (k == "reason") c.reason = v;
    });
    r = c;
    return true;
}
// The same rule as runtime_dir with systemd's other variable: the first folder of STATE_DIRECTORY,
// else a folder of its own under `workdir`.
std::string state_dir(const std::string& workdir) { return folder_of("STATE_DIRECTORY", LOCAL_STATE_NAME, workdir); }

std::string check_state_dir(const std::string& dir) { return check_own_folder(dir, STATE_DIR_MODE); }

// Shares the escaping of state_path, so the files of one printer differ only in their suffix:
// "lp/1" gives "lp%2F1.disabled".
std::string disabled_path(const std::string& dir, const char* name) {
    return dir + "/" + escaped_file_name(name) + ".disabled";
}

std::string restart_path(const std::string& dir, const char* name) {
    return dir + "/" + escaped_file_name(name) + ".restart";
}

// Works byte by byte: control characters, line ends and tabs among them, and DEL become blanks,
// while bytes from 0x80 up pass, so accented letters in UTF-8 are kept. Applying it twice changes
// nothing more, so it can run both on saving and on loading.
std::string clean_reason(const std::string& reason) {
    std::string text = reason.substr(0, DISABLED_REASON_MAX);
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return text;
}

// An empty file loads too, with since 1 and no reason; false means it could not be read or is
// larger than 4096 bytes. `since` and `reason` are set only on success.
bool load_disabled(const std::string& path, long long& since, std::string& reason) {
    constexpr long long DISABLED_FILE_MAX = 4096;
    std::string text;
    if (!read_bounded(path, DISABLED_FILE_MAX, text)) return false;
    long long s = 0;
    std::string r;
    for_each_field(text, [&s, &r](std::string_view k, std::string_view v) {
        if (k == "since") s = to_ll(std::string(v));
        else if (k == "reason") r = clean_reason(std::string(v));
    });
    // A file without a time still disables: since it was found.
    since = s > 0 ? s : 1;
    reason = r;
    return true;
}

// Cleaning the reason here keeps a line end in it from starting a second "since=" line, which
// load_disabled would take over the first.
bool save_disabled(const std::string& path, long long since, const std::string& reason) {
    return replace_file(path, "since=" + std::to_string(since) + "\nreason=" + clean_reason(reason) + "\n");
}
