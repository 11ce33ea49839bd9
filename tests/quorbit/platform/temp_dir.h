// A fresh temporary folder for one test, removed with everything in it, and
// a scope that makes it the current directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// Gives a test its own folder, a current directory and a held descriptor, each undone by a
// destructor. Declare the TempDir before the CurrentDirectory: locals go in reverse order, so the
// process steps back out before the folder is deleted. None of the types can be copied, as two
// owners would clean up the same thing twice.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrbplat.XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern must be writable and afterwards holds
        // the real path.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        // A test may have taken away write permission, and then remove_all could not empty the
        // folder. Errors are dropped because a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::string File(std::string_view name) const { return (path_ / name).string(); }
    // Writes the bytes exactly, zero bytes included.
    std::string Write(std::string_view name, std::string_view bytes) const
    {
        const std::string file = File(name);
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    static std::string Read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
};

class CurrentDirectory {
public:
    // The old directory is saved in the initialiser, before the body changes it.
    explicit CurrentDirectory(const std::filesystem::path& folder) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    ~CurrentDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

private:
    std::filesystem::path previous_;
};

// A descriptor a test holds (to keep a lock) and closes at the end.
struct UniqueFdForTest {
    explicit UniqueFdForTest(int descriptor) : fd(descriptor) {}
    UniqueFdForTest(const UniqueFdForTest&) = delete;
    UniqueFdForTest& operator=(const UniqueFdForTest&) = delete;
    ~UniqueFdForTest()
    {
        // A negative value, as a failed open returns, is not closed.
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};
