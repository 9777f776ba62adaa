// What every command of the client shares: the printer through which results, lines, warnings
// and failed calls reach the person, memory handed out by the server, and the wait of the
// commands that run until their time is up or the person interrupts them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "comclient/task_memory.h"
#include "tools/client/client_commands.h"
#include "tools/client/command_line.h"
#include "tools/client/result_names.h"
#include "tools/client/value_format.h"

namespace client {

using comclient::TaskMemory;

class Printer {
public:
    Printer(const ClientEnvironment& environment, bool json) : environment_(environment), json_(json) {}

    // The words of a failed item on standard error, as a result line's error is told.
    void ItemFailed(const std::string& what, const std::string& why) {
        std::lock_guard guard(lock_);
        anyItemFailed_ = true;
        environment_.err << "quorvel35: " << what << ": " << why << '\n';
        environment_.err.flush();
    }

    // `badQualityFails`: a result without a good or uncertain value counts as a failed item
    // too (a read that brought no value has not succeeded, whatever its error says).
    void Result(const ItemResult& result, bool badQualityFails = false) {
        std::lock_guard guard(lock_);
        environment_.out << (json_ ? FormatResultJson(result) : FormatResultText(result)) << '\n';
        environment_.out.flush();
        if (FAILED(result.error)) {
            anyItemFailed_ = true;
            // The result line may be JSON with a bare number: the words go to standard error.
            environment_.err << "quorvel35: " << result.item << ": " << DescribeResult(result.error) << '\n';
            environment_.err.flush();
        } else if (badQualityFails && result.quality && (*result.quality & 0xC0) == 0) {
            anyItemFailed_ = true;
            environment_.err << "quorvel35: " << result.item << ": no value, quality " << QualityText(*result.quality)
                             << '\n';
            environment_.err.flush();
        }
    }
    void Line(const std::string& line) {
        std::lock_guard guard(lock_);
        environment_.out << line << '\n';
        environment_.out.flush();
    }
    // Something the person should know that fails nothing: one line on standard error.
    void Warning(const std::string& text) {
        std::lock_guard guard(lock_);
        environment_.err << "quorvel35: warning: " << text << '\n';
        environment_.err.flush();
    }
    // Something that stops the command before it asks the server anything.
    void Error(const std::string& text) {
        std::lock_guard guard(lock_);
        environment_.err << "quorvel35: " << text << '\n';
        environment_.err.flush();
    }
    // A failed call: in words on standard error, with what was being done.
    int CallFailed(const std::string& what, HRESULT result) {
        std::lock_guard guard(lock_);
        environment_.err << "quorvel35: " << what << " failed: " << DescribeResult(result) << '\n';
        environment_.err.flush();
        return kExitCallFailed;
    }
    int ItemStatus() const {
        std::lock_guard guard(lock_);
        return anyItemFailed_ ? kExitItemFailed : kExitSuccess;
    }
    bool Json() const { return json_; }

private:
    const ClientEnvironment& environment_;
    const bool json_;
    mutable std::mutex lock_;
    bool anyItemFailed_ = false;
};

// Returns when request.durationSeconds have passed (never, without one) or the person has asked
// to stop.
void WaitUntilDoneOrInterrupted(const ClientRequest& request, const ClientEnvironment& environment);

}  // namespace client
