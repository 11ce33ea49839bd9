// Scratch folders and whole-file access (see scratch_dir.h).
#include "scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test_support {

scratch_dir::scratch_dir(std::string_view prefix) {
    fs::path base = fs::temp_directory_path();
    // A base of up to 16 characters is kept, such as /var/tmp with 8; a longer one gives way to
    // /tmp.
    if (base.string().size() > 16) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    // A test may have taken the owner's rights away to make a write fail.
    std::error_code ignored;
    // Without its rights back, the folder could not be emptied. Errors go into a code because a
    // destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string scratch_dir::write(std::string_view name, std::string_view bytes) const {
    const std::string path = file(name);
    write_file(path, bytes);
    return path;
}

// The current directory belongs to the whole process, so other threads see the change, and nested
// scopes must end in reverse order.
current_dir_scope::current_dir_scope(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

current_dir_scope::~current_dir_scope() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened yields no characters, hence the empty result.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support
