// How a Windows device name given to CreateFileA becomes a path on POSIX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The path to open for a device name: the name itself when a file of that
// name exists (relative names against the current directory, so that a link
// ./COM1 -> /dev/ttyUSB0 or to a pseudo-terminal works); a COM name ("COM"
// and a number) is found case-blind, as on Windows: an entry of the name in
// another case in the current directory (the first in byte order if there
// are several; the exact case wins over them). A COM name present in the
// current directory is that entry even when it leads nowhere (a link whose
// target is gone): it is never replaced by another port. Only when no entry
// of the name exists is "COMn" (any case, n from 1 to 9) /dev/ttyS<n-1>.
// Any other name, and the empty name, gives no path.
std::optional<std::string> device_path_for(std::string_view name);

// "COM" and a number, in any case: a name that must lead to a serial
// device (a character device) to be opened.
bool is_com_device_name(std::string_view name);
