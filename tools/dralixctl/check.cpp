// dralixctl check: each line of arq_conf.dat is handed to the daemon's own
// reader (le_linha), so that the verdict is the daemon's; the warnings add
// what the reader accepts without a word.
#include "check.h"

#include "conf.h"
#include "shown_text.h"
#include "endpoint.h"
#include "paths.h"
#include "queue_list.h"
#include "speeds.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// The reader's limits (conf.h): lines are read in pieces of 4607
// characters, words are held to 95 (the device to PATH_MAX less one), the
// name is cut shorter.
constexpr int LINE_BUFFER_SIZE = CONF_LINE_BUFFER;
constexpr std::size_t WORD_CHARS = CONF_WORD_CHARS;
constexpr std::size_t NAME_CHARS = sizeof(printer_conf::printer_name) - 1;
constexpr std::size_t TTY_CHARS = sizeof(printer_conf::tty_path) - 1;
constexpr int MAX_WORDS = CONF_MAX_WORDS;
constexpr int MIN_ENTRY_WORDS = CONF_MIN_ENTRY_WORDS;
constexpr std::string_view DTROFF = CONF_DTROFF_WORD;

struct seen_entry {
    int line;
    printer_conf conf;
};

std::vector<std::string> split(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    while (true) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) == 0) ++p;
        words.emplace_back(start, p);
    }
    return words;
}

