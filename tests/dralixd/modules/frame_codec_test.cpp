// Tests of the link's frame codec fed byte sequences, with no port: what
// each byte means while an answer or a reply frame is awaited, and the
// frames it builds. Frames are built by the tests' own framing
// (stx_frame.h), not by the codec under test.
#include "frame_codec.h"
#include "stx_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using stxetx::frame_decoder;
using stxetx::frame_event;
using Bytes = std::vector<std::uint8_t>;

// The conversion to an unsigned byte keeps values above 0x7F intact: '\xff' becomes 255 even where
// char is signed.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A nonzero spoil gives the frame a wrong check byte; the default 0 leaves it right.
Bytes frame(const std::string& data, unsigned char spoil = 0) { return bytes_of(test_support::stx_frame(data, spoil)); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One letter per event, so that a case reads as the line does.
char letter(frame_event e) {
    // There is no default branch, so a compiler can warn when an event is added without a letter.
    // The '?' after the switch appears in no expected string and would fail the case.
    switch (e) {
    case frame_event::none: return '.';
    case frame_event::ack: return 'A';
    case frame_event::refusal: return 'R';
    case frame_event::late_frame: return 'L';
    case frame_event::noise: return 'n';
    case frame_event::started: return 'S';
    case frame_event::data: return 'd';
    case frame_event::ended: return 'E';
    case frame_event::frame: return 'F';
    case frame_event::bad_check: return 'B';
    case frame_event::full: return 'X';
    }
    return '?';
}

// Gives one letter per byte, so the result is as long as the input. The decoder is taken by
// reference and keeps its state, which lets a test feed a line in two parts.
std::string feed_all(frame_decoder& d, const Bytes& in) {
    std::string events;
    for (std::uint8_t c : in) events += letter(d.feed(c));
    return events;
}

struct ReplyCase {
    const char* label;
    Bytes line;
    // One more than the data bytes accepted: 32 takes 31, and 1 takes only the empty frame.
    int capacity;
    std::string events;
    std::string data;  // of the last whole frame, when it ends in F
};

// Lets GoogleTest print a failing case by its label instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.label; }

std::string pattern(int n) {
    std::string s;
    // Values run from 0x04 to 0xCB and then repeat, so STX (0x02) and ETX (0x03) never occur and
    // the data cannot end its frame early. 0x06 and 0x15 do occur once n is 18 or more, and must
    // count as data.
    for (int i = 0; i < n; ++i) s += static_cast<char>(0x04 + i % 200);
    return s;
}

std::vector<ReplyCase> reply_cases() {
    const std::string b31 = pattern(31);
    // The whole frame of "abc" is 02 61 62 63 03 61, read as S, ddd, E and F. When the data
    // outgrows the capacity, the byte that does not fit gives X and the decoder waits for an STX
    // again, so the ETX and check byte left over come out as "nn".
    return {
        {"whole", frame("abc"), 32, "SdddEF", "abc"},
        {"empty_frame", Bytes{0x02, 0x03, 0x01}, 32, "SEF", ""},
        {"noise_before_stx", join({bytes_of("\x06\x15z\xff\x03"), frame("ab")}), 32, "nnnnnSddEF", "ab"},
        {"stx_inside_data_is_data", frame("a\x02" "b"), 32, "SdddEF", "a\x02" "b"},
        {"bad_check_byte", frame("abc", 0x40), 32, "SdddEB", ""},
        {"bad_check_byte_then_good", join({frame("abc", 1), frame("xy")}), 32, "SdddEBSddEF", "xy"},
        {"cut_before_its_check_byte", Bytes{0x02, 'a', 'b', 0x03}, 32, "SddE", ""},
        {"cut_inside_its_data", Bytes{0x02, 'a', 'b'}, 32, "Sdd", ""},
        {"capacity_32_takes_31", frame(b31), 32, "S" + std::string(31, 'd') + "EF", b31},
        {"capacity_32_gives_up_on_32", frame(pattern(32)), 32, "S" + std::string(31, 'd') + "Xnn", ""},
        {"capacity_1_takes_only_the_empty_frame", join({frame("a"), frame("")}), 1, "SXnnSEF", ""},
        {"late_ack_and_refusal_are_noise", join({Bytes{0x06, 0x15}, frame("ok")}), 256, "nnSddEF", "ok"},
    };
}

class CodecReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CodecReply, ReportsEachByteOfTheLineAndKeepsTheFrameData) {
    const ReplyCase& c = GetParam();
    frame_decoder d;
    d.await_reply(c.capacity);
    EXPECT_EQ(feed_all(d, c.line), c.events);
    // The last event decides what can be asked of the decoder: a good frame is answered with ACK
    // and has data, a bad one with NAK. Lines cut short end in another letter and are judged by
    // their events alone.
    const char last = c.events.empty() ? ' ' : c.events.back();
    if (last == 'F') {
        EXPECT_EQ(d.answer(), stxetx::ACK);
        EXPECT_EQ(std::string(d.data().begin(), d.data().end()), c.data);
    } else if (last == 'B') {
        EXPECT_EQ(d.answer(), stxetx::NAK);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CodecReply, ::testing::ValuesIn(reply_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

struct AnswerCase {
    const char* label;
    Bytes before;  // input the discard before the frame took (tracked only)
    Bytes line;    // what came after the frame was sent
    std::string events;
};

std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.label; }

std::vector<AnswerCase> answer_cases() {
    // An STX, 1201 data bytes without an ETX, then an ACK. The STX and the first 1200 bytes are
    // silent, byte 1201 gives L as the run is abandoned, and the ACK is then seen as A.
    const Bytes endless = join({Bytes{0x02}, Bytes(1201, 'x'), Bytes{0x06}});
    // A late frame is reported once, at its check byte, whether that byte is right or wrong. A
    // frame already begun in "before" ends without an L: after 02 'a' 03, the first 0x06 is taken
    // as the check byte and only the second is the acknowledgement.
    return {
        {"ack", {}, Bytes{0x06}, "A"},
        {"nak", {}, Bytes{0x15}, "R"},
        {"any_other_byte_refuses", {}, bytes_of("z"), "R"},
        {"etx_refuses", {}, Bytes{0x03}, "R"},
        {"late_frame_then_ack", {}, join({frame("old"), Bytes{0x06}}), ".....LA"},
        {"late_frame_then_nak", {}, join({frame("old"), Bytes{0x15}}), ".....LR"},
        {"late_frames_one_after_another", {}, join({frame("1"), frame(""), Bytes{0x06}}), "...L..LA"},
        {"late_frame_with_a_bad_check_byte_is_dropped_too", {}, join({frame("a", 0x55), Bytes{0x06}}), "...LA"},
        {"ack_inside_a_late_frame_is_its_data", {}, join({frame("\x06"), Bytes{0x06}}), "...LA"},
        {"run_longer_than_a_block_ends_the_late_frame", {}, endless, "." + std::string(1200, '.') + "LA"},
        {"cut_frame_read_to_its_end_silently", Bytes{0x02, 'a'}, Bytes{'b', 0x03, 0x02, 0x06}, "...A"},
        {"cut_before_its_check_byte", Bytes{0x02, 'a', 0x03}, Bytes{0x06, 0x06}, ".A"},
        {"cut_frame_then_late_frame", Bytes{0x02}, join({Bytes{0x03, 0x01}, frame(""), Bytes{0x15}}), "....LR"},
        {"whole_frame_before_is_gone", frame("old"), Bytes{0x06}, "A"},
        {"noise_before_is_gone", bytes_of("\x15zz"), Bytes{0x06}, "A"},
    };
}

class CodecAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CodecAnswer, TellsAcknowledgementRefusalAndLateFrames) {
    const AnswerCase& c = GetParam();
    frame_decoder d;
    d.track();
    EXPECT_EQ(feed_all(d, c.before), std::string(c.before.size(), '.'));
    // The switch must keep the place in the frame that tracking reached; if it started afresh, the
    // rest of a cut frame would be read as a refusal.
    d.await_answer();
    EXPECT_EQ(feed_all(d, c.line), c.events);
}

INSTANTIATE_TEST_SUITE_P(Lines, CodecAnswer, ::testing::ValuesIn(answer_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(CodecTrack, SaysWhereTheLineStandsInAFrame) {
    struct Case {
        Bytes line;
        stxetx::frame_place at;
    };
    // A second STX inside a frame is data and does not start a new one. The last two rows pin the
    // limit: 1200 bytes are still inside the frame, one more puts the line outside.
    const Case cases[] = {
        {{}, stxetx::frame_place::outside},
        {bytes_of("zz\x06"), stxetx::frame_place::outside},
        {Bytes{0x02}, stxetx::frame_place::data},
        {Bytes{0x02, 'a', 0x02}, stxetx::frame_place::data},
        {Bytes{0x02, 'a', 0x03}, stxetx::frame_place::check},
        {frame("a"), stxetx::frame_place::outside},
        {join({Bytes{0x02}, Bytes(1200, 'x')}), stxetx::frame_place::data},
        {join({Bytes{0x02}, Bytes(1201, 'x')}), stxetx::frame_place::outside},
    };
    for (const Case& c : cases) {
        frame_decoder d;
        d.track();
        feed_all(d, c.line);
        EXPECT_EQ(d.in_frame(), c.at) << "after " << c.line.size() << " bytes";
    }
}

TEST(CodecEncode, BuildsTheFrameOfOneTo1200Bytes) {
    struct Case {
        std::string data;
        Bytes frame;  // empty: refused
    };
    const std::string full(1200, 'q');
    // The first frame is spelled out by hand, so it does not lean on stx_frame. Its check byte
    // equals the XOR of the bytes before it: 02^61^62^63^03 = 61.
    const Case cases[] = {
        {"abc", Bytes{0x02, 0x61, 0x62, 0x63, 0x03, 0x61}},
        {"\x02\x03\x06\x15", frame("\x02\x03\x06\x15")},  // control bytes travel unchanged
        {"!", frame("!")},
        {full, frame(full)},
        {"", {}},
        {full + "q", {}},
    };
    for (const Case& c : cases) {
        std::uint8_t out[stxetx::FRAME_MAX];
        // A frame starts with 0x02, so finding 0xEE still in the first byte shows that a refused
        // block wrote nothing there.
        std::fill(std::begin(out), std::end(out), 0xEE);
        const std::size_t n = stxetx::encode_frame(Bytes(c.data.begin(), c.data.end()), out);
        // A refusal returns 0, which makes an empty range and matches the empty frame in the case.
        EXPECT_EQ(Bytes(out, out + n), c.frame) << c.data.size() << " bytes";
        if (n == 0) {
            EXPECT_EQ(out[0], 0xEE) << "wrote a refused block";
        }
    }
}

// What the codec sends, it takes back as a whole frame.
TEST(CodecEncode, ItsFramesAreAcceptedWhole) {
    // The longest data is 255 bytes, exactly what await_reply(256) accepts. "\x02\x02" checks that
    // STX bytes in the data come back as data.
    for (const std::string& data : {std::string("abc"), std::string("\x02\x02"), pattern(255)}) {
        std::uint8_t out[stxetx::FRAME_MAX];
        const std::size_t n = stxetx::encode_frame(Bytes(data.begin(), data.end()), out);
        frame_decoder d;
        d.await_reply(256);
        const std::string events = feed_all(d, Bytes(out, out + n));
        // This has to stop the test: without a whole frame at the end, comparing the data below
        // would mean nothing.
        ASSERT_EQ(events.back(), 'F') << events;
        EXPECT_EQ(std::string(d.data().begin(), d.data().end()), data);
    }
}

}  // namespace
