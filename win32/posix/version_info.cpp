// The version functions of the POSIX layer. The executable carries an
// EmbeddedVersion record (a marker followed by a VS_FIXEDFILEINFO); the
// version block is a copy of that record, found by scanning the file.
#include "posix/last_error.h"
#include "posix/unique_fd.h"
#include "posix/version_record.h"
#include "posix/winapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD FIXED_INFO_SIGNATURE = 0xFEEF04BDu;
// Read size of the scan: large enough for few reads of an executable.
constexpr std::size_t CHUNK_SIZE = 64 * 1024;

// A record starts with the marker and goes on with the signature, so the
// marker text in this file's own constants never passes for one.
bool is_record(const char* bytes)
{
    static constexpr char marker[sizeof EmbeddedVersion::marker] = {'Q', 'R', 'B', 'V', 'E', 'R', 'S',  'I',
                                                                    'O', 'N', 'I', 'N', 'F', 'O', '\0', '\0'};
    if (std::memcmp(bytes, marker, sizeof marker) != 0)
        return false;
    DWORD signature = 0;
    std::memcpy(&signature, bytes + offsetof(EmbeddedVersion, info), sizeof signature);
    return signature == FIXED_INFO_SIGNATURE;
}

// The first record in the file, or nothing (ERROR_... set) when the file has
// none or cannot be read.
std::optional<EmbeddedVersion> find_record(LPCSTR file_name)
{
    if (file_name == nullptr || *file_name == '\0') {
        fail_with(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const UniqueFd fd(::open(file_name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        fail_with_errno(errno);
        return std::nullopt;
    }
    // Each chunk is scanned after the tail of the previous one, so that a
    // record across a chunk boundary is found.
    constexpr std::size_t keep = sizeof(EmbeddedVersion) - 1;
    std::vector<char> window(keep + CHUNK_SIZE);
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), window.data() + filled, window.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fail_with_errno(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (filled < sizeof(EmbeddedVersion))
            continue;
        for (std::size_t at = 0; at + sizeof(EmbeddedVersion) <= filled; ++at) {
            if (window[at] == 'Q' && is_record(window.data() + at)) {
                EmbeddedVersion record{};
                std::memcpy(&record, window.data() + at, sizeof record);
                return record;
            }
        }
        std::memmove(window.data(), window.data() + filled - keep, keep);
        filled = keep;
    }
    fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    return find_record(lptstrFilename) ? static_cast<DWORD>(sizeof(EmbeddedVersion)) : 0;
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData)
{
    if (lpData == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    if (dwLen < sizeof(EmbeddedVersion))
        return fail_with(ERROR_INSUFFICIENT_BUFFER);
    const auto record = find_record(lptstrFilename);
    if (!record)
        return FALSE;
    std::memcpy(lpData, &*record, sizeof *record);
    return TRUE;
}

// Only the root block "\" is there: it gives the VS_FIXEDFILEINFO inside the
// block that GetFileVersionInfoA filled.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const char*>(pBlock);
    if (std::string_view(lpSubBlock) != "\\" || !is_record(bytes))
        return fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
    *lplpBuffer = const_cast<char*>(bytes + offsetof(EmbeddedVersion, info));
    if (puLen != nullptr)
        *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
