// The version functions on files with and without an embedded version record.
#include "posix/version_record.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each DWORD packs two 16-bit parts with the first in the high half, so Ms is 0x00020000 and Ls is
// 0x00000004.
constexpr DWORD Ms = (2u << 16) | 0u;  // 2.0
constexpr DWORD Ls = (0u << 16) | 4u;  // .0.4

// Gives the raw bytes of one record as they lie inside a program file. Passing another signature
// makes a record whose marker matches but which must still be refused.
std::string RecordBytes(DWORD signature = 0xFEEF04BDu)
{
    EmbeddedVersion record{};
    // The marker holds 14 letters and two zero bytes. memcpy carries the zeros along, where a
    // string copy would stop at the first.
    std::memcpy(record.marker, "QRBVERSIONINFO\0\0", sizeof record.marker);
    record.info.dwSignature = signature;
    record.info.dwStrucVersion = 0x00010000u;
    record.info.dwFileVersionMS = Ms;
    record.info.dwFileVersionLS = Ls;
    // The length is passed because the record contains zero bytes, which would otherwise end the
    // string early.
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Reads the file version through the three calls as a caller does; nothing
// on any failure.
std::optional<std::pair<DWORD, DWORD>> FileVersion(const std::string& file)
{
    // Starts non-zero so that the check below proves the size call wrote 0, even when it finds no
    // version.
    DWORD handle = 77;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0)
        return std::nullopt;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(file.c_str(), handle, size, block.data()))
        return std::nullopt;
    LPVOID info = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &info, &length))
        return std::nullopt;
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    // The result must point into the caller's block, with the whole structure before its end, so
    // it lives only as long as the block.
    EXPECT_GE(static_cast<char*>(info), block.data());
    EXPECT_LE(static_cast<char*>(info) + length, block.data() + block.size());
    VS_FIXEDFILEINFO fixed{};
    // Copied out because a pointer into a char buffer need not be aligned for the structure.
    std::memcpy(&fixed, info, sizeof fixed);
    return std::pair{fixed.dwFileVersionMS, fixed.dwFileVersionLS};
}

TEST(VersionInfo, FindsTheRecordAfterADecoyMarker)
{
    test_support::scratch_dir dir;
    // The count of 16 keeps the marker's two zeros. The text after it is no signature, so the scan
    // has to go on to the real record.
    const std::string decoy = std::string("QRBVERSIONINFO\0\0", 16) + "not a signature";
    const std::string file = dir.write("prog", std::string(1000, '\x7F') + decoy + "junk" + RecordBytes() + "tail");
    EXPECT_EQ(FileVersion(file), (std::pair{Ms, Ls}));
}

TEST(VersionInfo, FindsARecordAcrossAReadBoundary)
{
    test_support::scratch_dir dir;
    // The record straddles every power-of-two offset from 4 KiB to 1 MiB in
    // one of these files, whatever read size the scanner uses.
    for (std::size_t boundary = 4096; boundary <= (1u << 20); boundary *= 2) {
        // The record starts 10 bytes before the boundary, at 4086 for 4096, so its 16-byte marker
        // is split 10 and 6. A search confined to single reads would miss it.
        const std::string file =
            dir.write("prog", std::string(boundary - 10, 'Q') + RecordBytes() + std::string(100, 'Q'));
        EXPECT_EQ(FileVersion(file), (std::pair{Ms, Ls})) << boundary;
    }
}

TEST(VersionInfo, NoVersionWithoutARecordOrAReadableFile)
{
    test_support::scratch_dir dir;
    // Two markers in a row: the first is followed by the second, the second by a wrong signature,
    // so neither counts.
    const std::string decoyOnly = dir.write("decoy", std::string("QRBVERSIONINFO\0\0", 16) + RecordBytes(0x12345678u));
    EXPECT_EQ(GetFileVersionInfoSizeA(decoyOnly.c_str(), nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.write("plain", "just text").c_str(), nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.write("empty", "").c_str(), nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.file("missing").c_str(), nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.path().c_str(), nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("", nullptr), 0u);
    // A record cut short at the end of the file is none.
    const std::string cut = RecordBytes().substr(0, sizeof(EmbeddedVersion) - 1);
    EXPECT_EQ(GetFileVersionInfoSizeA(dir.write("cut", cut).c_str(), nullptr), 0u);
}

TEST(VersionInfo, BlockCallsRefuseShortBuffersAndOtherSubBlocks)
{
    test_support::scratch_dir dir;
    const std::string file = dir.write("prog", RecordBytes());
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), nullptr);
    // Stops the test here on a mismatch, since the block and the short size below are built from
    // this value.
    ASSERT_EQ(size, sizeof(EmbeddedVersion));
    std::vector<char> block(size);
    EXPECT_EQ(GetFileVersionInfoA(file.c_str(), 0, size - 1, block.data()), FALSE);
    // The size is right here, so the refusal comes from the file alone.
    EXPECT_EQ(GetFileVersionInfoA(dir.file("missing").c_str(), 0, size, block.data()), FALSE);
    // The queries below need a filled block, otherwise their refusals would prove nothing.
    ASSERT_NE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()), FALSE);
    LPVOID info = nullptr;
    UINT length = 0;
    EXPECT_EQ(VerQueryValueA(block.data(), "\\StringFileInfo\\041604E4\\FileVersion", &info, &length), FALSE);
    EXPECT_EQ(VerQueryValueA(block.data(), "", &info, &length), FALSE);
    // Right size and right sub-block but no record inside, so the refusal depends on the block's
    // contents.
    std::vector<char> zeros(size, '\0');
    EXPECT_EQ(VerQueryValueA(zeros.data(), "\\", &info, &length), FALSE);
}

}  // namespace
