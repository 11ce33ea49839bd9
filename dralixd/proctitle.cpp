// Rewriting the process's command line in place, as ps reads it from
// /proc/PID/cmdline: the argument strings and the environment strings lie
// one after the other, so with the environment moved elsewhere the whole
// span can hold the title.
#include "proctitle.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

char* title_start = nullptr;
std::size_t title_room = 0;

}  // namespace

void init_proc_title(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    char* end = argv[0] + std::strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == end) end = argv[i] + std::strlen(argv[i]) + 1;
    }
    std::size_t env_count = 0;
    while (environ[env_count] != nullptr) ++env_count;
    for (std::size_t i = 0; i < env_count; ++i) {
        if (environ[i] == end) end = environ[i] + std::strlen(environ[i]) + 1;
    }
    // The environment moves to the heap for the rest of the process's life.
    char** moved = static_cast<char**>(std::calloc(env_count + 1, sizeof(char*)));
    if (moved == nullptr) return;
    for (std::size_t i = 0; i < env_count; ++i) moved[i] = strdup(environ[i]);
    environ = moved;
    title_start = argv[0];
    title_room = static_cast<std::size_t>(end - argv[0]);
}

void set_proc_title(const char* title) {
    (void)prctl(PR_SET_NAME, title);  // the kernel keeps 15 characters
    if (title_start == nullptr || title_room < 2) return;
    const std::size_t n = std::min(std::strlen(title), title_room - 1);
    std::memcpy(title_start, title, n);
    std::memset(title_start + n, 0, title_room - n);
}
