// The device-name rule of CreateFileA on POSIX.
#include "posix/device_name.h"

#include <sys/stat.h>

namespace {

bool is_com_name(std::string_view name)
{
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return name.size() == 4 && upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'M' &&
           name[3] >= '1' && name[3] <= '9';
}

}  // namespace

std::optional<std::string> device_path_for(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    std::string path(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return path;
    if (is_com_name(name))
        return "/dev/ttyS" + std::string(1, static_cast<char>(name[3] - 1));
    return std::nullopt;
}
