// Scratch folders for tests and benchmarks, and the whole-file reads and
// writes that go with them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object goes. Its
// path stays short: /tmp/<prefix>-XXXXXX unless TMPDIR is as short.
class scratch_dir {
public:
    explicit scratch_dir(std::string_view prefix = "qrb");
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }
    // The path of a file in the folder, as text.
    std::string file(std::string_view name) const { return (path_ / name).string(); }
    // Writes the bytes exactly (zero bytes included); returns the file's path.
    std::string write(std::string_view name, std::string_view bytes) const;

private:
    fs::path path_;
};

// Makes a folder the current directory for the scope's life.
class current_dir_scope {
public:
    explicit current_dir_scope(const fs::path& folder);
    ~current_dir_scope();
    current_dir_scope(const current_dir_scope&) = delete;
    current_dir_scope& operator=(const current_dir_scope&) = delete;

private:
    fs::path previous_;
};

// The whole file as bytes; empty when it does not exist.
std::string read_file(const fs::path& path);
// Replaces the file's contents with the bytes exactly.
void write_file(const fs::path& path, std::string_view bytes);

}  // namespace test_support
