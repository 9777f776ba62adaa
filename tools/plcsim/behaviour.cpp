/*
 * Writes fault rules and animations as single lines of text: a keyword for the kind, then the
 * settings that kind uses. A fault line ends with the scope from Scope, which is the same for all
 * kinds, while an animation has none. Both functions only read their argument.
 */
#include "tools/plcsim/behaviour.h"

#include <cstdio>

namespace plcsim {

namespace {

// Zero means no limit for the connection and the count, so it is spelled as all. A default rule
// ends in conn=all from=1 times=all.
std::string Scope(const FaultRule& rule) {
    std::string scope = rule.connection == 0 ? " conn=all" : " conn=" + std::to_string(rule.connection);
    scope += " from=" + std::to_string(rule.fromExchange);
    scope += rule.times == 0 ? " times=all" : " times=" + std::to_string(rule.times);
    return scope;
}

}  // namespace

std::string Describe(const FaultRule& rule) {
    std::string text;
    switch (rule.kind) {
    case FaultKind::Delay: text = "delay " + std::to_string(rule.milliseconds); break;
    case FaultKind::Silence: text = "silence"; break;
    case FaultKind::Close: text = "close"; break;
    case FaultKind::EndCode: {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", rule.endCode);
        text = std::string("endcode ") + code;
        break;
    }
    case FaultKind::Split: text = "split " + std::to_string(rule.splitAt) + " " + std::to_string(rule.milliseconds); break;
    case FaultKind::Garbage:
        text = "garbage " + std::to_string(rule.garbageBytes) +
               (rule.placement == GarbagePlacement::Before ? " before"
                : rule.placement == GarbagePlacement::After ? " after"
                                                            : " instead");
        break;
    }
    return text + Scope(rule);
}

// The fields differ by kind: a sine shows its period but no step, a counter its step but no range.
// A default animation reads counter 0x02 0 1. Reals use %g with six significant digits, so a high
// of 1234567 shows as 1.23457e+06.
std::string Describe(const Animation& animation) {
    char text[160];
    switch (animation.kind) {
    case AnimationKind::Ramp:
        std::snprintf(text, sizeof text, "ramp 0x%02X %u %g %g %g", animation.memoryType, animation.address, animation.low,
                      animation.high, animation.step);
        break;
    case AnimationKind::Sine:
        std::snprintf(text, sizeof text, "sine 0x%02X %u %g %g %u", animation.memoryType, animation.address, animation.low,
                      animation.high, animation.periodMs);
        break;
    case AnimationKind::Counter:
        std::snprintf(text, sizeof text, "counter 0x%02X %u %g", animation.memoryType, animation.address, animation.step);
        break;
    case AnimationKind::Toggle:
        std::snprintf(text, sizeof text, "toggle 0x%02X %u %u", animation.memoryType, animation.address, animation.periodMs);
        break;
    }
    return text;
}

}  // namespace plcsim
