// Fuzz target of the STX/ETX receive side: rec_stxetx with a capacity
// around 1..1200, a time-out and an arbitrary byte stream from the line.
// Every read, write and stop must follow the link's rules (link_model.h);
// an accepted frame is copied whole, without ETX and with its length; a
// failed receive leaves the caller's buffer and length untouched.
// Input: capacity (2 bytes, little-endian, taken modulo 1210, less 4),
// time-out (1 signed byte), line flags and clock phase (link_setup.h),
// then the line's script.
#include "fake_port.h"
#include "fuzz_check.h"
#include "link_model.h"
#include "link_setup.h"
#include "stxetx.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> in(data, size);
    // Capacity from two bytes: -4 to 1205, a few out of bounds on each side.
    const int low = linksetup::Take(in);
    const int raw = low | (linksetup::Take(in) << 8);
    const int capacity = raw % 1210 - 4;
    const int timeout = static_cast<std::int8_t>(linksetup::Take(in));
    const linksetup::Line line = linksetup::TakeLine(in);
    linksetup::Open(line, fakeport::Decode(in, line.escapes), 0, timeout == 0);

    // Exactly the capacity, so that a write past it is caught.
    const std::size_t room = static_cast<std::size_t>(std::max(capacity, 1));
    constexpr std::uint8_t Fill = 0xA5;
    const std::unique_ptr<std::uint8_t[]> dest(new std::uint8_t[room]);
    std::fill_n(dest.get(), room, Fill);
    int length = capacity;
    const int result = rec_stxetx(dest.get(), &length, timeout);

    const auto& trace = fakeport::Trace();
    const linkmodel::Outcome model = linkmodel::Rec(trace, 0, fakeport::StartNs(), capacity, timeout);
    if (!model.valid)
        dprintf(STDERR_FILENO, "link broke a rule: %s (operation %zu)\n", model.why, model.end);
    FUZZ_CHECK(model.valid);
    FUZZ_CHECK(model.end == trace.size());
    FUZZ_CHECK(result == model.result);
    if (result == 1) {
        FUZZ_CHECK(length == static_cast<int>(model.data.size()));
        FUZZ_CHECK(length >= 0 && length < capacity);
        FUZZ_CHECK(std::equal(model.data.begin(), model.data.end(), dest.get()));
        FUZZ_CHECK(std::find(dest.get(), dest.get() + length, 0x03) == dest.get() + length);
        FUZZ_CHECK(std::all_of(dest.get() + length, dest.get() + room, [](std::uint8_t b) { return b == Fill; }));
        FUZZ_CHECK(!trace.empty() && trace.back().kind == fakeport::Op::write && trace.back().value == 0x06);
    } else {
        FUZZ_CHECK(length == capacity);
        FUZZ_CHECK(std::all_of(dest.get(), dest.get() + room, [](std::uint8_t b) { return b == Fill; }));
    }
    return 0;
}
