/*
 * Walks the address space for data items with alarms, makes their conditions in the event server
 * and connects them to binders fed by an internal DA server object. Start runs that path in order:
 * definition identifiers, item walk, conditions, server object, binders, sources. It builds
 * everything in local variables and hands it to the members only at the end, under lock_. Stop
 * takes the members back out under the same lock and shuts them down outside it, so FindBinder and
 * BinderCount wait for neither.
 */
#include "opcae/alarm_side.h"

#include <new>

#include "addrspace/address_space_lock.h"
#include "addrspace/node_interfaces.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "config/configuration_root.h"
#include "config/data_item_definition.h"
#include "opcae/event_categories.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/winerror.h"
#include "runtime/out_of_memory.h"
#include "runtime/server_settings.h"

namespace {

// Deeper than any configuration nests; it stops a node class that contains itself.
constexpr std::size_t kMaxWalkDepth = 256;

// Carried through the recursion by reference. Since `items` is the caller's own vector, whatever
// was found before an exception stays in it.
struct WalkState {
    std::vector<AlarmItem>& items;
    // The item identifiers of the branches on the way down, root excluded.
    std::vector<std::u16string> branchIds;
};

// Runs with the address space read lock held by CollectAlarmItems. A leaf drops out silently at
// the first test it fails: no definition object, not a data item definition, alarms off, or
// neither kind of alarm named.
void CollectLeafLocked(COPCMemoryLeaf& leaf, const std::u16string& itemId, WalkState& walk) {
    const ComPtr<IUnknown> attached = leaf.Definition();
    if (!attached) return;
    ComPtr<IDataItemDefinition> definition;
    if (FAILED(attached->QueryInterface(IDataItemDefinition::kIid, definition.ReleaseAndGetVoidAddress())) ||
        !definition)
        return;
    DataItemColumns columns;
    if (FAILED(definition->GetColumns(&columns)) || !columns.alarmOn) return;
    AlarmItem item;
    // The results are ignored because the pointers decide: one that stays null means the item has
    // no alarm of that kind.
    definition->GetDigitalAlarm(item.digital.ReleaseAndGetAddressOf());
    definition->GetLimitAlarm(item.limit.ReleaseAndGetAddressOf());
    if (!item.digital && !item.limit) return;
    item.itemId = itemId;
    item.itemText = std::move(columns.itemText);
    // The nearest branch first.
    for (auto it = walk.branchIds.rbegin(); it != walk.branchIds.rend(); ++it) {
        // `branchIds` runs from the top down, so it is read backwards: a branch X holding a branch
        // Y holding the leaf gives Y's identifier, a line feed, then X's. A leaf directly under
        // the root gets an empty text.
        if (it != walk.branchIds.rbegin()) item.areaText.push_back(u'\n');
        item.areaText.append(*it);
    }
    walk.items.push_back(std::move(item));
}

// `prefix` is empty for the root and otherwise ends with the separator, so node names can be
// appended directly. Leaves go before child branches, which fixes the order of the result.
void CollectBranchLocked(const COPCMemoryBranch& branch, const std::u16string& prefix, WalkState& walk) {
    // The size of `branchIds` is the current depth: 0 at the root, and 256 is still walked, while
    // 257 returns without looking at leaves or children. Siblings of the branch cut off are still
    // visited.
    if (walk.branchIds.size() > kMaxWalkDepth) return;
    std::vector<COPCMemoryLeaf*> leaves;
    branch.CollectLeavesLocked(leaves, true);
    for (COPCMemoryLeaf* leaf : leaves) CollectLeafLocked(*leaf, prefix + leaf->NameLocked(), walk);
    std::vector<COPCMemoryBranch*> branches;
    branch.CollectBranchesLocked(branches, true);
    for (COPCMemoryBranch* child : branches) {
        std::u16string id = prefix + child->NameLocked();
        // Pushed without the separator, since this is the identifier shown as an area, while the
        // recursion gets it with the separator as its prefix. The pop below must match, or later
        // siblings would inherit this branch as an area.
        walk.branchIds.push_back(id);
        CollectBranchLocked(*child, id + kItemIdSeparator, walk);
        walk.branchIds.pop_back();
    }
}

// The definition identifiers of one kind, in ascending order.
std::vector<LONG> DefinitionIds(IConfigurationDefinitions& definitions, bool digital) {
    ULONG count = 0;
    LONG* ids = nullptr;
    const HRESULT hr =
        digital ? definitions.GetDigitalAlarmIds(&count, &ids) : definitions.GetLimitAlarmIds(&count, &ids);
    std::vector<LONG> result;
    if (SUCCEEDED(hr) && ids != nullptr) result.assign(ids, ids + count);
    // The array is the caller's to free once its contents are copied; CoTaskMemFree accepts null.
    // A failed call gives an empty list, which Start cannot tell from having no definitions.
    CoTaskMemFree(ids);
    return result;
}

}  // namespace

