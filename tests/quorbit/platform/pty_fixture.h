// A pseudo-terminal standing in for a serial port: the test drives the master
// side, the layer opens the slave through a link ./COM1 in a temporary
// current directory.
#pragma once

#include "posix/winapi.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// The longest any test waits for something that should come at once; long
// enough for a loaded machine, only ever reached when a test fails.
constexpr auto Patience = std::chrono::seconds(10);

// A HANDLE closed at the end of the test (if still open).
class PortHandle {
public:
    explicit PortHandle(HANDLE handle) : handle_(handle) {}
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;
    ~PortHandle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    BOOL Close() { return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)); }

private:
    HANDLE handle_;
};

inline HANDLE OpenDevice(const char* name)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        slavePath_ = name;
        // Raw from the start, so that reads see bytes without waiting for a line.
        termios tio{};
        ASSERT_EQ(::tcgetattr(master_, &tio), 0);
        ::cfmakeraw(&tio);
        ASSERT_EQ(::tcsetattr(master_, TCSANOW, &tio), 0);
        std::filesystem::create_symlink(slavePath_, dir_.File("COM1"));
        inside_ = std::make_unique<CurrentDirectory>(dir_.Path());
    }

    void TearDown() override
    {
        inside_.reset();
        CloseMaster();
    }

    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(std::exchange(master_, -1));
    }

    void MasterWrite(std::string_view bytes) const
    {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads from the master until `count` bytes came or Patience ran out.
    std::string MasterRead(std::size_t count) const
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + Patience;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd request{master_, POLLIN, 0};
            if (::poll(&request, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    TempDir dir_;
    std::unique_ptr<CurrentDirectory> inside_;
    int master_ = -1;
    std::string slavePath_;
};

// Runs an action on another thread after a pause, unless cancelled first;
// waits for the thread when it goes.
class Later {
public:
    template <class Action>
    Later(std::chrono::milliseconds pause, Action action)
        : thread_([this, pause, action] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, pause, [this] { return cancelled_; }))
                  action();
          })
    {
    }
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later()
    {
        {
            const std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};
