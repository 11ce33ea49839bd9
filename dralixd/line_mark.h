// Whether a printer line may still carry the answer to an exchange that
// nobody will read: one small mark per device in the runtime folder, shared
// by every worker whose entry names that device.
//
// An exchange marks the line busy before it sends and settled once it has
// ended; a worker killed in between leaves it busy. Whoever takes the
// device's lock next finds the mark busy (or none yet) and lets the line
// fall quiet before its own exchange; a settled line needs no wait, so
// workers that start together on one device do not wait for each other.
// Every call is made with the device's lock held.
#pragma once

#include <string>

// Opens (creating it when missing) the mark of the device `tty_path`
// names, whatever link leads to it, in the runtime folder `dir`. Without a
// usable mark (a runtime folder that cannot be written) the line counts as
// unsettled until this worker has settled it once, as at its start.
void line_mark_open(const char* tty_path, const char* dir);

// The name of the mark file of the device `tty_path` names (a device
// server's word names its own), without its folder; "" when the device
// cannot be found now.
std::string line_mark_file(const char* tty_path);

// True when the line must be let fall quiet before an exchange: its last
// exchange did not end, or no worker has settled it since the mark was
// made.
bool line_unsettled();

// The line carries an exchange of this worker from now on.
void line_mark_busy();

// Nothing is on its way on the line any more.
void line_mark_settled();
