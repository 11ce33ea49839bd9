// The STX/ETX link's rules as a replay of a recorded trace of the fake
// line: each exchange must perform exactly the operations the rules call
// for, stop exactly where a deadline or a lost line ends it, and return
// what the rules say.
#pragma once

#include "fake_port.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace linkmodel {

struct Outcome {
    bool valid = false;       // the trace followed the rules
    const char* why = "";     // the first rule broken
    std::size_t end = 0;      // index after the exchange's last operation
    int result = 0;           // what the exchange must return
    std::vector<std::uint8_t> data;  // receive: the accepted frame's data
};

// An unknown time-out (nullopt) accepts a stop at any wait but does not
// require one.
Outcome Trans(const std::vector<fakeport::Op>& trace, std::size_t pos, std::int64_t ns_before,
              std::span<const std::uint8_t> data, std::optional<int> timeout);
Outcome Rec(const std::vector<fakeport::Op>& trace, std::size_t pos, std::int64_t ns_before, int capacity,
            std::optional<int> timeout);

}  // namespace linkmodel
