// COPCItem: one item of a group, bound to the tag of its data item.
//
// The item is the subscriber of its tag (so the tag's update names the item) and the request
// item of the group's reads and writes. It keeps its last delivered state (timestamp,
// quality, error, value) and decides, for every update of the tag, whether the update is a
// change worth sending (deadband, force-update, always-timestamp); a change of an active item
// is queued in the group's subscription.
//
// OnUpdate runs under the tag's subscriber lock, so it must not call the tag: everything it
// needs of the tag (EU span, read conversion flags) is read once when the item is set up.
//
// Its state lock is one of a fixed set of critical sections that all items share by address
// (an item is the one object a client has by the hundred thousand, and a section of its own
// took 12 of its bytes, enough to push it into the allocator's next chunk). Sharing is safe because the state lock is a strict leaf:
// nothing else is taken while it is held (not another item's, not the subscription's), and no
// value is let go of under it, since letting go of an interface value may run anyone's code.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "opc/opcda.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/opc_tag.h"
#include "tagcache/tag_interfaces.h"

class COPCSubscriptionGroup;

// What the group copies into each item when it is set up.
struct ItemSetup {
    std::u16string itemId;
    OPCHANDLE clientHandle = 0;
    bool active = false;
    VARTYPE requestedType = VT_EMPTY;
    bool forceUpdate = false;
    bool alwaysTimestamp = false;
};

// One item's state as it goes to a client.
struct ItemState {
    OPCHANDLE clientHandle = 0;
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    HRESULT error = S_OK;
    Variant value;
};

class COPCItem final : public ComObject<COPCItem, IRequestItem, ITagSubscriber> {
public:
    static constexpr const char* kClassName = "COPCItem";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    COPCItem(ComPtr<COPCSubscriptionGroup> subscription, ComPtr<COPCTag> tag, const ItemSetup& setup);

    // Reads the canonical type, access rights, EU type and span and the read conversion
    // flags from the tag. A failure of the tag is returned.
    HRESULT Initialize();

    OPCHANDLE ServerHandle() const noexcept { return serverHandle_; }
    void SetServerHandle(OPCHANDLE handle) noexcept { serverHandle_ = handle; }
    OPCHANDLE ClientHandle() const noexcept { return clientHandle_.load(std::memory_order_relaxed); }
    void SetClientHandle(OPCHANDLE handle) noexcept { clientHandle_.store(handle, std::memory_order_relaxed); }
    bool IsActive() const noexcept { return active_.load(std::memory_order_acquire); }
    void SetActiveFlag(bool active) noexcept { active_.store(active, std::memory_order_release); }
    VARTYPE RequestedType() const noexcept { return requestedType_.load(std::memory_order_relaxed); }
    // The requested-type rule: a vector type or an unknown base type OPC_E_BADTYPE; then the
    // tag decides whether it can deliver its value in that type (its failure unchanged, a
    // refusal OPC_E_BADTYPE). Only an accepted type is stored.
    HRESULT SetRequestedType(VARTYPE type);
    VARTYPE CanonicalType() const noexcept { return canonicalType_; }
    DWORD AccessRights() const noexcept { return accessRights_; }
    OPCEUTYPE EuType() const noexcept { return extra_ && extra_->analog ? OPC_ANALOG : OPC_NOENUM; }
    // The EU information as the item attributes show it (empty when not analog).
    HRESULT GetEuInfo(VARIANT* info) const;
    // The item identifier exactly as the client gave it.
    const std::u16string& ItemId() const noexcept {
        return extra_ && extra_->hasOwnItemId ? extra_->ownItemId : tag_->ItemIdText();
    }
    const ComPtr<COPCTag>& Tag() const noexcept { return tag_; }
    const ComPtr<COPCSubscriptionGroup>& Subscription() const noexcept { return subscription_; }

    // Whether the item has a delivered state yet (something to send).
    bool HasState() const;
    // The delivered state with the client handle; the value is the item's own copy.
    HRESULT GetState(ItemState& state) const;
    // The state for the update cycle, unless the cycle already sent this very state: a change
    // that lands between the cycle taking its pending set and reading the items is sent by that
    // run and queued for the next one, which must not send it a second time (the client would
    // see a repeated value where it should have seen the change before it).
    bool TakeUnsentState(ItemState& state);
    // The next run sends the current state even though it was sent before (activation).
    void RequestResend();

    // IRequestItem
    HRESULT GetTag(COPCTag** tag) override;
    HRESULT GetRequestedType(VARTYPE* type) override;
    HRESULT GetProperty(DWORD* property) override;

    // ITagSubscriber: the item is a foreground subscriber at its group's rate.
    HRESULT GetRate(DWORD* milliseconds) override;
    HRESULT IsForeground(BOOL* foreground) override;
    HRESULT IsBackground(BOOL* background) override;
    // The change decision.
    HRESULT OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                     const VARIANT* value) override;
    HRESULT OnTagEvent(DWORD code) override;

private:
    friend class COPCSubscriptionGroup;
    ~COPCItem() override = default;

    CriticalSection& StateLock() const noexcept;
    // GetState with the state lock held.
    void CopyStateLocked(ItemState& state) const;

    // What few items have: a client spelling of the identifier other than the tag's, the EU
    // span of an analog item. One pointer, null in the common case.
    struct Extra {
        bool hasOwnItemId = false;
        bool analog = false;
        std::u16string ownItemId;
        double euLow = 0.0;
        double euHigh = 0.0;
    };

    // The members are ordered by size so that an item (one per client item) carries no
    // padding; the comments say what guards them. Flags that different locks guard sit in
    // bytes of their own.

    // The item's membership in its subscription's active and pending sets, guarded by the
    // subscription's lock: the change path asks with a flag, not a search of the sets.
    bool inActiveSet_ = false;
    bool inPendingSet_ = false;
    const bool forceUpdate_;
    const bool alwaysTimestamp_;
    OPCHANDLE serverHandle_ = 0;
    std::atomic<OPCHANDLE> clientHandle_;

    const ComPtr<COPCSubscriptionGroup> subscription_;
    const ComPtr<COPCTag> tag_;
    // Made by the constructor (the identifier) and Initialize (the EU span), before the item
    // is subscribed; read only afterwards.
    std::unique_ptr<Extra> extra_;
    std::atomic<VARTYPE> requestedType_;

    // Set once by Initialize, before the item is subscribed.
    VARTYPE canonicalType_ = VT_EMPTY;
    DWORD accessRights_ = 0;
    DWORD readFlags_ = 0;

    // Under the state lock, except active_ (atomic).
    HRESULT error_ = S_OK;
    WORD quality_ = 0;
    std::atomic<bool> active_;
    bool hasState_ = false;
    // A change stored that the update cycle has not taken yet; a resend asked for.
    bool unsent_ = false;
    bool resend_ = false;
    ULONGLONG timestamp_ = 0;
    Variant value_;
};
