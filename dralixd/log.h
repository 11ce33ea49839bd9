// dralixd's log: every line the daemon writes goes to standard error
// through here. A line is a notice when it begins "AVISO: " and an error
// otherwise ("ERRO: " lines). When standard error is the systemd journal
// (JOURNAL_STREAM names the device and inode of descriptor 2), each line
// goes to the journal as an entry of its own (sd_journal_send): MESSAGE=
// the line as given, PRIORITY= 3 for an error and 5 for a notice,
// MESSAGE_ID= the kind of line (log_kind, listed in dralixd(8)), and
// PRINTER=, QUEUE_KEY= and RESULT= where the caller gives them. When the
// journal does not take an entry (its socket is missing or refuses it),
// the line goes to standard error with the
// journal's priority prefix instead ("<3>", "<5>"). Anywhere else a line
// is written to standard error exactly as given, and the fields are not
// written.
#pragma once

#include <string>
#include <vector>

#include <optional>

// The kinds of lines, each with its fixed MESSAGE_ID. A line logged without
// a kind (log_kind::by_text) is sorted by its beginning: the supervisor's
// lines each have a kind of their own, any other line is other_error or
// other_notice.
enum class log_kind {
    by_text,
    port_failure,        // "ERRO: comunicacoes [N:NAME]", also "... [repetido N vezes]"
    port_detail,         // the link's own line that explains a port failure
    queue_failure,       // a failure of the printer's request queue
    restored,            // "AVISO: comunicacoes restabelecidas"
    refusal,             // a refused request record
    reply_dropped,       // "ERRO: Resposta descartada, fila de resposta cheia"
    state_write_failed,  // "ERRO: Falha gravacao arquivo de estado"
    daemon_started,      // "AVISO: dralixd iniciado"
    reloaded,            // "AVISO: Configuracao recarregada"
    reload_refused,      // "ERRO: Configuracao nao recarregada"
    conf_rejected,       // a configuration file refused, and the reader's line about it
    conf_writable,       // "AVISO: Configuracao gravavel por outros usuarios"
    already_running,     // "ERRO: dralixd ja em execucao com esta configuracao"
    runtime_dir_refused, // "ERRO: Pasta de execucao recusada"
    other_error,
    other_notice,
};

// The journal fields of one line.
struct log_fields {
    log_fields() = default;
    explicit log_fields(log_kind kind_) : kind(kind_) {}
    log_kind kind = log_kind::by_text;
    const char* printer = nullptr;  // PRINTER=
    std::optional<int> queue_key;   // QUEUE_KEY=
    std::optional<int> result;      // RESULT=, a result_code
};

// The 32 hex digits of a kind's MESSAGE_ID; by_text gives "".
const char* log_message_id(log_kind kind);

// One line, given without its line end.
void log_line(const char* line);
void log_line(const char* line, const log_fields& fields);

// One line from a printf format, without its line end.
[[gnu::format(printf, 1, 2)]] void log_printf(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void log_printf(const log_fields& fields, const char* format, ...);

// Whether standard error is the journal; looked at once per process (a
// forked worker inherits the answer with the descriptor).
bool log_to_journal();

// One entry of the caller's own to the journal, with its text, priority,
// message id and further "NAME=value" fields; false when the journal did
// not take it (then nothing was sent). For records that are not log lines.
bool log_journal_entry(int priority, const std::string& line, const char* message_id,
                       const std::vector<std::string>& fields);
