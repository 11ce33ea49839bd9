// The simulator's pty and the symlink to its slave side.
#include "pty_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace printer_sim {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PtyLink::PtyLink(std::filesystem::path link, const Access& access) : link_(std::move(link)) {
    master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) fail("posix_openpt");
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
    slave_name_ = name;
    slave_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) fail("open " + slave_name_);

    // Raw line: no echo, no translation, so both sides see bytes unchanged.
    termios t{};
    if (tcgetattr(slave_.get(), &t) != 0) fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(slave_.get(), TCSANOW, &t) != 0) fail("tcsetattr");

    // Owner and group first: a change of owner may clear mode bits.
    if (access.owner || access.group) {
        if (fchown(slave_.get(), access.owner ? *access.owner : static_cast<uid_t>(-1),
                   access.group ? *access.group : static_cast<gid_t>(-1)) != 0) {
            fail("chown " + slave_name_);
        }
    }
    if (access.mode && fchmod(slave_.get(), *access.mode) != 0) fail("chmod " + slave_name_);

    int flags = fcntl(master_.get(), F_GETFL);
    if (flags < 0 || fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");

    std::error_code ec;
    auto status = std::filesystem::symlink_status(link_, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) {
        throw std::runtime_error(link_.string() + " exists and is not a symlink; not replacing it");
    }
    // Created beside the link and renamed over it, so the path never vanishes.
    std::filesystem::path temp = link_;
    temp += ".printer-sim." + std::to_string(getpid());
    std::filesystem::remove(temp, ec);
    std::filesystem::create_symlink(slave_name_, temp);
    if ((access.owner || access.group) &&
        lchown(temp.c_str(), access.owner ? *access.owner : static_cast<uid_t>(-1),
               access.group ? *access.group : static_cast<gid_t>(-1)) != 0) {
        const int error = errno;
        std::filesystem::remove(temp, ec);
        errno = error;
        fail("chown " + link_.string());
    }
    std::filesystem::rename(temp, link_);
}

PtyLink::~PtyLink() {
    // Removed only while it still points at this simulator's pty.
    std::error_code ec;
    if (std::filesystem::is_symlink(link_, ec) && std::filesystem::read_symlink(link_, ec) == slave_name_) {
        std::filesystem::remove(link_, ec);
    }
}

}  // namespace printer_sim
