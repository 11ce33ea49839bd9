// Fuzz target of the STX/ETX send side: trans_stxetx with a length around
// 1..1200, a time-out, input that had arrived before the call and arbitrary
// answer bytes. Every frame, flush, read and stop must follow the link's
// rules (link_model.h): in particular 1 comes back only when the first byte
// read after a whole, correct frame was ACK.
// Input: length (2 bytes, little-endian, modulo 1210, less 4), time-out
// (1 signed byte), line flags and clock phase (link_setup.h), the number of
// script events that arrived before the call, the number n of block bytes,
// n bytes repeated to the length, then the line's script.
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
    // Length from two bytes: -4 to 1205, a few out of bounds on each side.
    const int low = linksetup::Take(in);
    const int raw = low | (linksetup::Take(in) << 8);
    const int length = raw % 1210 - 4;
    const int timeout = static_cast<std::int8_t>(linksetup::Take(in));
    const linksetup::Line line = linksetup::TakeLine(in);
    const std::size_t arrived = linksetup::Take(in);
    // The block: the given bytes, repeated to the length.
    const std::size_t given = std::min<std::size_t>(linksetup::Take(in), in.size());
    const std::span<const std::uint8_t> pattern = in.first(given);
    in = in.subspan(given);

    // Exactly the length, so that a read past it is caught.
    const std::size_t room = static_cast<std::size_t>(std::max(length, 1));
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[room]);
    for (std::size_t i = 0; i < room; ++i)
        block[i] = pattern.empty() ? static_cast<std::uint8_t>('A' + i % 26) : pattern[i % pattern.size()];

    linksetup::Open(line, fakeport::Decode(in, line.escapes), arrived, timeout == 0);
    const int result = trans_stxetx(block.get(), length, timeout);

    const auto& trace = fakeport::Trace();
    const std::span<const std::uint8_t> sent(block.get(), length > 0 ? static_cast<std::size_t>(length) : 0);
    const linkmodel::Outcome model = linkmodel::Trans(trace, 0, fakeport::StartNs(),
                                                      length > 0 ? sent : std::span<const std::uint8_t>{}, timeout);
    if (!model.valid)
        dprintf(STDERR_FILENO, "link broke a rule: %s (operation %zu)\n", model.why, model.end);
    FUZZ_CHECK(model.valid);
    FUZZ_CHECK(model.end == trace.size());
    FUZZ_CHECK(result == model.result);
    return 0;
}
