// Stand-ins for what surrounds a tag in the tests of the tag: a subscriber that records what
// it hears, a channel that records registrations, an owner that hands out one channel per
// key, and a small tree with one data item under a device and a folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addrspace/address_space_server.h"
#include "platform/com/comobject.h"
#include "platform/win32/time.h"
#include "tagcache/device_tag.h"
#include "tagcache/opc_tag.h"
#include "tests/addrspace/tree_fixture.h"
#include "tests/support/request_fakes.h"

namespace tag_test {

// Makes one unit 100 ns, the tick of a Win32 file time: 250 ms are 2,500,000 units.
inline constexpr ULONGLONG kUnitsPerMillisecond = 10000;

// One OnUpdate call as the subscriber heard it. The fields stand in the order in which OnUpdate
// fills them by aggregate initialization, so reordering them here means reordering them there.
struct HeardUpdate {
    DWORD property = 0;
    HRESULT error = S_OK;
    ULONGLONG updateTime = 0;
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
};

// Keeps every update and event in order of arrival, for the test to read afterwards. The rate and
// the two lists are guarded by one mutex, so the tag may call from another thread while the test
// reads. The two kind flags are const and need no lock.
class FakeSubscriber final : public ComObject<FakeSubscriber, ITagSubscriber> {
public:
    FakeSubscriber(DWORD rate, bool foreground = true, bool background = false)
        : rate_(rate), foreground_(foreground), background_(background) {}

    HRESULT GetRate(DWORD* milliseconds) override {
        std::lock_guard lock(mutex_);
        *milliseconds = rate_;
        return S_OK;
    }
    HRESULT IsForeground(BOOL* foreground) override {
        *foreground = foreground_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT IsBackground(BOOL* background) override {
        *background = background_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                     const VARIANT* value) override {
        // Built before the lock is taken, so the lock covers only the append. The value is
        // dereferenced without a check: callers must pass a VARIANT even when there is nothing to
        // tell, as with VT_EMPTY.
        HeardUpdate heard{property, error, updateTime, timestamp, quality, Variant(*value)};
        std::lock_guard lock(mutex_);
        updates_.push_back(std::move(heard));
        return S_OK;
    }
    HRESULT OnTagEvent(DWORD code) override {
        std::lock_guard lock(mutex_);
        events_.push_back(code);
        return S_OK;
    }

    // Tells the tag nothing; the new rate counts from the next time GetRate is called.
    void SetRate(DWORD rate) {
        std::lock_guard lock(mutex_);
        rate_ = rate;
    }
    // Returns a copy, so the test can go through it without the lock while more updates arrive.
    std::vector<HeardUpdate> Updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    std::size_t UpdateCount() const {
        std::lock_guard lock(mutex_);
        return updates_.size();
    }
    std::vector<DWORD> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    DWORD rate_;
    const bool foreground_;
    const bool background_;
    std::vector<HeardUpdate> updates_;
    std::vector<DWORD> events_;
};

// Counts registrations per property and ignores which tag made them, so give each tag under test
// an owner of its own if its registrations are to be told apart.
class FakeChannel final : public ComObject<FakeChannel, ITagChannel> {
public:
    explicit FakeChannel(DWORD rate) : rate_(rate) {}

    HRESULT AddTag(COPCTag*, DWORD property) override {
        std::lock_guard lock(mutex_);
        // Refuses before anything is recorded, so a failed add shows neither in the registrations
        // nor in the call log.
        if (addFailure_ != S_OK) return addFailure_;
        // A property not seen before starts at 0, so a first add gives 1 and a second gives 2.
        // Tests that expect 1 thereby also catch double registration.
        ++registrations_[property];
        calls_.push_back("add " + std::to_string(property));
        return S_OK;
    }
    HRESULT RemoveTag(COPCTag*, DWORD property) override {
        std::lock_guard lock(mutex_);
        // A count that reaches zero is erased, so an abandoned channel compares as empty and not
        // as {0: 0}. A remove without an add goes from 0 to -1 and is erased too; only the call
        // log shows it.
        if (--registrations_[property] <= 0) registrations_.erase(property);
        calls_.push_back("remove " + std::to_string(property));
        return S_OK;
    }
    HRESULT RemoveAll(COPCTag*) override {
        std::lock_guard lock(mutex_);
        // Clears every property whatever the tag, since the counts do not say whose they are.
        registrations_.clear();
        calls_.push_back("remove all");
        return S_OK;
    }
    HRESULT GetRate(DWORD* milliseconds) override {
        *milliseconds = rate_;
        return S_OK;
    }

