// The reply files Quorbit must refuse before it sends, alike on Linux and
// under Wine: one table, run by the Linux end-to-end tests
// (tests/quorbit/e2e) and by the Wine tests (tests/wine), each making the
// case in its own way (a lock or a Windows program holding the file, '/' or
// '\' between folders).
//
// Exit 1 says that the reply file holds this run's reply. A reply file that
// cannot be replaced keeps the command back: the printer gets nothing, the
// old file stays as it was, the run ends with 0 and the log says why. The
// last row is the writable file all this is measured against.
#pragma once

#include <optional>
#include <string>

namespace reply_file {

// How a case's reply file is made before the run.
enum class Setup {
    folder,          // a folder of the reply file's name
    read_only,       // an old reply without any write permission
    held_open,       // an old reply held open by another program
    folder_missing,  // the file's folder does not exist
    writable,        // an old reply that may be replaced
};

// What the reply file holds after the run.
enum class After { no_file, old_reply, new_reply };

struct Case {
    const char* name;
    Setup setup;
    const char* reply;    // the reply file's name in the configuration, '/' between folders
    int exit_code;
    bool sent;            // whether the command reached the printer
    After holds;
    const char* refusal;  // the reason in the log's last line; nullptr: the run's usual end
};

inline constexpr Case CASES[] = {
    {"a folder", Setup::folder, "adir", 0, false, After::no_file, "(e uma pasta)"},
    {"read-only, holding an old reply", Setup::read_only, "old.txt", 0, false, After::old_reply,
     "(protegido contra gravacao)"},
    {"held by another program", Setup::held_open, "held.txt", 0, false, After::old_reply,
     "(em uso por outro programa)"},
    {"folder missing", Setup::folder_missing, "nowhere/reply.txt", 0, false, After::no_file, "(pasta inexistente)"},
    {"writable, holding an old reply", Setup::writable, "reply.txt", 1, true, After::new_reply, nullptr},
};

// The command every case sends, the printer's reply to it, and the old
// reply the cases leave in the file first (as the files hold them).
inline constexpr const char* COMMAND = "X";
inline constexpr const char* COMMAND_SENT = "58\n";  // as the simulator records it
inline constexpr const char* NEW_REPLY = "NEW";
inline constexpr const char* OLD_FILE = "OLD\r\n";

// What the reply file holds after the run; nothing: no file.
inline std::optional<std::string> contents_after(const Case& c)
{
    switch (c.holds) {
    case After::no_file:
        return std::nullopt;
    case After::old_reply:
        return OLD_FILE;
    case After::new_reply:
        break;
    }
    return std::string(NEW_REPLY) + "\r\n";
}

// The log's last line, for the reply file named `configured` as the
// configuration gives it.
inline std::string last_log(const Case& c, const std::string& configured)
{
    if (c.refusal == nullptr)
        return "Porta Fechada com sucesso.";
    return "ERRO - Arquivo de retorno nao pode ser gravado, comando nao enviado: [" + configured + "] " + c.refusal;
}

}  // namespace reply_file
