// OperationCore: what the read and the write operation share. Both batch the device I/O of a
// set of (tag, property) pairs: they resolve a client's requests into request items (or take
// a channel's tag set as it is), keep one tag table entry per tag with the ordered request
// indices of each of its properties, and let every tag register with the operation before it
// runs. COPCReadOperation and COPCWriteOperation derive from it next to their COM interface;
// the driver's operations derive from those two.
//
// Every operation runs under the operation lock (a recursive critical section). Lock order:
// the operation lock before any tag lock; the operation lock stays held while tags are read,
// written and notified and while a derived Execute waits for its device tasks.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/win32/sync.h"
#include "tagcache/inline_vector.h"
#include "tagcache/small_property_map.h"
#include "tagcache/tag_interfaces.h"

class OperationCore {
public:
    // The ordered indices of the requests that asked for one (tag, property) pair. A channel's
    // pairs have empty sets: a scan reads them for the cache only. Two words and nothing on
    // the heap for an empty set or a single index (one item on the pair), a vector on the heap
    // beyond that; the indices arrive ascending, so an insertion appends. The two words are
    // the whole set because every channel keeps one per pair of its table: a flag word of
    // its own would cost each subscribed item eight bytes.
    class RequestSet {
    public:
        RequestSet() noexcept = default;
        RequestSet(RequestSet&& other) noexcept : words_(other.words_) { other.words_ = {0, 0}; }
        RequestSet& operator=(RequestSet&& other) noexcept {
            if (this != &other) {
                Free();
                words_ = other.words_;
                other.words_ = {0, 0};
            }
            return *this;
        }
        RequestSet(const RequestSet&) = delete;
        RequestSet& operator=(const RequestSet&) = delete;
        ~RequestSet() { Free(); }

        // Adds the index unless it is there (may throw std::bad_alloc, leaving the set as it was).
        void insert(DWORD index) {
            if (empty()) {
                words_ = {kOneMark, index};
                return;
            }
            if (HoldsOne()) {
                const DWORD first = words_[1];
                if (first == index) return;
                auto many = std::make_unique<std::vector<DWORD>>();
                many->reserve(2);
                many->push_back(std::min(first, index));
                many->push_back(std::max(first, index));
                SetMany(many.release());
                return;
            }
            std::vector<DWORD>& many = *Many();
            if (many.back() < index) {
                many.push_back(index);
                return;
            }
            const auto position = std::lower_bound(many.begin(), many.end(), index);
            if (position == many.end() || *position != index) many.insert(position, index);
        }
        const DWORD* begin() const noexcept { return HoldsMany() ? Many()->data() : &words_[1]; }
        const DWORD* end() const noexcept { return begin() + size(); }
        bool empty() const noexcept { return words_[0] == 0 && words_[1] == 0; }
        std::size_t size() const noexcept { return empty() ? 0 : HoldsOne() ? 1 : Many()->size(); }

    private:
        // The first word tells the state apart: 0 (with a second word of 0) for none, the odd
        // mark for one index (in the second word), else the two words are the pointer to the
        // vector, whose low word is even (operator new aligns it) and which is never null.
        static_assert(std::endian::native == std::endian::little, "the mark shares the pointer's low word");
        static_assert(sizeof(std::vector<DWORD>*) == 2 * sizeof(DWORD), "the pointer fills both words");
        static constexpr DWORD kOneMark = 1;
        bool HoldsOne() const noexcept { return (words_[0] & kOneMark) != 0; }
        bool HoldsMany() const noexcept { return !HoldsOne() && !empty(); }
        std::vector<DWORD>* Many() const noexcept {
            std::vector<DWORD>* many = nullptr;
            std::memcpy(&many, words_.data(), sizeof many);
            return many;
        }
        void SetMany(std::vector<DWORD>* many) noexcept { std::memcpy(words_.data(), &many, sizeof many); }
        void Free() noexcept {
            if (HoldsMany()) delete Many();
            words_ = {0, 0};
        }

        std::array<DWORD, 2> words_{0, 0};
    };

    // One tag of the tag table, holding a reference to it, with its registered properties in
    // ascending order (almost always property 0 alone: a small vector, not a tree node).
    struct TagTableEntry {
        ComPtr<COPCTag> tag;
        SmallPropertyMap<RequestSet> properties;
    };

    OperationCore(const OperationCore&) = delete;
    OperationCore& operator=(const OperationCore&) = delete;

    // --- the operation table shared by both classes (Execute and ReadItem / WriteItem are the
    // --- concrete classes' own, their arguments differ)