    // Affects later adds only; what is registered already stays. S_OK makes the channel accept
    // tags again.
    void FailAddsWith(HRESULT failure) {
        std::lock_guard lock(mutex_);
        addFailure_ = failure;
    }
    // Property -> how often it is registered now.
    std::map<DWORD, int> Registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    const DWORD rate_;
    HRESULT addFailure_ = S_OK;
    std::map<DWORD, int> registrations_;
    // Successful calls in order, such as "add 0" then "remove 0", for tests where the sequence
    // matters and the final counts do not show it.
    std::vector<std::string> calls_;
};

// One channel per key, made on first request.
class FakeOwner final : public ComObject<FakeOwner, ITagOwner> {
public:
    HRESULT AssignChannel(std::u16string_view key, DWORD rate, ITagChannel** channel) override {
        std::lock_guard lock(mutex_);
        // A failing owner records no key and makes no channel, so KeysAsked lists only the
        // requests that got past this point.
        if (failure_ != S_OK) return failure_;
        std::string narrow = Narrow(key);
        // Noted on every request, also when the channel exists already. The list therefore counts
        // how often a tag asked, while channels_ holds one entry per distinct key.
        keysAsked_.push_back(narrow);
        // The reference goes into the map itself, so filling the slot stores the channel. The rate
        // is used only on the first request for a key; later ones get the same channel with its
        // first rate.
        ComPtr<FakeChannel>& slot = channels_[narrow];
        if (!slot) {
            EXPECT_EQ(MakeComObject(slot, rate), S_OK);
            // The failure is copied into the channel once, when it is made. A later
            // FailChannelAddsWith does not reach channels that exist.
            if (slot) slot->FailAddsWith(addFailure_);
        }
        // The caller gets the interface pointer while the slot keeps the channel, so tests can
        // still inspect a channel that the tag has left.
        return ComPtr<ITagChannel>(slot.Get()).CopyTo(channel);
    }

    void FailWith(HRESULT failure) {
        std::lock_guard lock(mutex_);
        failure_ = failure;
    }
    // Channels made from now on refuse to take tags.
    void FailChannelAddsWith(HRESULT failure) {
        std::lock_guard lock(mutex_);
        addFailure_ = failure;
    }
    // Null for a key nobody asked for. It looks up with find, so a query never adds an entry that
    // would pass for a channel.
    ComPtr<FakeChannel> Channel(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto found = channels_.find(key);
        return found == channels_.end() ? nullptr : found->second;
    }
    std::vector<std::string> KeysAsked() const {
        std::lock_guard lock(mutex_);
        return keysAsked_;
    }

private:
    mutable std::mutex mutex_;
    HRESULT failure_ = S_OK;
    HRESULT addFailure_ = S_OK;
    std::map<std::string, ComPtr<FakeChannel>> channels_;
    std::vector<std::string> keysAsked_;
};

// A tree PLC1.Tank.Level (and PLC1.Tank.Flow) on a server of its own, and tags set up on its
// leaves as the factory would set up a plain item.
class TagTree {
public:
    // Built from the root down, because each node is added to a parent that must exist. Level is a
    // double that can be read and written; Flow is an integer that can only be read.
    TagTree() {
        server_ = MakeServer();
        root_ = server_->Root();
        device_ = AddBranch(*server_, *root_, u"PLC1");
        folder_ = AddBranch(*server_, *device_, u"Tank");
        level_ = AddLeaf(*server_, *folder_, u"Level", 0, VT_R8, kNodeReadable | kNodeWriteable);
        readOnly_ = AddLeaf(*server_, *folder_, u"Flow", 0, VT_I4, kNodeReadable);
    }

