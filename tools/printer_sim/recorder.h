// The --record file: one line of lowercase hex per command received.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace printer_sim {

class Recorder {
public:
    // No file: record() does nothing.
    explicit Recorder(const std::optional<std::string>& path);
    // Appends the bytes as hex and a line feed in one write, so a reader
    // never sees half a line.
    void record(std::string_view bytes);

private:
    UniqueFd fd_;
};

}  // namespace printer_sim
