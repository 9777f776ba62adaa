// Pieces for the tests of the server host: a side that records what the host asks of it, a
// journal the pieces write into so that tests can check the order of a start or a stop, an
// object that notes its own end, and a small configuration file with one fixed-value item.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "host/server_host.h"
#include "runtime/server_side.h"
#include "platform/com/comobject.h"
#include "platform/win32/text.h"
#include "tests/support/configuration_text.h"
#include "tests/support/settings_registry.h"

namespace host_test {

// What happened, in order, across threads.
class Journal {
public:
    // Notifies under the lock: a waiter may end the test, and the journal with it, as soon as
    // it sees the entry.
    void Add(std::string entry) {
        std::lock_guard guard(mutex_);
        entries_.push_back(std::move(entry));
        added_.notify_all();
    }
    // Waits (with a generous limit) until `entry` has been written.
    bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(mutex_);
        return added_.wait_for(guard, limit, [&] {
            for (const std::string& e : entries_)
                if (e == entry) return true;
            return false;
        });
    }
    std::vector<std::string> Entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    std::size_t Count(const std::string& entry) const {
        std::lock_guard guard(mutex_);
        std::size_t count = 0;
        for (const std::string& e : entries_) count += e == entry;
        return count;
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> entries_;
};

// A side that writes "<name> start", "<name> stop", "<name> root", "<name> no root",
// "<name> shutdown <reason>" and "<name> end" into the journal.
class RecordingSide final : public ComObject<RecordingSide, IServerSide> {
public:
    RecordingSide(DWORD kind, std::string name, Journal& journal) : kind_(kind), name_(std::move(name)), journal_(journal) {}

    DWORD Kind() override { return kind_; }
    HRESULT SetRoot(COPCAddressSpaceServer* root) override {
        journal_.Add(name_ + (root != nullptr ? " root" : " no root"));
        root_ = ComPtr<COPCAddressSpaceServer>(root);
        return S_OK;
    }
    HRESULT Start() override {
        journal_.Add(name_ + " start");
        return startResult.load();
    }
    HRESULT Stop() override {
        journal_.Add(name_ + " stop");
        return S_OK;
    }
    HRESULT ShutdownRequested(LPCOLESTR reason) override {
        journal_.Add(name_ + " shutdown " + (reason != nullptr ? Utf16ToUtf8(reason) : std::string("(none)")));
        return shutdownResult.load();
    }
    HRESULT End() override {
        journal_.Add(name_ + " end");
        return S_OK;
    }

    ComPtr<COPCAddressSpaceServer> Root() const { return root_; }

    std::atomic<HRESULT> startResult{S_OK};
    std::atomic<HRESULT> shutdownResult{S_OK};

private:
    const DWORD kind_;
    const std::string name_;
    Journal& journal_;
    ComPtr<COPCAddressSpaceServer> root_;
};

// Writes "<name> gone" when its last reference goes: a task owner that tells when its pool
// dropped the task, that is when the pool was destroyed.
class EndNotice final : public ComObject<EndNotice, IUnknown> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    EndNotice(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

protected:
    ~EndNotice() override { journal_.Add(name_ + " gone"); }

private:
    const std::string name_;
    Journal& journal_;
};

// Schedules a task far in the future on `pool` whose owner writes "<name> gone" when the pool
// drops it.
inline void MarkPoolEnd(ComponentTaskPool& pool, const std::string& name, Journal& journal) {
    ComPtr<EndNotice> notice;
    ASSERT_EQ(MakeComObject(notice, name, journal), S_OK);
    DWORD id = 0;
    ASSERT_TRUE(pool.ScheduleTask([](void*) {}, nullptr, ~0ULL >> 2, 0, &id, ComPtr<IUnknown>(notice->Identity())));
}

// A configuration file with one device "<device>" and a fixed-value item "<device>.Answer"
// (VT_I2, 42) that never reads its device; `moreItems` more such items "<device>.Item<n>"
// (value n) make a tree that takes a while to walk.
inline std::string OneItemConfiguration(const std::string& device, int moreItems = 0) {
    std::vector<std::pair<std::string, std::string>> sections = {
        {"Devices", "1,0,\"" + device + "\",0,0,\"127.0.0.1\",1,0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0"},
        {"DataItemsRoot", "1,1,\"Answer\",0,0,0,0,0,0,0,1,\"42\",0,0,,,,,,0,0,0,,,,,1,10,0,0,0,3,0,0,\"The answer\",0,0,0"},
    };
    for (int n = 1; n <= moreItems; ++n) {
        const std::string number = std::to_string(n);
        sections.emplace_back("DataItemsRoot", std::to_string(n + 1) + ",1,\"Item" + number + "\",0,0,0,0,0,0,0,1,\"" +
                                                   number + "\",0,0,,,,,,0,0,0,,,,,1,10,0,0,0,3,0,0,\"\",0,0,0");
    }
    return test_support::ConfigurationText(sections);
}

// Writes a one-item configuration (with `moreItems` more) into `directory` and names it as
// FileName in the registry.
inline std::filesystem::path UseOneItemConfiguration(const ScratchRegistry& scratch, const std::string& fileName,
                                                    const std::string& device, int moreItems = 0) {
    const std::filesystem::path file = scratch.Directory() / fileName;
    std::ofstream(file, std::ios::binary) << OneItemConfiguration(device, moreItems);
    SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    return file;
}

}  // namespace host_test
