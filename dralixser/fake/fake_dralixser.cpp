// A stand-in libdralixser.so for Quorbit's tests: its behaviour comes from
// FAKE_DRALIXSER and every call is appended to FAKE_DRALIXSER_LOG.
//
// FAKE_DRALIXSER:
//   ok:<text>  every call succeeds; RecComm returns <text> (at most 4095 bytes)
//   ini_fail   IniComm and IniComm2 fail
//   env_fail   EnvComm fails
//   rec_fail   RecComm fails
//   empty      RecComm succeeds with an empty text
// Unset or anything else behaves as "ok:" (success, empty reply).
// Log lines: "IniComm <text>", "IniComm2 <text>", "EnvComm <text>",
// "RecComm <timeout>", each ending in a line feed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "dralixser.h"

namespace {

std::string_view behaviour() {
    const char* value = std::getenv("FAKE_DRALIXSER");
    return value != nullptr ? value : "ok:";
}

// One write per line so that the lines of concurrent runs never mix.
void log_call(const std::string& line) {
    const char* path = std::getenv("FAKE_DRALIXSER_LOG");
    if (path == nullptr || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

std::string text_of(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

extern "C" {

int DRALIXSER_API IniComm(const char* config) {
    log_call("IniComm " + text_of(config));
    return behaviour() == "ini_fail" ? 0 : 1;
}

int DRALIXSER_API IniComm2(const char* config) {
    log_call("IniComm2 " + text_of(config));
    return behaviour() == "ini_fail" ? 0 : 1;
}

int DRALIXSER_API EnvComm(const char* command) {
    log_call("EnvComm " + text_of(command));
    return behaviour() == "env_fail" ? 0 : 1;
}

int DRALIXSER_API RecComm(int timeout_seconds, char* area) {
    log_call("RecComm " + std::to_string(timeout_seconds));
    std::string_view mode = behaviour();
    if (mode == "rec_fail" || area == nullptr) return 0;
    std::string_view reply;
    if (mode.substr(0, 3) == "ok:") reply = mode.substr(3);
    reply = reply.substr(0, DRALIXSER_AREA_SIZE - 1);
    reply.copy(area, reply.size());
    area[reply.size()] = '\0';
    return 1;
}

}  // extern "C"
