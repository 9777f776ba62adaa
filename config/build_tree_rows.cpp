// Row handlers of the twelve address-space tables: template roots, template folders, devices,
// folders and the six data-item tables. Each row becomes a node of the tree (or updates the
// node its identifier already has), linked under the parent its columns name.
#include <new>

#include "config/build_context.h"
#include "config/build_data_item.h"
#include "config/config_build.h"

namespace {
// The value is built completely before it is passed in, so the lock is held just for the
// insertion. An identifier already present has its value replaced. The handlers in this file
// search the maps without the lock, which relies on no other thread changing them during a load.
template <class Map, class Value>
void Enter(CriticalSection& lock, Map& map, LONG identifier, Value&& value) {
    CriticalSectionLock guard(lock);
    map.insert_or_assign(identifier, std::forward<Value>(value));
}

// Gives a pointer to the value inside the map, or null when the identifier is unknown. It is the
// stored entry and not a copy, so callers copy or use what they need before they enter anything
// new.
template <class Map>
auto* Find(Map& map, LONG identifier) {
    const auto found = map.find(identifier);
    return found == map.end() ? nullptr : &found->second;
}

// A LeafIdMap has its own lookup that already returns a pointer. Being no template, this overload
// is preferred for such a map, so handlers can write Find for either kind.
ComPtr<DataItemLeaf>* Find(LeafIdMap& map, LONG identifier) { return map.Find(identifier); }

// More specialised than the general Enter above, so it is the one chosen for a LeafIdMap, under
// the same locking rule.
template <class Value>
void Enter(CriticalSection& lock, LeafIdMap& map, LONG identifier, Value&& value) {
    CriticalSectionLock guard(lock);
    map.InsertOrAssign(identifier, std::forward<Value>(value));
}

// Family 0 is template 1 and any other value is template 2. The name must agree with the one
// BindTemplate passes to the server, or a registered class would not be found when a device or
// folder asks for it.
std::u16string_view TemplateRootTable(int family) {
    return family == 0 ? table_names::kTemplate1FoldersRoot : table_names::kTemplate2FoldersRoot;
}

// The node's own words from the row: the node flags word is written as a signed number.
DWORD FlagsWord(LONG flags) { return static_cast<DWORD>(flags); }
DWORD SimulationWord(bool simulation) { return simulation ? kNodeSimulationSwitch : 0; }
}  // namespace

// The name goes first because it is the step that can fail: a refused name returns before the
// flags are touched. A new node is named without any comparison, whereas an existing one is named
// only if the name differs. Callers pass a failure on without adding a report.
HRESULT ConfigurationBuild::ApplyNodeColumns(COPCMemoryNode& node, bool existing, std::u16string_view name,
                                             LONG flags) {
    if (!existing || node.Name() != name) {
        // A node found again under another name is renamed where it stands, children and all;
        // a sibling that already has the name refuses it.
        const HRESULT hr = node.SetNodeName(name);
        if (FAILED(hr)) return hr;
    }
    node.SetNodeFlags(FlagsWord(flags));
    // Only a node that was there before is marked; a new one has had no earlier state to change
    // from.
    if (existing) node.MarkChanged();
    return S_OK;
}

// Reports a refusal itself, so callers just return the result. They call it after the child is
// named and before it is entered in a map, so a child that the parent refuses cannot later be
// found as a parent.
HRESULT ConfigurationBuild::LinkBranch(TableContext& context, COPCMemoryBranch& parent, COPCMemoryBranch& child) {
    const HRESULT hr = parent.AddBranch(&child);
    if (FAILED(hr)) Report(context, build_texts::kFailedAddingNode);
    return hr;
}

HRESULT ConfigurationBuild::LinkLeaf(TableContext& context, COPCMemoryBranch& parent, COPCMemoryLeaf& child) {
    const HRESULT hr = parent.AddLeaf(&child);
    if (FAILED(hr)) Report(context, build_texts::kFailedAddingNode);
    return hr;
}

// Template 1 wins when both are switched on: with template 1 set to 5 and template 2 set to 7,
// class 5 is bound. A switch that is on with identifier 0 counts as off, so the choice falls
// through to the next case. Only template 2 passes on a base address; template 1 uses 0.
void ConfigurationBuild::BindTemplate(COPCAddressSpaceServer& server, COPCClassBranch& node,
                                      const TemplateBindingColumns& binding) {
    // A class that does not exist leaves the node unbound; that is no error.
    if (binding.usesTemplate1 && binding.template1Id != 0) {
        server.BindNodeClass(&node, table_names::kTemplate1FoldersRoot, binding.template1Id, 0);
    } else if (binding.usesTemplate2 && binding.template2Id != 0) {
        server.BindNodeClass(&node, table_names::kTemplate2FoldersRoot, binding.template2Id, binding.baseAddress);
    } else {
        // Needed for updates: a row that no longer names a template must remove the binding that
        // an earlier row made.
        node.BindNodeClass(nullptr, 0);
    }
}