    // These accessors hand out plain references, good only as long as the tree lives.
    COPCAddressSpaceServer& Server() const { return *server_; }
    COPCMemoryBranch& Device() const { return *device_; }
    COPCMemoryBranch& Folder() const { return *folder_; }
    COPCMemoryLeaf& Level() const { return *level_; }
    COPCMemoryLeaf& ReadOnly() const { return *readOnly_; }

    // A tag of class T on the leaf named by `itemId`, with its path.
    template <class T = COPCTag>
    ComPtr<T> MakeTag(std::u16string_view itemId = u"PLC1.Tank.Level") const {
        NodePath path;
        ComPtr<COPCMemoryLeaf> leaf;
        // One lookup gives both the leaf and the path to it, and SetNode below needs the two to
        // belong together. The checks are EXPECTs because GoogleTest's ASSERTs work only in
        // functions returning void.
        EXPECT_EQ(server_->ResolveLeaf(itemId, leaf, &path), S_OK);
        ComPtr<T> tag;
        EXPECT_EQ(MakeComObject(tag), S_OK);
        // Stops before a null pointer is used. The failure is on record by then, but the caller
        // may get a null tag or one without a node.
        if (!tag || !leaf) return tag;
        EXPECT_EQ(tag->SetNode(static_cast<ILeafData*>(leaf.Get()), path, 0), S_OK);
        EXPECT_EQ(tag->SetItemID(itemId), S_OK);
        // Comes last, once the tag has its node, path and item ID.
        EXPECT_EQ(tag->Initialize(), S_OK);
        return tag;
    }

private:
    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCMemoryBranch> root_;
    ComPtr<COPCMemoryBranch> device_;
    ComPtr<COPCMemoryBranch> folder_;
    ComPtr<COPCMemoryLeaf> level_;
    ComPtr<COPCMemoryLeaf> readOnly_;
};

// The defaults make a foreground client; a background poll is (rate, false, true). The returned
// pointer holds the only reference until a tag takes one.
inline ComPtr<FakeSubscriber> MakeSubscriber(DWORD rate, bool foreground = true, bool background = false) {
    ComPtr<FakeSubscriber> subscriber;
    EXPECT_EQ(MakeComObject(subscriber, rate, foreground, background), S_OK);
    return subscriber;
}

inline ComPtr<FakeOwner> MakeOwner() {
    ComPtr<FakeOwner> owner;
    EXPECT_EQ(MakeComObject(owner), S_OK);
    return owner;
}

// The helpers below check the result themselves, so a failing call marks the test as failed and
// returns the initial value.
inline DWORD SubscriberCount(COPCTag& tag, DWORD property) {
    DWORD count = 0;
    EXPECT_EQ(tag.GetSubscriberCount(property, &count), S_OK);
    return count;
}

inline DWORD UpdateRate(COPCTag& tag, DWORD property = 0) {
    DWORD rate = 0;
    EXPECT_EQ(tag.GetUpdateRate(property, &rate), S_OK);
    return rate;
}

inline std::string ChannelKey(COPCTag& tag) {
    std::u16string key;
    EXPECT_EQ(tag.GetChannelKey(&key), S_OK);
    return Narrow(key);
}

// The result is not checked, since having no channel is an ordinary answer: tests read a null
// pointer as "detached".
inline ComPtr<ITagChannel> ChannelOf(COPCTag& tag) {
    ComPtr<ITagChannel> channel;
    tag.GetChannel(channel.ReleaseAndGetAddressOf());
    return channel;
}

using CacheAnswer = test_support::CacheRecord;
using test_support::ReadCacheOf;

}  // namespace tag_test
