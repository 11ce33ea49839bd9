// The --record file: one line of lowercase hex per command received.
#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace printer_sim {

// Turns the bytes of each call into one text line and appends it through a descriptor opened on
// first use and kept for later calls; empty input still writes a bare line feed.
void Recorder::record(std::string_view bytes) {
    if (!path_) return;
    if (!fd_) {
        // Lines from an earlier run stay: the file is added to, not truncated.
        fd_ = UniqueFd(::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd_) throw std::system_error(errno, std::generic_category(), "open " + *path_);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string line;
    line.reserve(bytes.size() * 2 + 1);
    for (char c : bytes) {
        // Where char is signed, a byte from 0x80 up would give a negative index; as unsigned, 0x9C
        // gives 9 and 12, so "9c".
        auto byte = static_cast<unsigned char>(c);
        line += kDigits[byte >> 4];
        line += kDigits[byte & 0x0F];
    }
    line += '\n';
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::system_error(errno, std::generic_category(), "write to the record file");
    }
}

}  // namespace printer_sim