// Template roots ---------------------------------------------------------------------------

HRESULT ConfigurationBuild::ApplyTemplateRootRow(TableContext& context, int family) {
    TemplateMaps& maps = templates_[family];
    const NodeRowColumns columns = TemplateRootColumnsFrom(context.record);
    // An update changes the name and flags of the same object. Its registration stays as it is, so
    // there is no need to register it or enter it again.
    if (auto* existing = Find(maps.roots, columns.identifier))
        return ApplyNodeColumns(**existing, true, columns.name, columns.nodeFlags);

    ComPtr<COPCClassBranch> root;
    HRESULT hr = context.server.CreateClassBranch(context.tableName, root);
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedCreatingNode);
        return hr;
    }
    if (FAILED(hr = ApplyNodeColumns(*root, false, columns.name, columns.nodeFlags))) return hr;
    // Not part of the browse tree: devices and folders show it through their binding.
    hr = context.server.RegisterNodeClass(TemplateRootTable(family), columns.identifier, root.Get());
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedAddingNode);
        return hr;
    }
    Enter(mapsLock_, maps.roots, columns.identifier, std::move(root));
    return S_OK;
}

// Template folders -------------------------------------------------------------------------

HRESULT ConfigurationBuild::ApplyTemplateFolderRow(TableContext& context, int family) {
    TemplateMaps& maps = templates_[family];
    const FolderRowColumns columns = FolderColumnsFrom(context.record);
    // For a known identifier the holder and parent columns are not looked at, so the folder stays
    // where it was first linked even if the row now names another parent.
    if (auto* existing = Find(maps.folders, columns.node.identifier)) {
        const HRESULT hr = ApplyNodeColumns(*existing->node, true, columns.node.name, columns.node.nodeFlags);
        if (SUCCEEDED(hr)) existing->node->SetFlags(SimulationWord(columns.simulation));
        return hr;
    }

    COPCMemoryBranch* parent = nullptr;
    // A non-zero parent folder takes precedence and the holder column is then ignored. The parent
    // must already be in the map, so parents have to come before their children: a folder 8 under
    // folder 7 ends in E_INVALIDARG if row 7 has not been applied yet.
    if (columns.parentFolderId != 0) {
        auto* folder = Find(maps.folders, columns.parentFolderId);
        if (folder == nullptr) {
            Report(context, build_texts::kFailedRecursiveParent);
            return E_INVALIDARG;
        }
        parent = folder->node.Get();
    } else {
        auto* root = Find(maps.roots, columns.holderId);
        if (root == nullptr) {
            Report(context, build_texts::kFailedParent);
            return E_INVALIDARG;
        }
        parent = root->Get();
    }

    ComPtr<COPCMemoryBranch> folder;
    HRESULT hr = context.server.CreateBranch(context.tableName, folder);
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedCreatingNode);
        return hr;
    }
    if (FAILED(hr = ApplyNodeColumns(*folder, false, columns.node.name, columns.node.nodeFlags))) return hr;
    folder->SetFlags(SimulationWord(columns.simulation));
    if (FAILED(hr = LinkBranch(context, *parent, *folder))) return hr;
    // The device is left null, since a template belongs to no single device.
    Enter(mapsLock_, maps.folders, columns.node.identifier, FolderEntry{std::move(folder), nullptr});
    return S_OK;
}

// Devices ----------------------------------------------------------------------------------

HRESULT ConfigurationBuild::ApplyDeviceRow(TableContext& context) {
    DeviceColumns columns = DeviceColumnsFrom(context.record);
    const LONG identifier = columns.identifier;
    DeviceEntry* existing = Find(devices_, identifier);

    DeviceEntry entry;
    if (existing != nullptr) {
        // Copies the entry's pointers, not the objects behind them. Everything set through this
        // copy therefore reaches the node and data already in the tree, and an update needs no new
        // map entry at the end.
        entry = *existing;
    } else {
        // The node and its data are made as a pair, and a failure of either is reported once.
        // Nothing has been linked or entered at that point, so the unfinished entry is simply
        // released.
        HRESULT hr = context.server.CreateClassBranch(context.tableName, entry.node);
        if (SUCCEEDED(hr)) hr = MakeComObject(entry.data);
        if (FAILED(hr)) {
            Report(context, build_texts::kFailedCreatingNode);
            return hr;
        }
    }

    HRESULT hr = ApplyNodeColumns(*entry.node, existing != nullptr, columns.name, columns.nodeFlags);
    if (FAILED(hr)) return hr;
    entry.node->SetFlags(SimulationWord(columns.simulation));

    // Set 0 stands for the set with identifier 2; a set that does not exist leaves the device
    // on the driver's built-in defaults.
    const LONG setId = columns.parameterSetId == 0 ? kDefaultParameterSetId : columns.parameterSetId;
    // The search is made now, so parameter sets have to be entered before the devices that use
    // them.
    auto* set = Find(parameterSets_, setId);
    entry.data->SetParameterSet(set != nullptr ? ComPtr<IDeviceParameterSet>(set->Get()) : nullptr);
    // Taken before the next line moves the columns away; the identifier was copied out at the top
    // for the same reason.
    const TemplateBindingColumns binding = DeviceTemplateBindingFrom(columns);
    entry.data->SetColumns(std::move(columns));
    entry.node->SetDefinition(ComPtr<IUnknown>(entry.data->Identity()));
    BindTemplate(context.server, *entry.node, binding);

    // An existing device is already linked and in the map, and linking it a second time would be
    // wrong. A new one is linked under the root first and entered only if that succeeds.
    if (existing != nullptr) return S_OK;
    if (FAILED(hr = LinkBranch(context, *context.root, *entry.node))) return hr;
    Enter(mapsLock_, devices_, identifier, std::move(entry));
    return S_OK;
}