bool plain_decimal(const std::string& w) {
    return !w.empty() && w.size() <= 10 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool speed_accepted(const std::string& w) {
    return speed_by_baud(le_decimal(w.c_str(), WORD_CHARS)) != nullptr;
}

// A word meant as the DTR option: "#dtroff" in other letters, with a zero
// for the o, or anything naming dtr.
bool looks_like_dtr_option(const std::string& w) {
    std::string folded;
    for (char c : w) folded += static_cast<char>(c == '0' ? 'o' : std::tolower(static_cast<unsigned char>(c)));
    return folded.find("dtr") != std::string::npos || folded == DTROFF;
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string speed_text(std::int32_t code) { return std::to_string(baud_of_code(code)); }

// The speeds an entry may name, as "1200, 2400, 4800 or 9600".
std::string speed_list() {
    std::string text;
    for (std::size_t i = 0; i < SPEEDS.size(); ++i) {
        if (i > 0) text += i + 1 == SPEEDS.size() ? " or " : ", ";
        text += std::to_string(SPEEDS[i].baud);
    }
    return text;
}

// The account a device is judged for.
struct account {
    std::string name;
    uid_t uid = 0;
    std::vector<gid_t> groups;  // primary first
};

std::optional<account> find_account(const char* name) {
    const passwd* pw = getpwnam(name);
    if (pw == nullptr) return std::nullopt;
    account a;
    a.name = name;
    a.uid = pw->pw_uid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (getgrouplist(name, pw->pw_gid, groups.data(), &n) == -1) {
        groups.resize(static_cast<std::size_t>(n));
        if (getgrouplist(name, pw->pw_gid, groups.data(), &n) == -1) n = 0;
    }
    groups.resize(static_cast<std::size_t>(n));
    if (groups.empty()) groups.push_back(pw->pw_gid);
    a.groups = std::move(groups);
    return a;
}

// Whether the mode bits let the account read and write the device.
bool may_open(const account& a, const struct stat& st) {
    if (a.uid == 0) return true;
    unsigned bits = st.st_mode & 07;
    if (st.st_uid == a.uid) {
        bits = (st.st_mode >> 6) & 07;
    } else if (std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end()) {
        bits = (st.st_mode >> 3) & 07;
    }
    return (bits & 06) == 06;
}

std::string group_name(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

// What lets `name` open a device it cannot: joining the device's group
// only where that gives read and write, and never root's group (which
// opens far more than a port).
std::string access_advice(const std::string& name, const struct stat& st) {
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0) {
        return "add " + name + " to group " + group_name(st.st_gid) + " or give the device to it";
    }
    return "give the device to " + name + ", or to a group " + name + " is in with read and write";
}

class checker {
public:
    std::optional<account> who;
    std::vector<check_finding> findings;

    void warn(int line, std::string text) { findings.push_back({line, false, std::move(text)}); }
    void refuse(int line, std::string text) { findings.push_back({line, true, std::move(text)}); }

    void line_text(int line, const char* text, bool continued, bool cut_here) {
        if (continued) {
            warn(line, "continues a line longer than " + std::to_string(LINE_BUFFER_SIZE - 1) +
                           " characters: read as a line of its own");
        }
        if (cut_here) {
            warn(line, "longer than " + std::to_string(LINE_BUFFER_SIZE - 1) +
                           " characters: the rest is read as a line of its own");
        }
        const std::vector<std::string> words = split(text);
        if (words.empty()) return;
        if (words[0][0] == '#') return;  // a comment
        if (static_cast<int>(words.size()) < MIN_ENTRY_WORDS) {
            warn(line, "skipped: " + std::to_string(words.size()) + (words.size() == 1 ? " word" : " words") +
                           ", an entry needs name, key, device, model and speed");
            return;
        }
        if (entries_ == CONF_MAX_PRINTERS) {
            warn(line, "entry past the 60th: not read");
            return;
        }
        if (!speed_accepted(words[4])) {
            refuse(line, "speed \"" + words[4] + "\" is not " + speed_list() + ": the daemon refuses the file");
            refused_ = true;
            return;
        }
        printer_conf conf{};
        if (!read_entry(text, &conf)) {
            refuse(line, "the daemon's reader refuses this line");
            refused_ = true;
            return;
        }
        ++entries_;
        words_of_entry(line, words, conf);
        entries.push_back({line, conf});
    }

    // Whether the daemon refuses the file for what was read so far.
    bool refused() const { return refused_; }

    void finish() {
        if (!refused_ && entries_ == 0) refuse(0, "no printer entry: the daemon refuses to start");
    }

    std::vector<seen_entry> entries;

private:
    int entries_ = 0;
    bool refused_ = false;

    // The daemon's own reader on this one line.
    static bool read_entry(const char* text, printer_conf* conf) {
        std::FILE* f = fmemopen(const_cast<char*>(text), std::strlen(text), "r");
        if (f == nullptr) return false;
        int fim = 0;
        const int ok = le_linha(f, conf, &fim);
        std::fclose(f);
        return ok != 0 && fim == 0;
    }

    // A queue that already holds the key and is another account's: the
    // daemon refuses it, and the printer is not served until it goes. The
    // service's own queue (kept closed while the service is stopped, or
    // served by the running service) is another daemon's for any other
    // account: never one to remove.
    void check_key_holder(int line, int key) {
        const auto q = listed_queue_by_key(key);
        if (!q) return;
        const unsigned long runner = who ? who->uid : geteuid();
        const bool ours = q->owner == runner && (q->creator == runner || q->creator == 0);
        if (ours) return;
        const unsigned long other = q->owner != runner ? q->owner : q->creator;
        const passwd* pw = getpwuid(static_cast<uid_t>(other));
        const std::string name = pw != nullptr ? std::string(pw->pw_name) : std::string();
        const std::string holder = "uid " + std::to_string(other) + (name.empty() ? "" : " (" + name + ")");
        const std::string runner_name = who ? who->name : "this account";
        if (!name.empty() && name == service_account()) {
            refuse(line, "key " + std::to_string(key) + " is held by the queue " + std::to_string(q->id) + " of " +
                             holder + ", the service's account: a dralixd of the service serves it or keeps it "
                             "until its next start; a daemon run as " + runner_name + " cannot take it");
        } else {
            refuse(line, "key " + std::to_string(key) + " is held by the queue " + std::to_string(q->id) + " of " +
                             holder + ", not " + runner_name + ": the daemon refuses it (if no program of " +
                             (name.empty() ? holder : name) + " uses it, remove it with ipcrm -q " +
                             std::to_string(q->id) + ")");
        }
        refused_ = true;
    }

    void words_of_entry(int line, const std::vector<std::string>& words, const printer_conf& conf) {
        const std::string& name = words[0];
        const std::string& key = words[1];
        const std::string& device = words[2];
        for (std::size_t i = 0; i < words.size() && i < MAX_WORDS; ++i) {
            if (i != 2 && words[i].size() > WORD_CHARS) {
                warn(line, "word " + std::to_string(i + 1) + " is cut to 95 characters");
            }
        }
        if (name.size() > NAME_CHARS) warn(line, "name cut to 16 characters: \"" + std::string(conf.printer_name) + "\"");
        if (device.size() > TTY_CHARS) {
            warn(line, "device longer than " + std::to_string(TTY_CHARS) + " characters (PATH_MAX): cut, it names another file");
        }
        if (!plain_decimal(key)) {
            warn(line, "key \"" + key + "\" is not a plain decimal number: read as " + std::to_string(conf.queue_key) +
                           (conf.queue_key == 0 ? ", which names no queue" : ""));
        } else if (conf.queue_key == 0) {
            warn(line, "key reads as 0, which names no queue: this printer is never served");
        }
        if (words.size() >= 6 && words[5] != DTROFF && looks_like_dtr_option(words[5])) {
            warn(line, "\"" + words[5] + "\" is not the DTR option \"#dtroff\": ignored");
        }
        if (words.size() >= 7 && looks_like_dtr_option(words[6])) {
            warn(line, "\"" + words[6] + "\" is the seventh word: only the sixth can be the DTR option");
        }
        endpoint ep;
        struct stat st {};
        if (const char* why = parse_endpoint(conf.tty_path, &ep); why != nullptr) {
            warn(line, std::string("device ") + conf.tty_path + ": " + why + ": the worker cannot connect");
        } else if (ep.kind == endpoint_kind::tcp) {
            // A raw TCP stream carries no line settings: the server's own hold.
            warn(line, "speed " + speed_text(conf.speed) + " is not applied on tcp:// (the device server keeps "
                                                             "its own line speed); rfc2217:// applies it");
        } else if (ep.kind != endpoint_kind::device) {
            // A device server: its host is resolved at each connection,
            // not here.
        } else if (stat(conf.tty_path, &st) != 0) {
            const std::string meant = endpoint_near_miss(conf.tty_path);
            if (!meant.empty()) {
                warn(line, std::string("device ") + conf.tty_path + " is read as a file path: did you mean " + meant +
                               "? (device-server words are written in lower case with two slashes)");
            } else {
                warn(line, std::string("device ") + conf.tty_path + ": " + std::strerror(errno));
            }
        } else if (!S_ISCHR(st.st_mode)) {
            warn(line, std::string("device ") + conf.tty_path + " is not a character device");
        } else if (who && !may_open(*who, st)) {
            warn(line, std::string("device ") + conf.tty_path + ": the account " + who->name +
                           " cannot open it (owner " + std::to_string(st.st_uid) + ", group " +
                           group_name(st.st_gid) + ", mode " + mode_text(st.st_mode) + "): " +
                           access_advice(who->name, st));
        }
        check_key_holder(line, conf.queue_key);
        for (const seen_entry& e : entries) {
            const printer_conf& o = e.conf;
            const std::string other = std::string(o.printer_name) + " on line " + std::to_string(e.line);
            if (o.queue_key == conf.queue_key && conf.queue_key != 0) {
                if (std::strcmp(o.tty_path, conf.tty_path) != 0) {
                    // A request meant for one printer would print at the other.
                    refuse(line, "key " + std::to_string(conf.queue_key) + " already used by " + other + " for " +
                                     o.tty_path + ": the daemon refuses one queue for two devices");
                    refused_ = true;
                } else {
                    warn(line, "key " + std::to_string(conf.queue_key) + " already used by " + other +
                                   ": both workers take requests from one queue");
                }
            }
            if (std::strcmp(o.printer_name, conf.printer_name) == 0) {
                // A name keys the printer's state file, log lines and status row.
                refuse(line, std::string("name ") + conf.printer_name + " already used on line " +
                                 std::to_string(e.line) + ": the daemon refuses one name for two printers");
                refused_ = true;
            }
            // Only what sets the line up: a probe interval is the worker's own.
            const auto line_setting = [](const printer_conf& c) {
                return speed_text(c.speed) + ((c.options & CONF_OPT_DTROFF) != 0 ? " #dtroff" : "");
            };
            if (std::strcmp(o.tty_path, conf.tty_path) == 0 && line_setting(o) != line_setting(conf)) {
                warn(line, std::string("device ") + conf.tty_path + " shared with " + other + " at " +
                               line_setting(o) + ", here at " + line_setting(conf));
            }
        }
    }
};

}  // namespace

std::string default_check_account() {
    if (geteuid() == 0 && getpwnam(service_account().c_str()) != nullptr) return service_account();
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

namespace {

// The ways others may change the file (conf_writers), as warnings.
void warn_writers(checker& c, const char* path) {
    const unsigned runner = c.who ? c.who->uid : geteuid();
    for (const conf_writer& w : conf_writers(path, runner)) {
        std::string who;
        if (w.by == conf_writer::way::owner) {
            const passwd* pw = getpwuid(w.id);
            who = "its owner, uid " + std::to_string(w.id) + (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : "");
        } else if (w.by == conf_writer::way::group) {
            who = "group " + group_name(w.id);
        } else {
            who = "every account";
        }
        std::string folder = w.path;
        char cwd[4096];
        if (folder == "." && getcwd(cwd, sizeof cwd) != nullptr) folder = cwd;
        const std::string what = w.folder ? "its folder " + folder : std::string("the file");
        c.warn(0, what + " is writable by " + who + " (mode " + mode_text(w.mode) + "): only root and " +
                      service_account() + " should change which printers the daemon serves");
    }
}

}  // namespace

std::vector<check_finding> check_conf(const char* path, const char* account_name) {
    checker c;
    if (account_name != nullptr) {
        c.who = find_account(account_name);
        if (!c.who) c.warn(0, std::string("no account ") + account_name + ": devices not checked for it");
    }
    warn_writers(c, path);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        c.refuse(0, std::string("cannot be read: ") + std::strerror(errno));
        return c.findings;
    }
    char piece[LINE_BUFFER_SIZE];
    int line = 0;
    bool continued = false;  // this piece continues the previous line
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        if (!continued) ++line;
        const std::size_t n = std::strlen(piece);
        const bool complete = n > 0 && piece[n - 1] == '\n';
        bool cut_here = false;
        if (!complete) {
            // A piece of exactly the buffer's length may be followed by its own
            // line end (which the daemon reads as an empty line): then the
            // line was not cut.
            const int next = std::getc(f);
            if (next != EOF && next != '\n') {
                cut_here = true;
                std::ungetc(next, f);
            }
        }
        c.line_text(line, piece, continued, cut_here);
        if (c.refused()) break;  // the first reason is the one that counts
        continued = cut_here;
    }
    if (std::ferror(f) != 0) c.refuse(line, "reading failed: the daemon refuses the file");
    std::fclose(f);
    c.finish();
    return c.findings;
}

int report_check(std::FILE* out, const char* path, const std::vector<check_finding>& findings) {
    int errors = 0;
    for (const check_finding& f : findings) {
        if (f.line > 0) {
            std::fprintf(out, "%s:%d: %s: %s\n", terminal_text(path).c_str(), f.line, f.refused ? "error" : "warning",
                         terminal_text(f.text).c_str());
        } else {
            std::fprintf(out, "%s: %s: %s\n", terminal_text(path).c_str(), f.refused ? "error" : "warning",
                         terminal_text(f.text).c_str());
        }
        if (f.refused) ++errors;
    }
    const std::size_t warnings = findings.size() - static_cast<std::size_t>(errors);
    std::fprintf(out, "%s: %s, %d error%s, %zu warning%s\n", terminal_text(path).c_str(), errors > 0 ? "refused" : "accepted", errors,
                 errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    return errors > 0 ? 1 : 0;
}
