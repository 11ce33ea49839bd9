// Fuzz target of the send side of the link's frame codec (frame_codec.h):
// a block of a length around 1..1200 encoded as a frame, sent up to three
// times as the link sends it, each time after the input that came before
// has been discarded, and the decoder fed arbitrary answers. The frames and
// the answers read must follow the link's rules (link_model.h): in
// particular the frame is taken as acknowledged exactly when the first
// byte after it, frames of the printer's dropped, is ACK. Input that came
// before the first frame may leave the line inside a frame of the
// printer's: its rest is read first, as much of it as a frame has.
// Input: length (2 bytes, little-endian, modulo 1210, less 4), the number
// n of block bytes, n bytes repeated to the length, the number k of bytes
// that came before the first frame, those k bytes, then the line.
#include "frame_codec.h"
#include "fuzz_check.h"
#include "link_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr int ATTEMPTS = 3;

std::uint8_t take(std::span<const std::uint8_t>& in)
{
    if (in.empty())
        return 0;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    return b;
}

std::span<const std::uint8_t> take_span(std::span<const std::uint8_t>& in, std::size_t n)
{
    n = std::min(n, in.size());
    const std::span<const std::uint8_t> part = in.first(n);
    in = in.subspan(n);
    return part;
}

// How many bytes of `line` finish the frame that `before` left the line
// in (0: it left it outside one). Worked out on its own, from the frame's
// layout: STX, at most 1200 bytes before the ETX, the check byte.
std::size_t rest_of_cut_frame(std::span<const std::uint8_t> before, std::span<const std::uint8_t> line)
{
    enum { outside, data, check } at = outside;
    std::size_t run = 0;
    for (std::uint8_t c : before) {
        if (at == outside) {
            if (c == 0x02) {
                at = data;
                run = 0;
            }
        } else if (at == check) {
            at = outside;
        } else if (c == 0x03) {
            at = check;
        } else if (++run > 1200) {
            at = outside;
        }
    }
    if (at == outside)
        return 0;
    if (at == check)
        return 1;
    // Counted afresh: a frame is read at most 1201 bytes before its ETX.
    for (std::size_t i = 0; i < line.size() && i <= 1200; ++i) {
        if (line[i] == 0x03)
            return i + 2;
    }
    return 1201;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> in(data, size);
    const int low = take(in);
    const int length = (low | (take(in) << 8)) % 1210 - 4;
    const std::span<const std::uint8_t> pattern = take_span(in, take(in));
    const std::span<const std::uint8_t> before = take_span(in, take(in));
    std::span<const std::uint8_t> line = in;

    // Exactly the length, so that a read past it is caught.
    const std::size_t room = static_cast<std::size_t>(std::max(length, 1));
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[room]);
    for (std::size_t i = 0; i < room; ++i)
        block[i] = pattern.empty() ? static_cast<std::uint8_t>('A' + i % 26) : pattern[i % pattern.size()];
    const std::span<const std::uint8_t> sent(block.get(), length > 0 ? static_cast<std::size_t>(length) : 0);

    std::uint8_t frame[stxetx::FRAME_MAX];
    const std::size_t frame_size = stxetx::encode_frame(sent, frame);
    std::vector<fakeport::Op> trace;
    if (frame_size == 0) {
        FUZZ_CHECK(length <= 0 || length > stxetx::MAX_BLOCK);
        const linkmodel::Outcome model = linkmodel::Trans(trace, 0, 0, {}, 0);
        FUZZ_CHECK(model.valid && model.result == 0);
        return 0;
    }
    FUZZ_CHECK(frame_size == sent.size() + 3);

    static stxetx::frame_decoder decoder;
    int result = 0;
    bool over = false;
    for (int attempt = 0; attempt < ATTEMPTS && !over; ++attempt) {
        // The discard before the frame: what came before the first one.
        decoder.track();
        const std::span<const std::uint8_t> came = attempt == 0 ? before : std::span<const std::uint8_t>{};
        for (std::uint8_t c : came)
            FUZZ_CHECK(decoder.feed(c) == stxetx::frame_event::none);
        trace.push_back({.kind = fakeport::Op::flush});
        for (std::size_t i = 0; i < frame_size; ++i)
            trace.push_back({.kind = fakeport::Op::write, .value = frame[i]});
        decoder.await_answer();

        // The rest of a frame the discard cut in two is read silently and
        // belongs to no answer: it stays out of the trace.
        const std::size_t rest = rest_of_cut_frame(came, line);
        for (std::size_t i = 0; i < rest && i < line.size(); ++i) {
            FUZZ_CHECK(decoder.feed(line[i]) == stxetx::frame_event::none);
            FUZZ_CHECK((decoder.in_frame() == stxetx::frame_place::outside) == (i + 1 == rest));
        }
        line = line.subspan(std::min(rest, line.size()));

        bool refused = false;
        while (!line.empty() && !refused && !over) {
            const std::uint8_t c = take(line);
            trace.push_back({.kind = fakeport::Op::read, .value = c});
            switch (decoder.feed(c)) {
            case stxetx::frame_event::ack:
                result = 1;
                over = true;
                break;
            case stxetx::frame_event::refusal: refused = true; break;
            case stxetx::frame_event::none:
            case stxetx::frame_event::late_frame: break;
            default: FUZZ_CHECK(false);  // a reply's event while awaiting an answer
            }
        }
        if (!refused && !over) {
            // The line is used up: the exchange ends with it.
            trace.push_back({.kind = fakeport::Op::read, .ok = false, .lost = true});
            over = true;
        }
    }

    // No deadline: the exchange ends by its answers or by the lost line.
    const linkmodel::Outcome model = linkmodel::Trans(trace, 0, 0, sent, 0);
    if (!model.valid)
        dprintf(STDERR_FILENO, "codec broke a rule: %s (operation %zu)\n", model.why, model.end);
    FUZZ_CHECK(model.valid);
    FUZZ_CHECK(model.end == trace.size());
    FUZZ_CHECK(result == model.result);
    return 0;
}
