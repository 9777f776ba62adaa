// What the simulated PLC can be told to do besides answering well: misbehave on chosen
// exchanges, and move values in its memory so that a demonstration shows live data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/wintypes.h"

namespace plcsim {

enum class FaultKind {
    Delay,    // answer after `milliseconds`
    Silence,  // read the request, never answer it
    Close,    // close the connection instead of answering
    EndCode,  // answer with `endCode` and no data, memory untouched
    Split,    // answer in two pieces: `splitAt` bytes, a pause of `milliseconds`, the rest
    Garbage   // `garbageBytes` bytes of garbage before, instead of, or after the answer
};

enum class GarbagePlacement { Before, Instead, After };

// A fault applies to the exchanges of one connection (connection > 0, numbered from 1 in the
// order of acceptance) or of every connection (0), from the connection's exchange number
// `fromExchange` on (exchanges of a connection are numbered from 1), for `times` exchanges
// (0: for good). When several rules match an exchange, the first one added wins.
struct FaultRule {
    FaultKind kind = FaultKind::Delay;
    DWORD milliseconds = 0;
    BYTE endCode = 0;
    std::size_t splitAt = 13;
    std::size_t garbageBytes = 8;
    GarbagePlacement placement = GarbagePlacement::Instead;
    std::uint64_t connection = 0;
    std::uint64_t fromExchange = 1;
    std::uint64_t times = 0;

    bool Matches(std::uint64_t connectionNumber, std::uint64_t exchange) const {
        return (connection == 0 || connection == connectionNumber) && exchange >= fromExchange &&
               (times == 0 || exchange - fromExchange < times);
    }
};

enum class AnimationKind {
    Ramp,     // adds `step` each tick, from `low` up to `high`, then starts again at `low`
    Sine,     // low + (high - low) x (1 + sin(2 pi t / period)) / 2, as a signed 16-bit value
    Counter,  // adds `step` each tick, wrapping at 16 bits
    Toggle    // flips bit `address` (a bit address) every `periodMs`
};

struct Animation {
    AnimationKind kind = AnimationKind::Counter;
    BYTE memoryType = 0x02;
    DWORD address = 0;
    double low = 0;
    double high = 100;
    double step = 1;
    DWORD periodMs = 1000;
};

// One text line per rule, as the control interface shows them.
std::string Describe(const FaultRule& rule);
std::string Describe(const Animation& animation);

}  // namespace plcsim
