// A fake of the driver library's four functions, for Quorbit's tests. Built
// as a file named libdralixser.so that a program under test loads in place
// of the real one, and linked into the unit tests' own process.
//
// A test in the same process sets the script (fake_dralixser.h). A program
// under test takes its behaviour from FAKE_DRALIXSER, read at each call, and
// appends every call to the file FAKE_DRALIXSER_LOG:
//   ok:<text>  every call succeeds; RecComm returns <text> (at most 4095 bytes)
//   ini_fail   IniComm and IniComm2 fail
//   env_fail   EnvComm fails
//   rec_fail   RecComm fails
//   empty      RecComm succeeds with an empty text
// Anything else behaves as "ok:" (success, empty reply).
// Log lines: "IniComm <text>", "IniComm2 <text>", "EnvComm <text>",
// "RecComm <timeout>", each ending in a line feed.
#include "fake_dralixser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "dralixser.h"

namespace fake_dralixser {

namespace {
script the_script;
std::vector<std::string> the_calls;
}  // namespace

script& scripted() { return the_script; }
std::vector<std::string>& calls() { return the_calls; }
void reset() {
    the_script = script{};
    the_calls.clear();
}

}  // namespace fake_dralixser

namespace {

using fake_dralixser::script;

// The script in force: FAKE_DRALIXSER when set, else the one a test set.
script current() {
    const char* value = std::getenv("FAKE_DRALIXSER");
    if (value == nullptr) return fake_dralixser::scripted();
    const std::string_view mode = value;
    script s;
    if (mode == "ini_fail") s.ini_result = 0;
    if (mode == "env_fail") s.env_result = 0;
    if (mode == "rec_fail") s.rec_result = 0;
    if (mode.substr(0, 3) == "ok:") s.reply = mode.substr(3);
    return s;
}

// One write per line so that the lines of concurrent runs never mix.
void record(const std::string& line) {
    fake_dralixser::calls().push_back(line);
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
    record("IniComm " + text_of(config));
    return current().ini_result;
}

int DRALIXSER_API IniComm2(const char* config) {
    record("IniComm2 " + text_of(config));
    return current().ini_result;
}

int DRALIXSER_API EnvComm(const char* command) {
    record("EnvComm " + text_of(command));
    return current().env_result;
}

int DRALIXSER_API RecComm(int timeout_seconds, char* area) {
    record("RecComm " + std::to_string(timeout_seconds));
    const script s = current();
    if (s.rec_result == 0 || area == nullptr) return s.rec_result;
    const std::string_view reply = std::string_view(s.reply).substr(0, DRALIXSER_AREA_SIZE - 1);
    reply.copy(area, reply.size());
    area[reply.size()] = '\0';
    return s.rec_result;
}

}  // extern "C"
