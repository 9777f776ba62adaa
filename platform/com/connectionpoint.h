// Connection points: how a client hands the server its callback sink (OPC data callbacks,
// event sinks). A `ConnectionPoint<Sink>` lives inside its container object and shares the
// container's reference count, so a client that holds the point holds the container.
#pragma once

#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "platform/com/enumerator.h"

// Keeps a list of client sinks, each under a nonzero cookie, and lets the server copy that list
// out before it calls them. Advise asks the given object for the Sink interface and stores the
// counted result; Unadvise finds the entry by cookie and drops it. One mutex guards the list and
// the cookie counter. EnumConnections, Sinks and Cookies copy the list under that mutex, so their
// results stay usable while connections change, but may be out of date by the time they are read.
struct IConnectionPoint;
struct IConnectionPointContainer;

// After a successful Next, pUnk is a reference owned by the receiver, who must release it.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
    using BaseInterface = IUnknown;
    using ItemType = CONNECTDATA;

    // As ComEnumerator implements it, a short batch is no error: asking for 5 with 3 left fills 3
    // items, sets *fetched to 3 and returns S_FALSE. A null `fetched` is accepted only with a
    // count of 1.
    virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** clone) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
    using BaseInterface = IUnknown;
    using ItemType = IConnectionPoint*;

    virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** clone) = 0;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
    using BaseInterface = IUnknown;

    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

struct IConnectionPoint : IUnknown {
    static constexpr IID kIid = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
    using BaseInterface = IUnknown;

    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};

struct ConnectionEnumTraits {
    // The counted reference keeps a sink alive for as long as the snapshot exists, even after its
    // Unadvise.
    struct Stored {
        ComPtr<IUnknown> sink;
        DWORD cookie;
    };
    static HRESULT Copy(CONNECTDATA& out, const Stored& item) noexcept {
        out.dwCookie = item.cookie;
        return item.sink.CopyTo(&out.pUnk);
    }
    static void Destroy(CONNECTDATA& out) noexcept {
        if (out.pUnk != nullptr) out.pUnk->Release();
        out.pUnk = nullptr;
    }
};

using ConnectionEnumerator = ComEnumerator<IEnumConnections, ConnectionEnumTraits>;
using ConnectionPointEnumerator = ComEnumerator<IEnumConnectionPoints, InterfaceEnumTraits<IConnectionPoint>>;

// The container's FindConnectionPoint and EnumConnectionPoints over its points.
HRESULT FindConnectionPointIn(std::span<IConnectionPoint* const> points, REFIID iid, IConnectionPoint** point) noexcept;
HRESULT EnumerateConnectionPoints(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** out) noexcept;

// Sink must declare kIid and derive from IUnknown, since its pointers are also handed out as
// IUnknown.
template <class Sink>
class ConnectionPoint final : public IConnectionPoint {
public:
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