    // Begins a request with the scanner as owner, or (null) ends it: the request arrays, the
    // tag table and the request source are dropped first, so a pooled operation goes back
    // clean. The owner is where write tracking raises its events.
    virtual HRESULT AttachOwner(IEventGeneration* owner);
    // The word stored by the last RunWithWord (0 after Run).
    virtual HRESULT GetExecutionWord(DWORD* word);
    // The owner with a new reference; S_FALSE and null when none is attached.
    virtual HRESULT GetOperationOwner(IEventGeneration** owner);
    // Asks the item for its tag and property, registers the pair and adds `index` to its set.
    virtual HRESULT AddItemRequest(IRequestItem* item, DWORD index);
    // Adds the tag (with a reference) and the property to the tag table when not yet there.
    // `requestSet` receives the pair's set, owned by the table: valid until the next
    // registration or the table is emptied, to be used under the operation lock only.
    virtual HRESULT RegisterTag(COPCTag* tag, DWORD property, RequestSet** requestSet);
    virtual HRESULT RegisterTag(COPCTag* tag, DWORD property);
    // Lets the tag register its device range with this operation (the concrete class passes its
    // own operation interface to the tag).
    virtual HRESULT AddToDeviceOperation(COPCTag* tag, DWORD count, const DWORD* properties) = 0;
    // SetTags, then (unless it failed) Prepare with no request source and no requests: how a
    // channel hands its tag set over.
    virtual HRESULT SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties);
    // BuildRequests, then (unless it failed) the registration pass: every tag of the table gets
    // AddToDeviceOperation with its properties in ascending order; a tag whose registration
    // fails passes that failure to each of its requests that has not failed yet, and the
    // result becomes S_FALSE. The driver's operations override this and call it first.
    virtual HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra);
    // Empties the request arrays, the request source and the tag table, then registers every
    // pair; S_FALSE when any registration failed. E_INVALIDARG for missing arrays.
    virtual HRESULT SetTags(DWORD count, COPCTag* const* tags, const DWORD* properties);
    // Resolves the caller's requests through the source into request words, items and errors.
    // With a source the tag table starts empty (a client request starts from nothing); without
    // one it is kept (a channel's table from SetTags). S_FALSE when any request could not be
    // resolved; the source's GetRequestFlags failing ends it with that error.
    virtual HRESULT BuildRequests(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra);

protected:
    OperationCore() = default;
    virtual ~OperationCore();

    // --- for the concrete classes and the driver's operations derived from them

    // The operation lock (recursive); every table operation takes it.
    CriticalSection& OperationLock() noexcept { return lock_; }
    // The attached owner, borrowed (null when none). The driver's operations QueryInterface it
    // for the transports the scanner provides.
    IEventGeneration* Owner() const noexcept { return owner_.Get(); }
    // Number of prepared requests: the length of the request arrays and the count Execute must
    // be called with.
    DWORD RequestCount() const noexcept { return static_cast<DWORD>(errors_.size()); }
    // The tag table in registration order: each tag, its properties ascending and the request
    // indices of every pair. Read it under the operation lock (inside Execute, for example);
    // it changes only in the preparation operations.
    const std::vector<TagTableEntry>& TagTable() const noexcept { return tagTable_; }
    // Per request (index below RequestCount()): the word the source returned, the item (null
    // when the request could not be resolved) and the error of its resolution and registration.
    DWORD RequestWord(DWORD index) const noexcept { return words_[index]; }
    IRequestItem* RequestItem(DWORD index) const noexcept { return items_[index].Get(); }
    HRESULT RequestError(DWORD index) const noexcept { return errors_[index]; }
    DWORD RequestFlags() const noexcept { return requestFlags_; }
    void SetExecutionWord(DWORD word) noexcept { executionWord_ = word; }

private:
    void ResetRequests() noexcept;
    void ClearTagTable() noexcept;
    // The index made again from the table (may throw std::bad_alloc; the next registration
    // then tries again, the sizes differing).
    void RebuildTagIndexLocked();

    CriticalSection lock_;
    ComPtr<IEventGeneration> owner_;
    ComPtr<IRequestSource> source_;
    std::vector<DWORD> words_;
    std::vector<ComPtr<IRequestItem>> items_;
    std::vector<HRESULT> errors_;
    // The table keeps registration order, so a scan reads its tags in the order the channel
    // listed them; the index finds a tag's entry without a walk while the table is being
    // built. It holds every entry of the table or, after SetTags, none.
    std::vector<TagTableEntry> tagTable_;
    std::unordered_map<const COPCTag*, std::size_t> tagIndex_;
    DWORD executionWord_ = 0;
    DWORD requestFlags_ = 0;
};
