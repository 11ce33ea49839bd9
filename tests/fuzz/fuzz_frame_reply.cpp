// Fuzz target of the receive side of the link's frame codec
// (frame_codec.h): a decoder awaiting a reply frame of a capacity 1..1200
// fed an arbitrary line, with the answers written as the link writes them
// (ACK after a whole good frame, which ends the exchange; NAK after a bad
// one, three frames in all). The bytes read and the answers written must
// follow the link's rules (link_model.h); an accepted frame's data must be
// those of the line, without ETX and fewer than the capacity.
// Input: capacity (2 bytes, little-endian, taken modulo 1200, plus 1),
// then the line.
#include "frame_codec.h"
#include "fuzz_check.h"
#include "link_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace {

constexpr int ATTEMPTS = 3;

// A read of `c`, or, with no byte, the end of the line (a lost line).
fakeport::Op read_of(std::uint8_t c) { return {.kind = fakeport::Op::read, .value = c}; }
fakeport::Op line_gone() { return {.kind = fakeport::Op::read, .ok = false, .lost = true}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> in(data, size);
    if (in.size() < 2)
        return 0;
    const int capacity = (in[0] | (in[1] << 8)) % stxetx::MAX_BLOCK + 1;
    in = in.subspan(2);

    static stxetx::frame_decoder decoder;
    decoder.await_reply(capacity);
    std::vector<fakeport::Op> trace;
    int result = 0;
    int refused = 0;
    bool over = false;
    for (std::size_t i = 0; i < in.size() && !over; ++i) {
        trace.push_back(read_of(in[i]));
        switch (decoder.feed(in[i])) {
        case stxetx::frame_event::frame:
            FUZZ_CHECK(decoder.answer() == stxetx::ACK);
            trace.push_back({.kind = fakeport::Op::write, .value = decoder.answer()});
            result = 1;
            over = true;
            break;
        case stxetx::frame_event::bad_check:
            FUZZ_CHECK(decoder.answer() == stxetx::NAK);
            trace.push_back({.kind = fakeport::Op::write, .value = decoder.answer()});
            over = ++refused == ATTEMPTS;
            break;
        case stxetx::frame_event::full: over = true; break;
        case stxetx::frame_event::noise:
        case stxetx::frame_event::started:
        case stxetx::frame_event::data:
        case stxetx::frame_event::ended: break;
        default: FUZZ_CHECK(false);  // an answer's event while awaiting a reply
        }
    }
    if (!over)
        trace.push_back(line_gone());

    // No deadline: the exchange ends by its frames or by the lost line.
    const linkmodel::Outcome model = linkmodel::Rec(trace, 0, 0, capacity, 0);
    if (!model.valid)
        dprintf(STDERR_FILENO, "codec broke a rule: %s (operation %zu)\n", model.why, model.end);
    FUZZ_CHECK(model.valid);
    FUZZ_CHECK(model.end == trace.size());
    FUZZ_CHECK(result == model.result);
    if (result == 1) {
        const std::span<const std::uint8_t> got = decoder.data();
        FUZZ_CHECK(std::equal(got.begin(), got.end(), model.data.begin(), model.data.end()));
        FUZZ_CHECK(got.size() < static_cast<std::size_t>(capacity));
        FUZZ_CHECK(std::find(got.begin(), got.end(), stxetx::ETX) == got.end());
    }
    return 0;
}
