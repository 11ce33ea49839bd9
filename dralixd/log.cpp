// The daemon's lines to standard error, or as entries with fields to the
// journal when standard error is the journal.
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

// The entries name no place in this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <string_view>

namespace {

// sd-daemon(3) priority prefixes, and the syslog priorities they stand for.
constexpr const char* ERROR_PREFIX = "<3>";
constexpr const char* NOTICE_PREFIX = "<5>";
constexpr int ERROR_PRIORITY = 3;
constexpr int NOTICE_PRIORITY = 5;
// The space after the colon belongs to the match, so "AVISO:x" counts as an error.
constexpr const char* NOTICE_WORD = "AVISO: ";

// Fixed for good: operators and their tools select lines by these.
struct kind_id {
    log_kind kind;
    const char* id;
};
// A new kind needs a row here and the size raised to match. The size must equal the number of
// rows: a spare element would be by_text with a null id, and log_message_id(by_text) would return
// that null instead of "".
constexpr std::array<kind_id, 16> MESSAGE_IDS{{
    {log_kind::port_failure, "73b5ba75d85f4f55938af128fa82777b"},
    {log_kind::port_detail, "7bdcc0bf170a4a529add60780ead5f4c"},
    {log_kind::queue_failure, "6341a830fe2a40ccac3273d84ef08afd"},
    {log_kind::restored, "34ff08fd6e9d41bc803ab4c22f699959"},
    {log_kind::refusal, "ca97815cfb554565bb8ae4e8b23bbea0"},
    {log_kind::reply_dropped, "fc5c6c79348c4782a21e12250f13d1f3"},
    {log_kind::state_write_failed, "fa7ec387859f4881a14cd901b07df3a5"},
    {log_kind::daemon_started, "1cb3cf61c29146feb0eda5c4aa85580e"},
    {log_kind::reloaded, "3d6df2508495428d9464fcbe5c65aa6d"},
    {log_kind::reload_refused, "18c0bd8cded54d0e85c48ac49e09542c"},
    {log_kind::conf_rejected, "053cfab89c4847b8bf649840cc37e8d1"},
    {log_kind::conf_writable, "edec000422424e1ab3cd7b0d19e68c3c"},
    {log_kind::already_running, "30b1d5e898b8424390b56e5aa99a2052"},
    {log_kind::runtime_dir_refused, "8720bba861dd48efb3bc0038583751f2"},
    {log_kind::other_error, "d700a742259149559907a3c336a70aee"},
    {log_kind::other_notice, "340bcad384844b6a9ccd600f9cd44548"},
}};

// The supervisor's lines, by their beginning (the configuration reader's
// own lines are given their kind where they are logged).
struct text_kind {
    std::string_view start;
    log_kind kind;
};
// The first match wins, but no beginning here is the start of another, so the order of rows is
// free. The size must equal the number of rows, since a spare element has an empty beginning,
// which every line matches.
constexpr std::array<text_kind, 10> KINDS_BY_TEXT{{
    {"AVISO: dralixd iniciado", log_kind::daemon_started},
    {"AVISO: Configuracao recarregada", log_kind::reloaded},
    {"ERRO: Configuracao nao recarregada", log_kind::reload_refused},
    {"AVISO: Configuracao gravavel por outros usuarios", log_kind::conf_writable},
    {"ERRO: dralixd ja em execucao", log_kind::already_running},
    {"ERRO: Pasta de execucao recusada", log_kind::runtime_dir_refused},
    {"ERRO: Falha gravacao arquivo de estado", log_kind::state_write_failed},
    {"ERRO: arquivo de configuracao.", log_kind::conf_rejected},
    {"ERRO: Nenhuma impressora configurada", log_kind::conf_rejected},
    {"ERRO: comunicacoes [", log_kind::port_failure},
}};

// Decides the fallback kind, the PRIORITY= field and the stderr prefix alike, so the three agree.
// A line shorter than the word is simply no match: the comparison stops at its terminating null.
bool is_notice(const char* line) { return std::strncmp(line, NOTICE_WORD, std::strlen(NOTICE_WORD)) == 0; }

// A kind given by the caller wins over the text. Otherwise "ERRO: comunicacoes [3:X]" becomes
// port_failure through the table, while "AVISO: abc" matches no row and becomes other_notice.
log_kind kind_of(const char* line, log_kind given) {
    if (given != log_kind::by_text) return given;
    const std::string_view text(line);
    for (const text_kind& k : KINDS_BY_TEXT) {
        if (text.starts_with(k.start)) return k.kind;
    }
    return is_notice(line) ? log_kind::other_notice : log_kind::other_error;
}

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it is
// the journal only while descriptor 2 is still that very stream.
bool stderr_is_journal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr || *env == '\0') return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char rest = 0;
    // The extra %c catches trailing text: "8:1234" converts two items and passes, "8:1234x"
    // converts three and is refused.
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Whether the journal's socket for entries is there: libsystemd drops an
// entry without a word when it is not.
bool journal_socket_there() {
    // Looked up on the first call and kept: a socket that appears later in the life of the process
    // is not noticed.
    static const bool there = access("/run/systemd/journal/socket", F_OK) == 0;
    return there;
}

