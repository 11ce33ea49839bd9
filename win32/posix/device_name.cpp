// The device-name rule of CreateFileA on POSIX.
#include "posix/device_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_no_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// COM1 to COM9, which Linux numbers from ttyS0.
bool is_serial_port_name(std::string_view name)
{
    return is_com_device_name(name) && name.size() == 4 && name[3] != '0';
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The entry itself, a link that leads nowhere included.
bool present(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// An entry of the current directory with the name in another case; of
// several, the first in byte order, so the choice does not depend on the
// directory's order.
std::optional<std::string> find_in_other_case(std::string_view name)
{
    DIR* dir = ::opendir(".");
    if (dir == nullptr)
        return std::nullopt;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name(entry->d_name);
        if (equals_no_case(entry_name, name) && present(std::string(entry_name)))
            found.emplace_back(entry_name);
    }
    ::closedir(dir);
    if (found.empty())
        return std::nullopt;
    return *std::min_element(found.begin(), found.end());
}

}  // namespace

bool is_com_device_name(std::string_view name)
{
    return name.size() > 3 && equals_no_case(name.substr(0, 3), "COM") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> device_path_for(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    std::string path(name);
    if (exists(path))
        return path;
    if (is_com_device_name(name)) {
        // A link whose adapter is gone still names this port, not ttyS.
        if (present(path))
            return path;
        if (auto other_case = find_in_other_case(name))
            return other_case;
    }
    if (is_serial_port_name(name))
        return "/dev/ttyS" + std::string(1, static_cast<char>(name[3] - 1));
    return std::nullopt;
}
