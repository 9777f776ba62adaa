// COPCAddressSpaceServer: the object that owns the whole address space (the configuration
// root of the server host).
//
// It holds the root branch, the node classes (template roots registered under their table
// name and identifier), the settings the tree needs, the hook that builds the tree from the
// configuration file, and the hook that makes tags for leaves. The OPC DA server browses it,
// the tag cache resolves item identifiers and has tags made through it.
//
// The build hook. The configuration build lives above this library (config/), so the server
// does not know how to read a file; it is given an IConfigurationLoader. The host makes the
// server, hands it the loader (SetConfigurationLoader) and calls IPersistFile::Load with the
// configuration file name; Load takes the server's root lock (RootLock) for the whole build,
// records the name for GetCurFile and calls LoadConfiguration with itself, so the loader
// creates nodes (CreateBranch/CreateClassBranch/CreateLeaf, which set owner and label),
// links them (AddBranch/AddLeaf on Root() or on other nodes), registers and binds node
// classes, and keeps its definition maps for the life of the server (the server keeps the
// loader). Load returns the loader's result; without a loader nothing is built and the answer
// is S_FALSE. A derived server may override Load instead; the interface is the intended way.
//
// The tag hook. Tags belong to the tag cache, a higher layer, which implements ITagFactory
// and hands it over with SetTagFactory (the program's factory makes the PLC driver's tags).
// CreateTag resolves the identifier, insists on a leaf, and asks the factory for the tag,
// handing it the leaf, its node path, its display name, its item identifier as composed from
// the path and the conversion strictness read from the settings at Initialize.
//
// Lifetime: the nodes hold the server weakly (opc_memory_node.h). When the server ends it
// releases the tree; nodes still held elsewhere (by tags) then report kNodeVersionGone, and
// their owner is gone.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "addrspace/browse_position.h"
#include "addrspace/item_id.h"
#include "addrspace/opc_class_branch.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "runtime/server_settings.h"
#include "platform/com/comobject.h"
#include "platform/com/persist.h"
#include "platform/win32/sync.h"

class COPCAddressSpaceServer;

// Implemented by the configuration build.
struct IConfigurationLoader : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A10");
    using BaseInterface = IUnknown;

    // Builds the address space of `server` from the file; runs under the server's root lock
    // on the thread that called Load. `mode` is Load's access mode, passed through.
    virtual HRESULT LoadConfiguration(COPCAddressSpaceServer& server, LPCOLESTR fileName, DWORD mode) = 0;
};

// What a tag is made from.
struct TagCreationRequest {
    COPCMemoryLeaf* leaf = nullptr;                     // the data item
    std::span<const ComPtr<COPCMemoryNode>> nodePath;   // root first, the leaf last
    std::u16string_view itemId;                         // composed from the path's names
    std::u16string_view itemDataId;                     // as the requester gave it
    std::u16string_view displayName;                    // the leaf's name
    DWORD conversionStrictness = 5;                     // the ConversionStrictness setting
};

// Implemented by the tag cache (the program's factory makes PLC driver tags).
struct ITagFactory : IUnknown {
    static constexpr IID kIid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A11");
    using BaseInterface = IUnknown;

    // Makes and initialises the tag of `request.leaf`; the tag comes back as IUnknown with a
    // reference for the caller. Called without the address-space lock held.
    virtual HRESULT CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) = 0;
};

class COPCAddressSpaceServer : public ComObject<COPCAddressSpaceServer, IPersistFile, IAddressSpaceOwner> {
public:
    static constexpr IID kClsid = MakeGuid("6B0E3C4A-1D57-4F0B-9A63-2C8E5D7F1A20");

    COPCAddressSpaceServer() = default;
    HRESULT FinalConstruct();

