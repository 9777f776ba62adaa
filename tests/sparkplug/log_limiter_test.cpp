// The front end's log rule with the test's clock: a subject that repeats a kind of event
// writes a few lines and one summary per window, other subjects and info lines are not held
// back by it, and the number of open windows is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sparkplug/edge_log.h"

namespace sparkplug::test {
namespace {

class Limited : public ::testing::Test {
protected:
    LogLimiter limiter_{[this](const std::string& line) { lines_.push_back(line); }, [this] { return now_; }};
    std::vector<std::string> lines_;
    std::uint64_t now_ = 1000;

    std::size_t Count(const std::string& text) const {
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
    }
};

TEST_F(Limited, AFlappingServerIsSummarisedWhileOthersAndInfoLinesGetThrough) {
    for (int k = 0; k < 500; ++k) limiter_.Log({kLogServer, "mqtt://a:1883", "lost the connection to mqtt://a:1883"});
    limiter_.Log({kLogServer, "mqtt://b:1883", "connected to mqtt://b:1883"});
    limiter_.Log({kLogHost, "mqtt://a:1883", "primary host online"});  // same subject, other kind
    limiter_.Log({kLogInfo, {}, "edge node started"});
    EXPECT_EQ(Count("mqtt://a:1883"), LogLimiter::kLinesPerWindow);
    EXPECT_EQ(Count("sparkplug: connected to mqtt://b:1883"), 1u);
    EXPECT_EQ(Count("sparkplug: primary host online"), 1u);
    EXPECT_EQ(Count("sparkplug: edge node started"), 1u);

    // Not before the window has closed, then once.
    now_ += LogLimiter::kWindowMs - 1;
    limiter_.Flush();
    EXPECT_EQ(Count("not shown"), 0u);
    now_ += 1;
    limiter_.Flush();
    EXPECT_EQ(lines_.back(), "sparkplug: " + std::to_string(500 - LogLimiter::kLinesPerWindow) +
                                 " more MQTT server lines of mqtt://a:1883 in 60 s not shown");
    limiter_.Flush(true);
    EXPECT_EQ(Count("not shown"), 1u);

    // A new window writes again.
    limiter_.Log({kLogServer, "mqtt://a:1883", "connected to mqtt://a:1883"});
    EXPECT_EQ(lines_.back(), "sparkplug: connected to mqtt://a:1883");
}

TEST_F(Limited, OpenWindowsAreBoundedTheOldestClosedFirstWithItsSummary) {
    // Subjects come from outside (a DCMD's device id): every one over the bound closes the
    // oldest window, whose held lines are told then, not lost.
    const std::size_t subjects = LogLimiter::kMaxSubjects + 3;
    for (std::size_t s = 0; s < subjects; ++s)
        for (unsigned k = 0; k <= LogLimiter::kLinesPerWindow; ++k)
            limiter_.Log({kLogCommand, "device" + std::to_string(s), "DCMD refused"});
    EXPECT_EQ(Count("not shown"), 3u);
    EXPECT_EQ(Count("1 more refused command lines of device0 in 60 s not shown"), 1u);
    EXPECT_EQ(Count("of device2 in"), 1u);
    EXPECT_EQ(Count("of device3 in"), 0u);
    limiter_.Flush(true);
    EXPECT_EQ(Count("not shown"), subjects);
}

}  // namespace
}  // namespace sparkplug::test
