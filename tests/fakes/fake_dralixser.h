// The fake driver library's script, for a test that links the fake into
// its own process (Quorbit's units): what the four calls return and the
// calls made so far.
#pragma once

#include <string>
#include <vector>

namespace fake_dralixser {

struct script {
    int ini_result = 1;  // IniComm and IniComm2
    int env_result = 1;  // EnvComm
    int rec_result = 1;  // RecComm
    std::string reply;   // RecComm's text when it succeeds
};

// What the next calls do; FAKE_DRALIXSER, when set, takes its place.
script& scripted();
// Every call so far: "IniComm <text>", "IniComm2 <text>", "EnvComm <text>",
// "RecComm <timeout>".
std::vector<std::string>& calls();
// Back to the default script, no calls.
void reset();

}  // namespace fake_dralixser
