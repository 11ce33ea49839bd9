// A descriptor a test holds (an open port, a lock) and closes at the end.
#pragma once

#include <unistd.h>

#include <utility>

namespace test_support {

class scoped_fd {
public:
    explicit scoped_fd(int fd = -1) : fd_(fd) {}
    ~scoped_fd() { reset(); }
    scoped_fd(scoped_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    scoped_fd& operator=(scoped_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace test_support
