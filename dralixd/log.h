// dralixd's log: every line the daemon writes goes to standard error
// through here. A line is a notice when it begins "AVISO: " and an error
// otherwise ("ERRO: " lines). When standard error is the systemd journal
// (JOURNAL_STREAM names the device and inode of descriptor 2), each line
// gets the journal's priority prefix, "<3>" for an error and "<5>" for a
// notice; anywhere else a line is written exactly as given.
#pragma once

// One line, given without its line end.
void log_line(const char* line);

// One line from a printf format, without its line end.
[[gnu::format(printf, 1, 2)]] void log_printf(const char* format, ...);

// Whether standard error is the journal; looked at once per process (a
// forked worker inherits the answer with the descriptor).
bool log_to_journal();