    // `container` owns this point and outlives it; `maxConnections` beyond which Advise
    // answers CONNECT_E_ADVISELIMIT (OPC allows one callback per group, for example).
    explicit ConnectionPoint(IConnectionPointContainer& container, std::size_t maxConnections = kUnlimited)
        : container_(container), maxConnections_(maxConnections) {}
    // Interface pointers given to clients refer to this object in place, so it can be neither
    // copied nor moved.
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    ~ConnectionPoint() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // The container's own interfaces are not answered here; a client reaches them through
        // GetConnectionPointContainer.
        if (iid != IUnknown::kIid && iid != IConnectionPoint::kIid) return E_NOINTERFACE;
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return container_.AddRef(); }
    // The container may end in this call and take the point with it, so no member may be touched
    // afterwards.
    ULONG Release() override { return container_.Release(); }

    HRESULT GetConnectionInterface(IID* iid) override {
        if (iid == nullptr) return E_POINTER;
        *iid = Sink::kIid;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (container == nullptr) return E_POINTER;
        // The caller receives an owned reference, so it is counted before the pointer is handed
        // out.
        container_.AddRef();
        *container = &container_;
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (cookie == nullptr) return E_POINTER;
        *cookie = 0;
        if (sink == nullptr) return E_POINTER;
        ComPtr<Sink> typed;
        // This runs before the lock is taken because it calls into client code, which could call
        // back into this point and block on the mutex.
        if (FAILED(sink->QueryInterface(Sink::kIid, typed.ReleaseAndGetVoidAddress()))) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(mutex_);
        // With a limit of 1, the first Advise sees size 0 and passes, the second sees 1 and is
        // refused. `typed` was declared before the lock, so on refusal the sink is released after
        // the mutex is unlocked.
        if (connections_.size() >= maxConnections_) return CONNECT_E_ADVISELIMIT;
        try {
            // When the counter wraps, 0 is skipped because it stands for no connection, and so is
            // a cookie still in use: if 1 is still advised, the next one tried is 2.
            DWORD id = ++nextCookie_;
            while (id == 0 || FindLocked(id) != connections_.end()) id = ++nextCookie_;
            connections_.push_back({std::move(typed), id});
            *cookie = id;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        ComPtr<Sink> released;  // released outside the lock: the sink's destructor may call back
        {
            std::lock_guard lock(mutex_);
            const auto it = FindLocked(cookie);
            if (it == connections_.end()) return CONNECT_E_NOCONNECTION;
            // Moving the reference out first leaves the entry empty, so erasing it releases
            // nothing under the lock.
            released = std::move(it->sink);
            connections_.erase(it);
        }
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** connections) override {
        if (connections == nullptr) return E_POINTER;
        *connections = nullptr;
        // Declared outside the locked block, so that after a failed allocation the collected
        // references are dropped without the mutex held.
        ConnectionEnumerator::Items items;
        try {
            std::lock_guard lock(mutex_);
            for (const Connection& c : connections_) items.push_back({ComPtr<IUnknown>(c.sink.Get()), c.cookie});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return ConnectionEnumerator::Create(std::move(items), connections);
    }

    // The sinks as they are now, for calling out without any lock held.
    std::vector<ComPtr<Sink>> Sinks() const {
        std::lock_guard lock(mutex_);
        std::vector<ComPtr<Sink>> sinks;
        sinks.reserve(connections_.size());
        for (const Connection& c : connections_) sinks.push_back(c.sink);
        return sinks;
    }
    // The cookies advised now, in the order of advising: a caller that looks each one up
    // again right before its call (SinkFor) calls no sink that was unadvised meanwhile.
    std::vector<DWORD> Cookies() const {
        std::lock_guard lock(mutex_);
        std::vector<DWORD> cookies;
        cookies.reserve(connections_.size());
        for (const Connection& c : connections_) cookies.push_back(c.cookie);
        return cookies;
    }
    // The sink advised under `cookie`, or null.
    ComPtr<Sink> SinkFor(DWORD cookie) const {
        std::lock_guard lock(mutex_);
        for (const Connection& c : connections_)
            if (c.cookie == cookie) return c.sink;
        return nullptr;
    }
    bool HasConnections() const {
        std::lock_guard lock(mutex_);
        return !connections_.empty();
    }
    // Drops every connection (the container is going away or shuts down).
    void DisconnectAll() {
        // Declared before the lock's scope, so the sinks are released after the mutex is free and
        // may call back in. The cookie counter is not reset.
        std::vector<Connection> released;
        {
            std::lock_guard lock(mutex_);
            released.swap(connections_);
        }
    }

private:
    struct Connection {
        ComPtr<Sink> sink;
        DWORD cookie;
    };
    // The caller must hold mutex_, and the iterator is good only until connections_ next changes.
    typename std::vector<Connection>::iterator FindLocked(DWORD cookie) {
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
            if (it->cookie == cookie) return it;
        return connections_.end();
    }

    // A plain reference, because a counted one would make the container keep itself alive.
    IConnectionPointContainer& container_;
    const std::size_t maxConnections_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    DWORD nextCookie_ = 0;
};
