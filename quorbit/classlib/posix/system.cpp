// The parts of the class library that ask the system, on POSIX: file
// existence and whole-file access, the local time stamp and the
// executable's path.
#include "classlib.h"

#include "classlib/text_file.h"
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Read size: a few reads for a log of some hundred lines.
constexpr std::size_t CHUNK_BYTES = 16 * 1024;

[[noreturn]] void fail(const char* what, const std::string& file_name, int errno_value)
{
    throw EFileError(std::string(what) + " \"" + file_name + "\": " + std::strerror(errno_value));
}

}  // namespace

bool FileExists(const std::string& file_name)
{
    struct stat info {};
    return ::stat(file_name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// POSIX has no regional date and time separators: "/" and ":" are used.
std::string TimeStampNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];  // "dd/mm/yyyy - hh:nn:ss: " is 23 bytes
    const std::size_t length = std::strftime(text, sizeof text, "%d/%m/%Y - %H:%M:%S: ", &local);
    return std::string(text, length);
}

std::string ExeName()
{
    char path[4096];  // room for any path the kernel gives for /proc/self/exe
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// Read only, under a shared lock: others may read too, but a writer holding
// the file (exclusive lock) makes the read fail instead of reading half a file.
std::string ReadWholeFile(const std::string& file_name)
{
    const UniqueFd fd(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        fail("Cannot open file", file_name, errno);
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        fail("Cannot lock file", file_name, errno);
    std::string content;
    char chunk[CHUNK_BYTES];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read file", file_name, errno);
        if (got == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    return content;
}

namespace {

// The file a name leads to: symbolic links are followed (a few levels;
// a loop is then left to fail), so that the file a link points to is
// replaced, or made when it does not exist yet, and the link stays.
std::string replace_target(const std::string& file_name)
{
    constexpr int MOST_LINKS = 16;
    std::string name = file_name;
    for (int level = 0; level < MOST_LINKS; ++level) {
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        char text[4096];
        const ssize_t length = ::readlink(name.c_str(), text, sizeof text);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
            break;
        const std::string points_to(text, static_cast<std::size_t>(length));
        name = points_to.front() == '/' ? points_to : name.substr(0, name.rfind('/') + 1) + points_to;
    }
    return name;
}

// Write-protected: no write permission bit at all (as the read-only
// attribute on Windows, kept even by root), or none for us.
bool write_protected(const std::string& file_name, const struct stat& info)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(file_name.c_str(), W_OK) != 0;
}

// The existing file, opened to take its lock; -1 (errno set) when it cannot be.
int open_for_lock(const std::string& file_name)
{
    int fd = ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(file_name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd;
}

// A new, empty file of our own beside the named one (mode 0600 until told).
UniqueFd make_sibling(const std::string& file_name, std::string& name)
{
    name = file_name + ".XXXXXX";
    return UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
}

}  // namespace

ReplaceBlock CheckReplaceable(const std::string& file_name)
{
    if (file_name.empty())
        return ReplaceBlock::invalid_name;
    const std::string target = replace_target(file_name);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return ReplaceBlock::is_folder;
        if (write_protected(target, info))
            return ReplaceBlock::write_protected;
        const UniqueFd fd(open_for_lock(target));
        if (!fd.valid())
            return ReplaceBlock::write_protected;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? ReplaceBlock::held : ReplaceBlock::write_protected;
    }
    std::string probe;
    const UniqueFd fd = make_sibling(target, probe);
    if (!fd.valid())
        return errno == ENOENT || errno == ENOTDIR ? ReplaceBlock::folder_missing : ReplaceBlock::folder_refused;
    ::unlink(probe.c_str());
    return ReplaceBlock::none;
}

// The new text goes to a file of its own beside the old one and is renamed
// over it, under the old file's lock, so that a reader never finds a mix
// of old and new and a holder of the old file keeps it whole.
void WriteWholeFile(const std::string& file_name, std::string_view bytes)
{
    const std::string target = replace_target(file_name);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    UniqueFd held;
    if (exists) {
        if (S_ISDIR(old.st_mode))
            fail("Cannot replace", target, EISDIR);
        if (!S_ISREG(old.st_mode))
            fail("Cannot replace", target, EINVAL);
        if (write_protected(target, old))
            fail("Cannot replace", target, EACCES);
        held = UniqueFd(open_for_lock(target));
        if (!held.valid())
            fail("Cannot open file", target, errno);
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
            fail("Cannot lock file", target, errno);
    }
    std::string temp;
    const UniqueFd fd = make_sibling(target, temp);
    if (!fd.valid())
        fail("Cannot create file", target, errno);
    // Gone again on any failure below.
    struct Remove {
        const std::string& name;
        bool keep = false;
        ~Remove()
        {
            if (!keep)
                ::unlink(name.c_str());
        }
    } cleanup{temp};
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail("Cannot write file", temp, errno);
        written += static_cast<std::size_t>(put);
    }
    // The old file's owner and mode; a new file's as a plain create makes it.
    if (exists) {
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {}  // only root may give a file away
        ::fchmod(fd.get(), old.st_mode & 07777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd.get(), 0666 & ~mask);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
        fail("Cannot replace", target, errno);
    cleanup.keep = true;
}