// Folders ----------------------------------------------------------------------------------

HRESULT ConfigurationBuild::ApplyFolderRow(TableContext& context) {
    const FolderRowColumns columns = FolderColumnsFrom(context.record);
    const TemplateBindingColumns binding = FolderTemplateBindingFrom(context.record);
    if (auto* existing = Find(folders_, columns.node.identifier)) {
        // The entry type is shared with template folders, which are plain branches, so it stores
        // the base type. The cast holds because the folders entered in this map are made with
        // CreateClassBranch further down.
        auto* node = static_cast<COPCClassBranch*>(existing->node.Get());
        const HRESULT hr = ApplyNodeColumns(*node, true, columns.node.name, columns.node.nodeFlags);
        if (FAILED(hr)) return hr;
        node->SetFlags(SimulationWord(columns.simulation));
        // Binding again on each update lets a changed row switch to another template or drop the
        // one it had.
        BindTemplate(context.server, *node, binding);
        return S_OK;
    }

    COPCMemoryBranch* parent = nullptr;
    ComPtr<DeviceNodeData> device;
    // The device comes from the parent, not from the row, when a parent folder is named. With
    // folder 10 in device 3 and folder 11 in folder 10, both entries carry the data of device 3,
    // and items at any depth can take it from their own folder.
    if (columns.parentFolderId != 0) {
        auto* folder = Find(folders_, columns.parentFolderId);
        if (folder == nullptr) {
            Report(context, build_texts::kFailedRecursiveParent);
            return E_INVALIDARG;
        }
        parent = folder->node.Get();
        device = folder->device;
    } else {
        auto* holder = Find(devices_, columns.holderId);
        if (holder == nullptr) {
            Report(context, build_texts::kFailedParent);
            return E_INVALIDARG;
        }
        parent = holder->node.Get();
        device = holder->data;
    }

    ComPtr<COPCClassBranch> folder;
    HRESULT hr = context.server.CreateClassBranch(context.tableName, folder);
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedCreatingNode);
        return hr;
    }
    if (FAILED(hr = ApplyNodeColumns(*folder, false, columns.node.name, columns.node.nodeFlags))) return hr;
    folder->SetFlags(SimulationWord(columns.simulation));
    BindTemplate(context.server, *folder, binding);
    if (FAILED(hr = LinkBranch(context, *parent, *folder))) return hr;
    // Stored with the device found above, so that subfolders and items can inherit it without
    // walking up the tree.
    Enter(mapsLock_, folders_, columns.node.identifier,
          FolderEntry{ComPtr<COPCMemoryBranch>(folder.Get()), std::move(device)});
    return S_OK;
}

// Data items -------------------------------------------------------------------------------