// One entry to the journal; false when it was not taken.
bool send_entry(const char* line, const log_fields& fields) {
    if (!journal_socket_there()) return false;
    const std::string message = std::string("MESSAGE=") + line;
    const std::string priority =
        "PRIORITY=" + std::to_string(is_notice(line) ? NOTICE_PRIORITY : ERROR_PRIORITY);
    const std::string id = std::string("MESSAGE_ID=") + log_message_id(kind_of(line, fields.kind));
    // These outlive the ifs that fill them because iov keeps pointers into their text until the
    // send.
    std::string printer;
    std::string key;
    std::string result;
    // Room for the four fields every entry has and the three optional ones; a further field needs
    // a larger array.
    std::array<iovec, 7> iov{};
    std::size_t n = 0;
    // Stores a pointer, not a copy, so the string passed must stay alive and unchanged until
    // sd_journal_sendv returns. A temporary would bind here too, but would be gone by then.
    const auto add = [&](const std::string& field) {
        iov[n].iov_base = const_cast<char*>(field.data());
        iov[n].iov_len = field.size();
        ++n;
    };
    add(message);
    add(priority);
    add(id);
    static const std::string identifier = "SYSLOG_IDENTIFIER=dralixd";
    add(identifier);
    // The assignment yields the outer string itself, so add() points at storage that lasts.
    if (fields.printer != nullptr) add(printer = std::string("PRINTER=") + fields.printer);
    if (fields.queue_key) add(key = "QUEUE_KEY=" + std::to_string(*fields.queue_key));
    if (fields.result) add(result = "RESULT=" + std::to_string(*fields.result));
    return sd_journal_sendv(iov.data(), static_cast<int>(n)) == 0;
}

// The callers' formats are checked where they are written (log.h).
__attribute__((format(printf, 1, 0))) std::string formatted(const char* format, va_list args) {
    // The measuring pass uses up args, so the writing pass needs a copy taken before it.
    va_list again;
    va_copy(again, args);
    // Returns the length without the terminating null, 3 for "abc"; a negative result, a format
    // failure, leads to an empty line.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size includes the terminating null, which lands on the string's own terminator.
    if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

}  // namespace

const char* log_message_id(log_kind kind) {
    for (const kind_id& k : MESSAGE_IDS) {
        if (k.kind == kind) return k.id;
    }
    // Reached for by_text, which has no row; send_entry has already replaced it through kind_of.
    return "";
}

bool log_to_journal() {
    // The answer is kept from the first call, so redirecting descriptor 2 afterwards does not
    // change where lines go.
    static const bool journal = stderr_is_journal();
    return journal;
}

void log_line(const char* line) { log_line(line, log_fields{}); }

void log_line(const char* line, const log_fields& fields) {
    if (log_to_journal()) {
        if (send_entry(line, fields)) return;
        // Only the text and its priority survive on this path; the kind, printer, queue key and
        // result are dropped.
        std::fprintf(stderr, "%s%s\n", is_notice(line) ? NOTICE_PREFIX : ERROR_PREFIX, line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

void log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = formatted(format, args);
    va_end(args);
    // The finished text goes on as data, not as a format, so a percent sign in an argument's value
    // is harmless.
    log_line(line.c_str());
}

void log_printf(const log_fields& fields, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = formatted(format, args);
    va_end(args);
    log_line(line.c_str(), fields);
}

// Unlike log_line, this neither asks whether standard error is the journal nor falls back to it:
// on false the caller decides what becomes of the record. message_id must not be null.
bool log_journal_entry(int priority, const std::string& line, const char* message_id,
                       const std::vector<std::string>& fields) {
    if (!journal_socket_there()) return false;
    std::vector<std::string> all;
    // Four for the fields added here ahead of the caller's own.
    all.reserve(fields.size() + 4);
    all.push_back("MESSAGE=" + line);
    all.push_back("PRIORITY=" + std::to_string(priority));
    all.push_back(std::string("MESSAGE_ID=") + message_id);
    all.emplace_back("SYSLOG_IDENTIFIER=dralixd");
    all.insert(all.end(), fields.begin(), fields.end());
    // Built only once all is complete, because a growing vector may move its strings and leave
    // earlier pointers dangling.
    std::vector<iovec> iov(all.size());
    for (std::size_t k = 0; k < all.size(); ++k) {
        iov[k].iov_base = const_cast<char*>(all[k].data());
        iov[k].iov_len = all[k].size();
    }
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) == 0;
}
