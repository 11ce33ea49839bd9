// The --record file: one line of lowercase hex per command received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"

namespace printer_sim {

class Recorder {
public:
    // No file: record() does nothing. The file is created with its first
    // line, so a run that received nothing leaves none behind.
    explicit Recorder(std::optional<std::string> path) : path_(std::move(path)) {}
    // Appends the bytes as hex and a line feed in one write, so a reader
    // never sees half a line.
    void record(std::string_view bytes);

private:
    std::optional<std::string> path_;
    UniqueFd fd_;
};

}  // namespace printer_sim
