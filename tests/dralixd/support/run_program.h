// A program run to its end by a test, as this process's account or as
// another (accounts.h), with what it printed and its exit status: how the
// tests run dralixctl, and the tools that read its output.
#pragma once

#include "accounts.h"

#include <optional>
#include <string>
#include <vector>

namespace dtest {

// What a program printed, its standard output and error in the order they
// came, and its exit status (-1 when a signal ended it or it could not be
// started; 100 when it could not take the account, 127 when it could not
// be run).
struct run_result {
    int status = -1;
    std::string out;
};

struct run_options {
    std::optional<account> as{};     // none: this process's own account
    std::vector<std::string> env{};  // NAME=VALUE set over this process's environment
    std::string cwd{};               // its working folder; "": this process's
    std::string input{};             // a file for its standard input; "": this process's
};

// Runs `program` (a path, or a name looked up in PATH) with `args` and waits
// for its end and the end of its output. A program run as another account
// is run from its copy in a folder every account may enter
// (runnable_by_anyone).
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});

// A copy of `program` (mode 0755) in a folder of this process's own that
// every account may enter (0755), made at the first call for it and
// removed when the process ends: the build, and so the installed test
// prefix, may lie under a folder only its owner may enter (a mktemp clone).
std::string runnable_by_anyone(const std::string& program);

}  // namespace dtest
