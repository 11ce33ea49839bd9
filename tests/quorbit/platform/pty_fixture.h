// A pseudo-terminal standing in for a serial port: the test drives the master
// side, the layer opens the slave through a link ./COM1 in a temporary
// current directory.
#pragma once

#include "posix/winapi.h"
#include "pty_line.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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
        line_ = std::make_unique<test_support::pty_line>();
        master_ = line_->master();
        slavePath_ = line_->slave_path();
        line_->link(dir_.path() / "COM1");
        inside_ = std::make_unique<test_support::current_dir_scope>(dir_.path());
    }

    void TearDown() override
    {
        inside_.reset();
        CloseMaster();
    }

    void CloseMaster()
    {
        line_->hang_up();
        master_ = -1;
    }

    void MasterWrite(std::string_view bytes) const { ASSERT_NO_THROW(line_->write(bytes)); }

    // Reads from the master until `count` bytes came or none came for Patience.
    std::string MasterRead(std::size_t count) const { return line_->read(count, Patience); }

    test_support::scratch_dir dir_;
    std::unique_ptr<test_support::pty_line> line_;
    std::unique_ptr<test_support::current_dir_scope> inside_;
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
