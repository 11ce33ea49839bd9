// Captures what the code under test writes to the standard error stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Points descriptor 2 at a temporary file for the object's lifetime, so stdio output and direct
// writes both land there.
class StderrCapture {
public:
    StderrCapture() {
        // Text buffered earlier must reach the old target, not the capture.
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        // Leftover buffered text still belongs to the capture, so it goes out before the
        // descriptor is switched back.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fclose(file_);
    }

    // Everything written so far.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[512];
        ssize_t n = 0;
        off_t at = 0;
        // pread leaves the offset shared with descriptor 2 unmoved, so later writes still append.
        while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
