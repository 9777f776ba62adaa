// COPCServer: the DA server object, one per client connection.
//
// Interfaces: IOPCServer, IOPCBrowseServerAddressSpace (the tree's browse position of this
// connection) and the private IDAServerPrivate. Nothing else: no IOPCCommon, no public
// groups, no persistence, no shutdown connection point.
//
// It connects to the host through its IServerConnection when it is made (kind 1: the host
// starts with the first DA connection) and disconnects when it ends, after it has torn down
// every group it still holds.
//
// Locks: the server state lock (status, organization) before the browse lock (browse
// position); the group table lock (name map, handle table, name generator) before the
// live-group registry. A group's own lock may be held when the group calls in here (SetName,
// CloneGroup), so the server never takes a group's lock under its group table lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "addrspace/browse_position.h"
#include "addrspace/enum_item_id.h"
#include "addrspace/name_compare.h"
#include "opc/opcda.h"
#include "opcda/opc_group.h"
#include "runtime/server_side.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class CDAComponent;

// The server's own seam for its groups.
struct IDAServerPrivate : IUnknown {
    static constexpr IID kIid = MakeGuid("188ED406-A829-4D13-A7D6-E318136091FE");
    using BaseInterface = IUnknown;

    // Renames `group` in the name map: OPC_E_DUPLICATENAME when another group has the name.
    virtual HRESULT RenameGroup(COPCGroup* group, LPCWSTR newName) = 0;
    // Makes a group through the AddGroup path (an empty name gets a generated one).
    virtual HRESULT CreateGroup(const GroupDefinition& definition, ComPtr<COPCGroup>& group) = 0;
};

enum class GroupNameMode {
    Client,    // "$Group_%d"
    Internal,  // "$$%d"
};

class COPCServer final : public ComObject<COPCServer, IOPCServer, IOPCBrowseServerAddressSpace, IDAServerPrivate> {
public:
    static constexpr const char* kClassName = "COPCServer";

    explicit COPCServer(ComPtr<IServerConnection> connection);
    // Connects to the host; the connection's failure fails the creation.
    HRESULT FinalConstruct();

    // IOPCServer
    HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup, LONG* timeBias,
                     float* percentDeadband, DWORD localeId, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate,
                     REFIID iid, IUnknown** group) override;
    HRESULT GetErrorString(HRESULT error, LCID localeId, LPWSTR* text) override;
    HRESULT GetGroupByName(LPCWSTR name, REFIID iid, IUnknown** group) override;
    HRESULT GetStatus(OPCSERVERSTATUS** status) override;
    HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID iid, IUnknown** enumerator) override;

    // IOPCBrowseServerAddressSpace (server_browse.cpp)
    HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) override;
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override;
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE filterType, LPCWSTR filterCriteria, VARTYPE dataTypeFilter,
                             DWORD accessRightsFilter, IEnumString** enumerator) override;
    HRESULT GetItemID(LPWSTR itemDataId, LPWSTR* itemId) override;
    HRESULT BrowseAccessPaths(LPCWSTR itemId, IEnumString** enumerator) override;

    // IDAServerPrivate
    HRESULT RenameGroup(COPCGroup* group, LPCWSTR newName) override;
    HRESULT CreateGroup(const GroupDefinition& definition, ComPtr<COPCGroup>& group) override;

    // The next generated name (under the group table lock); public for the internal mode.
    std::u16string GenerateGroupName(GroupNameMode mode);
    std::size_t GroupCount() const;
    // Takes a group out of this server without a client call (a failed clone): the tables,
    // the registry, then the group's teardown.
    void DropGroup(OPCHANDLE serverGroup);
    // The reason the host handed over at its shutdown request (empty when none).
    void TakeShutdownReason(std::u16string reason);
    std::u16string ShutdownReason() const;
    // The host ends the side: every group leaves the server's tables and forgets the server,
    // and is added to `groups` for the caller to tear down. Nothing here waits, so the caller
    // may hold its lock; the teardown, which waits for the groups' callbacks to end, must run
    // without it.
    void TakeGroupsForEnd(std::vector<ComPtr<COPCGroup>>& groups);
    CDAComponent* Component() const noexcept { return component_.Get(); }

private:
    ~COPCServer() override;

    HRESULT CreateGroupLocked(const GroupDefinition& definition, ComPtr<COPCGroup>& group);
    // Takes a group out of the handle table and the name map (under the table lock).
    void ForgetGroupLocked(const ComPtr<COPCGroup>& group);
    std::u16string GenerateGroupNameLocked(GroupNameMode mode);
    CounterBlock* Counters() const noexcept;

    ComPtr<IServerConnection> connection_;
    ComPtr<IUnknown> host_;
    ComPtr<IServerSide> side_;
    ComPtr<CDAComponent> component_;
    bool connected_ = false;
    std::shared_ptr<std::atomic<ULONGLONG>> lastUpdate_;

    // The server state lock.
    mutable CriticalSection stateLock_;
    DWORD organization_ = OPC_NS_HIERARCHIAL;
    std::u16string shutdownReason_;

    // The browse lock.
    mutable CriticalSection browseLock_;
    ComPtr<COPCBranchPos> browsePosition_;
    // Where the item identifier enumerations handed to this client count their calls.
    ComPtr<IEnumItemIdCallCounter> enumItemIdCalls_;

    // The group table lock.
    mutable CriticalSection tableLock_;
    std::map<std::u16string, ComPtr<COPCGroup>, NameLess> groupsByName_;
    // Set under the table lock once the destructor has emptied the tables: a group that is
    // still being detached may be cloned meanwhile, and its clone must not land in tables that
    // nobody will empty again.
    bool ending_ = false;
    std::unordered_map<OPCHANDLE, ComPtr<COPCGroup>> groupsByHandle_;
    DWORD nameCounter_ = 1;
};
