// Appending a line to a shared text file (the log) as one locked write.
#pragma once

#include <string>
#include <string_view>

// Appends the bytes to the file (created when missing) in one write, holding
// an exclusive lock on the file meanwhile; a lock held by another writer is
// waited for a bounded time, then the append goes ahead without it, since an
// append of one line is atomic anyway. False (with a reason) on failure.
bool AppendToFile(const std::string& file_name, std::string_view bytes, std::string& reason);