    // IPersistFile. The server never writes its configuration: IsDirty is S_FALSE, Save and
    // SaveCompleted E_NOTIMPL. GetCurFile gives the name of the last Load (S_FALSE and an
    // empty text before the first).
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR fileName, DWORD mode) override;
    HRESULT Save(LPCOLESTR fileName, BOOL remember) override;
    HRESULT SaveCompleted(LPCOLESTR fileName) override;
    HRESULT GetCurFile(LPOLESTR* fileName) override;

    // IAddressSpaceOwner: the cell through which this server's nodes see it.
    SharedRef<NodeOwnerCell> OwnerCell() noexcept override { return ownerCell_; }

    // Reads what the tree needs from the settings: the conversion strictness for new tags.
    HRESULT Initialize(const ServerSettings& settings);
    DWORD ConversionStrictness() const;
    // The ShowPropertyNodes setting is handed over when the scanner adopts the server; it is
    // recorded as 0 whatever the value, and item properties never appear as browse nodes.
    void SetShowPropertyNodes(DWORD value);
    DWORD ShowPropertyNodes() const;

    void SetConfigurationLoader(ComPtr<IConfigurationLoader> loader);
    ComPtr<IConfigurationLoader> ConfigurationLoader() const;
    void SetTagFactory(ComPtr<ITagFactory> factory);
    ComPtr<ITagFactory> TagFactory() const;
    // Held for the whole of Load.
    CriticalSection& RootLock() noexcept { return rootLock_; }

    ComPtr<COPCMemoryBranch> Root() const;

    // New nodes with this server as owner and the label given (the table they come from).
    HRESULT CreateBranch(std::u16string_view label, ComPtr<COPCMemoryBranch>& branch);
    HRESULT CreateClassBranch(std::u16string_view label, ComPtr<COPCClassBranch>& branch);
    HRESULT CreateLeaf(std::u16string_view label, ComPtr<COPCMemoryLeaf>& leaf);
    // Makes `node` one of this server's nodes (the owner of a node made some other way).
    HRESULT Adopt(COPCMemoryNode* node);

    // Node classes. Register: OPC_E_DUPLICATENAME when (table, identifier) is taken. Bind:
    // S_FALSE and no change when no class is registered under the pair (not an error);
    // otherwise the instance's binding (opc_class_branch.h).
    HRESULT RegisterNodeClass(std::u16string_view tableName, LONG identifier, COPCClassBranch* nodeClass);
    HRESULT FindNodeClass(std::u16string_view tableName, LONG identifier, ComPtr<COPCClassBranch>& nodeClass) const;
    HRESULT BindNodeClass(COPCClassBranch* instance, std::u16string_view tableName, LONG identifier,
                          LONG baseAddress);

    // Resolution from the root (item_id.h for the rules and results).
    HRESULT ResolveItemID(std::u16string_view itemId, ComPtr<COPCMemoryNode>& node, NodePath* path = nullptr) const;
    // The leaf an identifier names: E_FAIL when it names a branch.
    HRESULT ResolveLeaf(std::u16string_view itemId, ComPtr<COPCMemoryLeaf>& leaf, NodePath* path = nullptr) const;

    // The tag of the leaf that `itemId` names, made by the tag factory. The resolution's
    // error when it does not resolve; E_FAIL when it names a branch or no factory is set.
    HRESULT CreateTag(std::u16string_view itemId, std::u16string_view itemDataId, ComPtr<IUnknown>& tag);

    // The item identifier of a property: the leaf's identifier, the property separator and the
    // property's name. OPC_E_INVALID_PID for the data properties 1 to 6 and for a property the
    // leaf does not have (also the EU properties 7 and 8, which have no name of their own);
    // the resolution's error when `itemId` does not name a leaf.
    HRESULT GetPropertyItemID(std::u16string_view itemId, DWORD property, std::u16string& propertyItemId) const;
    // The value of a property the leaf answers itself (ILeafData::GetPropertyValue).
    HRESULT GetPropertyValue(std::u16string_view itemId, DWORD property, VARIANT* value) const;

    // The characters for names the server generates or splits (kNameCharacters).
    HRESULT GetNameCharacters(LPOLESTR* characters) const;
    // IOPCBrowseServerAddressSpace::QueryOrganization: hierarchical.
    DWORD Organization() const noexcept { return OPC_NS_HIERARCHIAL; }
    // A browse position at the top of the tree.
    HRESULT CreateBrowsePosition(ComPtr<COPCBranchPos>& position) const;

protected:
    ~COPCAddressSpaceServer() override;

private:
    mutable CriticalSection rootLock_;
    SharedRef<NodeOwnerCell> ownerCell_;
    ComPtr<COPCMemoryBranch> root_;
    std::map<std::pair<std::u16string, LONG>, ComPtr<COPCClassBranch>> nodeClasses_;
    ComPtr<IConfigurationLoader> loader_;
    ComPtr<ITagFactory> tagFactory_;
    std::u16string currentFile_;
    bool loaded_ = false;
    DWORD conversionStrictness_ = 5;
    DWORD showPropertyNodes_ = 0;
};