void ConfigurationBuild::ApplyDataItemColumns(DataItemLeaf& leaf, DataItemColumns columns,
                                              const ComPtr<IDeviceNodeData>& device) {
    // References that are not found are left empty; that is no error.
    ScalingConversion* conversion = nullptr;
    // Identifier 0 means no reference and is not searched for. A number that is not in the map has
    // the same result, so definitions must be loaded before the items that use them.
    if (columns.conversionId != 0) {
        if (auto* found = Find(conversions_, columns.conversionId)) conversion = found->Get();
    }
    SimulationSignal* signal = nullptr;
    if (columns.simulationSignalId != 0) {
        if (auto* found = Find(signals_, columns.simulationSignalId)) signal = found->Get();
    }
    ComPtr<IDigitalAlarmDefinition> digitalAlarm;
    if (columns.digitalAlarmId != 0) {
        if (auto* found = Find(digitalAlarms_, columns.digitalAlarmId)) digitalAlarm = found->Get();
    }
    ComPtr<ILimitAlarmDefinition> limitAlarm;
    if (columns.limitAlarmId != 0) {
        if (auto* found = Find(limitAlarms_, columns.limitAlarmId)) limitAlarm = found->Get();
    }

    // The leaf carries the conversion only when the item's switch puts it to use, so that its
    // EU properties and the tag see the same thing.
    const bool scaled = columns.conversionOn && conversion != nullptr;
    // The layout reads the columns, so it has to be worked out before they are moved into the leaf
    // below.
    const DataItemLayout layout = WorkOutDataItemLayout(columns, scaled);

    leaf.SetAccessRights(layout.accessRights);
    leaf.SetDataTypes(layout.canonicalType, layout.deviceType);
    leaf.SetConversion(scaled ? ComPtr<IUnknown>(conversion->Identity()) : nullptr);
    // Signal 0 is the item's own memory signal, made for its tag when the tag is made (one
    // per tag, through IConfigurationDefinitions::GetSimulationSignal(0)).
    leaf.SetDataSource(signal != nullptr ? ComPtr<IUnknown>(signal->Identity()) : nullptr);

    leaf.SetColumns(std::move(columns));
    leaf.SetLayout(layout);
    leaf.SetDigitalAlarm(std::move(digitalAlarm));
    leaf.SetLimitAlarm(std::move(limitAlarm));
    // Null for items of a template, which are built under no device.
    leaf.SetDevice(device);
}

// One handler for all the item tables: the parent kind selects where the parent is sought, and the
// family matters only for the two template kinds. The identifier is looked up in the map passed
// in, so it need be unique only among the items of that map.
HRESULT ConfigurationBuild::ApplyDataItemRow(TableContext& context, ItemParent parentKind, int family,
                                             LeafMap& map) {
    const NodeRowColumns node = DataItemNodeColumnsFrom(context.record);
    DataItemColumns columns = DataItemColumnsFrom(context.record);

    if (auto* existing = Find(map, node.identifier)) {
        DataItemLeaf& leaf = **existing;
        HRESULT hr = ApplyNodeColumns(leaf, true, node.name, node.nodeFlags);
        if (FAILED(hr)) return hr;
        // The item keeps the device it was built under.
        const ComPtr<IDeviceNodeData> device = leaf.Device();
        // Copying and storing the columns may allocate, and an allocation failure is turned into a
        // result code here. The new name and flags have already been applied by then.
        try {
            ApplyDataItemColumns(leaf, std::move(columns), device);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    COPCMemoryBranch* parent = nullptr;
    ComPtr<DeviceNodeData> device;
    // The template cases set only the parent, leaving the device empty, while device and folder
    // items also take the device data. An unknown parent leaves the pointer null in each case, and
    // the single test after the switch reports it.
    switch (parentKind) {
    case ItemParent::TemplateRoot:
        if (auto* found = Find(templates_[family].roots, columns.parentId)) parent = found->Get();
        break;
    case ItemParent::TemplateFolder:
        if (auto* found = Find(templates_[family].folders, columns.parentId)) parent = found->node.Get();
        break;
    case ItemParent::Device:
        if (auto* found = Find(devices_, columns.parentId)) {
            parent = found->node.Get();
            device = found->data;
        }
        break;
    case ItemParent::Folder:
        if (auto* found = Find(folders_, columns.parentId)) {
            parent = found->node.Get();
            device = found->device;
        }
        break;
    }
    if (parent == nullptr) {
        Report(context, build_texts::kFailedParent);
        return E_INVALIDARG;
    }

    ComPtr<DataItemLeaf> leaf;
    HRESULT hr = MakeComObject(leaf);
    // The leaf is created directly and not by one of the server's Create calls, so it is handed to
    // the server here before it is named or linked. Each step runs only if the one before
    // succeeded, and one report covers all three.
    if (SUCCEEDED(hr)) hr = context.server.Adopt(leaf.Get());
    if (SUCCEEDED(hr)) hr = leaf->SetNodeLabel(context.tableName);
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedCreatingNode);
        return hr;
    }
    if (FAILED(hr = ApplyNodeColumns(*leaf, false, node.name, node.nodeFlags))) return hr;
    // The leaf gets its types, access rights and references before it is linked, so it does not
    // appear in the tree half set up.
    try {
        ApplyDataItemColumns(*leaf, std::move(columns), ComPtr<IDeviceNodeData>(device.Get()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Linking precedes the map entry, so a leaf that its parent refuses is not found by a later
    // row with the same identifier.
    if (FAILED(hr = LinkLeaf(context, *parent, *leaf))) return hr;
    Enter(mapsLock_, map, node.identifier, std::move(leaf));
    return S_OK;
}
