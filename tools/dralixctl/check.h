// dralixctl check: what dralixd will make of an arq_conf.dat, line by line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct check_finding {
    int line;          // 0: the file as a whole
    bool refused;      // the daemon refuses the file for it; else a warning
    std::string text;
};

// Reads `path` as the daemon does and lists what it would skip, refuse or
// silently take differently from what the writer meant, and (line 0) each
// account other than root, the service's and the daemon's (`account`, else
// the caller) that may write the file or its folder. With `account` (a
// user name), also warns about a device that this account could not open
// for reading and writing, judged by the device's owner, group and mode
// against the account's groups. Pure apart from reading the file and
// looking the file, its folder, the devices and the account up.
std::vector<check_finding> check_conf(const char* path, const char* account = nullptr);

// The account that will run the daemon, for check: the packaged service's
// ("dralixd") when the caller is root and that account exists, else the
// caller's own.
std::string default_check_account();

// Prints the findings as "PATH:LINE: error|warning: TEXT" lines and a last
// summary line; returns the exit status (1 when the daemon refuses the file).
int report_check(std::FILE* out, const char* path, const std::vector<check_finding>& findings);
