// Locked single-write append to a file, on CreateFileA(FILE_APPEND_DATA)
// and LockFileEx.
#include "classlib/append_file.h"

#include "win32api.h"
#include "classlib/win/unique_handle.h"

#include <algorithm>
#include <string>

namespace {

// How long another writer may hold the lock before we append without it:
// long enough for any writer of one line, short enough that a stuck holder
// does not hold up the run.
constexpr DWORD LOCK_WAIT_MS = 2000;
constexpr DWORD LOCK_POLL_MS = 5;  // a writer holds the lock for one write, far less

// Windows locks are mandatory: a lock over the file's data would make a
// writer that gave up waiting fail. The lock therefore covers one byte far
// beyond any real log, where no append ever writes, and serves purely as a
// mutex between appenders.
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFFEu;
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFFu;

// Once a holder has outlasted the wait, the lines after it in this run do
// not wait again: one stuck holder costs a run one wait, not one per line.
bool lock_holder_stuck = false;

std::string system_text(DWORD error)
{
    char text[512];  // system messages are a line or two
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, static_cast<DWORD>(sizeof text), nullptr);
    std::string result(text, length);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result.empty() ? "error " + std::to_string(error) : result;
}

bool lock_within(HANDLE file, DWORD ms)
{
    for (DWORD waited = 0;; waited += LOCK_POLL_MS) {
        OVERLAPPED where{};
        where.Offset = LOCK_OFFSET_LOW;
        where.OffsetHigh = LOCK_OFFSET_HIGH;
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return false;
        if (waited >= ms)
            return false;
        Sleep(LOCK_POLL_MS);
    }
}

void unlock(HANDLE file)
{
    OVERLAPPED where{};
    where.Offset = LOCK_OFFSET_LOW;
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    UnlockFileEx(file, 0, 1, 0, &where);
}

}  // namespace

bool AppendToFile(const std::string& file_name, std::string_view bytes, std::string& reason)
{
    // Append access alone: every write goes to the current end of the file,
    // whoever else appends meanwhile. Readers and other appenders may share.
    UniqueHandle file(CreateFileA(file_name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        reason = system_text(GetLastError());
        return false;
    }
    const bool locked = lock_within(file.get(), lock_holder_stuck ? 0 : LOCK_WAIT_MS);
    if (!locked)
        lock_holder_stuck = true;
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One line is far below the largest count one call takes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 0x40000000u));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            reason = system_text(GetLastError());
            ok = false;
            break;
        }
        done += written;
    }
    if (locked)
        unlock(file.get());
    if (!file.close() && ok) {
        reason = system_text(GetLastError());
        ok = false;
    }
    return ok;
}