HRESULT CollectAlarmItems(COPCAddressSpaceServer& root, std::vector<AlarmItem>& items) {
    const ComPtr<COPCMemoryBranch> top = root.Root();
    if (!top) return S_OK;
    try {
        // One read lock spans the whole walk because the collected leaves and branches are raw
        // pointers, valid only while the tree cannot change.
        CReadLock lock;
        WalkState walk{items, {}};
        CollectBranchLocked(*top, std::u16string(), walk);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT CAlarmSide::Start(COPCEventServer& server, COPCAddressSpaceServer* root) {
    // A second Start begins from empty members, so each early return below leaves no binders
    // behind from the run before.
    Stop();
    if (root == nullptr) return S_OK;
    const ComPtr<ConfigurationBuild> build = ConfigurationBuildOf(*root);
    if (!build) return S_OK;

    const std::vector<LONG> digitalIds = DefinitionIds(*build, true);
    const std::vector<LONG> limitIds = DefinitionIds(*build, false);
    // Without definitions no item can name one: no internal server object either, so the DA
    // side is held only where alarms need it.
    if (digitalIds.empty() && limitIds.empty()) return S_OK;

    std::vector<AlarmItem> items;
    // The result is ignored on purpose of effect: after running out of memory, the items found so
    // far still get their conditions and sources.
    CollectAlarmItems(*root, items);
    // The conditions exist for every item, bound or not: a client sees them in a refresh and
    // in GetConditionState even when their definition's binder could not start.
    for (const AlarmItem& item : items) {
        ComPtr<IAlarmCondition> condition;
        // Called only so that the condition exists; the pointer is not kept here. An item naming
        // both kinds gets two conditions.
        if (item.digital) server.CreateCondition(item.itemId, kConditionDigitalException, item.areaText, condition);
        if (item.limit) server.CreateCondition(item.itemId, kConditionLimitExceeded, item.areaText, condition);
    }

    ComPtr<IOPCServer> internalServer;
    // Without a server object the conditions made above remain, but no binder exists to change
    // them.
    if (FAILED(factory_.CreateInternalDAServer(internalServer)) || !internalServer) return S_OK;

    std::u16string format;
    try {
        format = server.Host().Settings().DefaultAlarmMessageFormat();
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
        format.assign(kDefaultAlarmMessageFormat);
    }
    // Filled without holding lock_, so the many calls into definitions and binders below cannot
    // block FindBinder or BinderCount.
    std::map<LONG, ComPtr<CAlarmBinder>> digitalBinders, limitBinders;
    for (const bool digital : {true, false}) {
        for (const LONG id : digital ? digitalIds : limitIds) {
            ComPtr<CAlarmBinder> binder;
            HRESULT hr;
            double period = 0.0, deadband = 0.0;
            if (digital) {
                ComPtr<IDigitalAlarmDefinition> definition;
                hr = build->GetDigitalAlarm(id, definition.ReleaseAndGetAddressOf());
                DigitalAlarmColumns columns;
                if (SUCCEEDED(hr)) hr = definition->GetColumns(&columns);
                period = columns.updatePeriodSeconds;
                if (SUCCEEDED(hr)) hr = MakeComObject(binder, definition);
            } else {
                ComPtr<ILimitAlarmDefinition> definition;
                hr = build->GetLimitAlarm(id, definition.ReleaseAndGetAddressOf());
                LimitAlarmColumns columns;
                if (SUCCEEDED(hr)) hr = definition->GetColumns(&columns);
                period = columns.updatePeriodSeconds;
                deadband = columns.deadbandPercent;
                if (SUCCEEDED(hr)) hr = MakeComObject(binder, definition);
            }
            // Any failed step above ends here and skips just this definition; the loop goes on
            // with the next. The period and deadband are therefore used only after GetColumns
            // succeeded.
            if (FAILED(CountOutOfMemory(hr))) continue;
            binder->SetEventServer(&server);
            binder->SetServer(internalServer);
            binder->SetUpdatePeriod(period);
            binder->SetDeadband(deadband);
            try {
                binder->SetMessageFormat(format);
                // A binder enters the map only after it has started, so the source loop below
                // never meets one that failed.
                if (FAILED(binder->Start())) continue;
                (digital ? digitalBinders : limitBinders).emplace(id, binder);
            } catch (const std::bad_alloc&) {
                CountOutOfMemory(E_OUTOFMEMORY);
                // Needed when the map insertion runs out of memory after a successful Start: the
                // binder would otherwise be dropped while running. It is also reached when
                // SetMessageFormat throws, before Start was called.
                binder->Stop();
            }
        }
    }

    const auto binderOf = [](std::map<LONG, ComPtr<CAlarmBinder>>& binders, LONG id) -> CAlarmBinder* {
        const auto found = binders.find(id);
        return found == binders.end() ? nullptr : found->second.Get();
    };
    for (const AlarmItem& item : items) {
        LONG id = 0;
        // `id` is shared by both halves, so each uses it only after its own GetIdentifier
        // succeeded. A definition whose binder was skipped yields null and the item gets no source
        // there.
        if (item.digital && SUCCEEDED(item.digital->GetIdentifier(&id)))
            if (CAlarmBinder* binder = binderOf(digitalBinders, id)) binder->AddSource(item.itemId, item.itemText);
        if (item.limit && SUCCEEDED(item.limit->GetIdentifier(&id)))
            if (CAlarmBinder* binder = binderOf(limitBinders, id)) binder->AddSource(item.itemId, item.itemText);
    }
    // Comes after all sources are added, so that each binder can hand over its items in one go
    // instead of one by one.
    for (auto* binders : {&digitalBinders, &limitBinders})
        for (auto& [id, binder] : *binders) binder->FlushPending();

    // From here on FindBinder and BinderCount see the new binders, all at once.
    CriticalSectionLock lock(lock_);
    internalServer_ = std::move(internalServer);
    digitalBinders_ = std::move(digitalBinders);
    limitBinders_ = std::move(limitBinders);
    return S_OK;
}

// Safe to repeat in the sense that a second call finds empty maps and a null server and does
// nothing.
HRESULT CAlarmSide::Stop() {
    ComPtr<IOPCServer> internalServer;
    std::map<LONG, ComPtr<CAlarmBinder>> digitalBinders, limitBinders;
    {
        CriticalSectionLock lock(lock_);
        internalServer = std::move(internalServer_);
        digitalBinders.swap(digitalBinders_);
        limitBinders.swap(limitBinders_);
    }
    // Runs outside lock_ on the local copies. Every binder is stopped before the first reference
    // is dropped, and the server object goes last because the binders work through it.
    for (auto* binders : {&digitalBinders, &limitBinders})
        for (auto& [id, binder] : *binders) binder->Stop();
    digitalBinders.clear();
    limitBinders.clear();
    // The last reference to the internal server object: it ends its DA connection here.
    internalServer.Reset();
    return S_OK;
}

// The reference is taken under the lock, so the binder stays alive for the caller even if Stop
// runs right after; it may then already be stopped.
ComPtr<CAlarmBinder> CAlarmSide::FindBinder(bool digital, LONG identifier) {
    CriticalSectionLock lock(lock_);
    auto& binders = digital ? digitalBinders_ : limitBinders_;
    const auto found = binders.find(identifier);
    return found == binders.end() ? nullptr : found->second;
}

std::size_t CAlarmSide::BinderCount() {
    CriticalSectionLock lock(lock_);
    return digitalBinders_.size() + limitBinders_.size();
}

HRESULT CreateAlarmSide(IInternalDAServerFactory& factory, ComPtr<IAlarmSide>& side) {
    // Cleared first, so the caller holds null rather than an older object when creation fails.
    side.Reset();
    ComPtr<CAlarmSide> made;
    const HRESULT hr = MakeComObject(made, factory);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    side = ComPtr<IAlarmSide>(made.Get());
    return S_OK;
}
