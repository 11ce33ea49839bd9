// dralixctl status: every configured printer with its worker, its state,
// its waiting requests and its last answer.
#pragma once

#include "conf.h"

#include <cstdio>
#include <string>
#include <vector>

struct printer_status {
    std::string name;
    int key = 0;
    std::string device;
    long worker = 0;            // living worker process, or 0
    std::string state;          // serving, starting, failing, restarting, stopped
    long long failing_since = 0;
    long long failures = 0;
    std::string last_error;
    long waiting = -1;          // requests in the queue; -1: no queue
    long long served_at = 0;    // 0: never
    int served_letter = 0;
    int served_result = 0;
};

struct daemon_status {
    long supervisor = 0;  // living supervisor, or 0
    std::vector<printer_status> printers;
};

// Gathers what the runtime folder `rundir` and the system say about the
// entries of `conf`; queue figures come from the system even when the
// daemon is down.
daemon_status gather_status(const conf_table& conf, const std::string& rundir);

void print_status_table(std::FILE* out, const daemon_status& st);
void print_status_json(std::FILE* out, const daemon_status& st);
