// The simulator's pty: the master it talks on, a slave it holds open, and
// the symlink that clients open in place of a serial device.
#pragma once

#include <filesystem>
#include <string>

#include "options.h"
#include "unique_fd.h"

namespace printer_sim {

class PtyLink {
public:
    // Opens the pty in raw mode, gives its slave the owner, group and mode
    // of `access` and points `link` at it (the link too gets the owner and
    // group); an existing symlink there is replaced, anything else is
    // refused. Throws on failure.
    explicit PtyLink(std::filesystem::path link, const Access& access = {});
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    int master() const { return master_.get(); }
    const std::string& slave_name() const { return slave_name_; }

private:
    UniqueFd master_;
    // Kept open so that a client closing its side never hangs up the master.
    UniqueFd slave_;
    std::string slave_name_;
    std::filesystem::path link_;
};

}  // namespace printer_sim
