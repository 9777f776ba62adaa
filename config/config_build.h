// The configuration build: turns the seventeen tables of the configuration file into the
// driver's definition maps and the address-space tree of a COPCAddressSpaceServer.
//
//   ComPtr<COPCAddressSpaceServer> root;
//   CreateConfigurationRoot(settings, root);       // configuration_root.h: server + build
//   root->Load(fileName, STGM_READ);               // S_OK, or S_FALSE when the load stopped early
//
// The server calls LoadConfiguration under its root lock; the build takes the address-space
// lock for its whole duration too (lock order: root lock, address-space lock, the build's map
// lock). The build reads, each table
// completely before the next:
//   1. the driver tables Conversions, SimulationSignals, DigitalAlarmDefinitions,
//      LimitAlarmDefinitions, DeviceParameters, into maps of definition objects;
//   2. the address-space tables Template1FoldersRoot, Template1Folders, Template1DataItemsRoot,
//      Template1DataItems, the same four of family 2, Devices, Folders, DataItemsRoot,
//      DataItems, into the tree. This order makes every parent exist before its children,
//      provided folders name parent folders that stand earlier in their section.
// The first failure (a table that does not open, a row that does not read, a row whose
// parent is unknown, a row the tree refuses) ends the load: what was built stays, and the
// answer is S_FALSE. The server runs with what was built; the reason is in the trace, and
// LastLoadProblem keeps it for whoever must tell a person.
//
// Each row is keyed by its identifier (column 0). A row whose identifier is already in its
// map updates that object in place: definitions take the row's values; a node takes the
// row's values and, when the name differs, is renamed where it stands (its children and its
// parent stay; a repeated row never moves a node).
//
// References that are not found (a conversion, a simulation signal, an alarm definition, a
// parameter set, a template) are no error: the item or device is built without them.
//
// What goes where on a data item: the leaf gets the access rights, the canonical and device
// types, the data source (the SimulationSignal the row names) and the scaling conversion, the
// latter only while the row's conversion switch is on (so the leaf's EU properties and the
// tag agree on whether the item is scaled); the DataItemDefinition that the leaf carries in
// itself (data_item_leaf.h) keeps the row's columns (switches and identifiers included), the register count, the
// alarm definitions and the device. Signal 0 is not attached: each tag gets a MemorySignal of
// its own from GetSimulationSignal(0) when it is made. The simulation switch of devices,
// folders and template folders is bit kNodeSimulationSwitch of the node's second flags word.
//
// Error report: each failure writes one of the build's texts to the trace, with the table and
// the line of the file; the loader's own messages (short rows, cut texts, numbers that do not
// convert) go there too, before the build's text they explain. A data item whose parent is
// unknown reports "Failed to find parent or recursive parent in RIVavidiva.", as a folder
// does; a failing driver table reports its texts as the address-space tables do, since a
// load that stops at the first table with nothing in the trace leaves nobody a clue.
//
// The maps live as long as the build object, which the server keeps as its loader; the
// lookups below serve the layers above (tags, driver, alarms) after the load.
//
// Load modes: only 0 (a full load into an empty root) exists; SetLoadMode(1) is refused with
// E_NOTIMPL, because a reload that deletes rows needs the database export the file came
// from. Loading a second file into the same root updates by identifier as described above.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addrspace/address_space_server.h"
#include "addrspace/data_source.h"
#include "addrspace/scaling_conversion.h"
#include "addrspace/simulation_signal.h"
#include "config/alarm_definition.h"
#include "config/build_error_report.h"
#include "config/build_rows.h"
#include "config/data_item_definition.h"
#include "config/data_item_leaf.h"
#include "config/leaf_id_map.h"
#include "config/device_node.h"
#include "config/device_parameter_set.h"
#include "config/table_loader.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

// Bit of a node's second flags word (IAddressSpaceNode::GetFlags) that holds the simulation
// switch of a device, folder or template folder row: every data item below such a node is
// simulated. The tag looks for it from the item's parent upwards.
inline constexpr DWORD kNodeSimulationSwitch = 0x00000001;

// The parameter set a device uses when its row names set 0.
inline constexpr LONG kDefaultParameterSetId = 2;

// What the layers above ask of the configuration after the load. Each lookup hands out the
// object with a new reference, or E_FAIL (and null) when the map has no such identifier.
struct IConfigurationDefinitions : IUnknown {
    static constexpr IID kIid = MakeGuid("87A06E60-BA00-409E-B8D6-FB16B1D63960");
    using BaseInterface = IUnknown;

    virtual HRESULT GetConversion(LONG identifier, IScalingConversion** conversion) = 0;
    // Identifier 0 yields a new MemorySignal of its own for every call (the data source of a
    // simulated item that names no signal: one per tag), not a map entry.
    virtual HRESULT GetSimulationSignal(LONG identifier, IDataSource** signal) = 0;
    virtual HRESULT GetDigitalAlarm(LONG identifier, IDigitalAlarmDefinition** definition) = 0;
    virtual HRESULT GetLimitAlarm(LONG identifier, ILimitAlarmDefinition** definition) = 0;
    virtual HRESULT GetDeviceParameterSet(LONG identifier, IDeviceParameterSet** parameterSet) = 0;
    // The identifiers of all digital (limit) alarm definitions, ascending, in an array from
    // the task allocator that the caller frees; null when there are none.
    virtual HRESULT GetDigitalAlarmIds(ULONG* count, LONG** identifiers) = 0;
    virtual HRESULT GetLimitAlarmIds(ULONG* count, LONG** identifiers) = 0;
};

class ConfigurationBuild final
    : public ComObject<ConfigurationBuild, IConfigurationLoader, IConfigurationDefinitions> {
public:
    static constexpr const char* kClassName = "ConfigurationBuild";
    // The build is owned by the server, which keeps the process alive where needed.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // The error report receives the build's texts and the loader's messages; the default
    // writes them to the trace file.
    ConfigurationBuild();
    explicit ConfigurationBuild(std::unique_ptr<BuildErrorReport> report);

    // IConfigurationLoader. S_OK when every table was read to its end, S_FALSE when the load
    // stopped early (never an error: the server runs with what was built).
    HRESULT LoadConfiguration(COPCAddressSpaceServer& server, LPCOLESTR fileName, DWORD mode) override;

    // IConfigurationDefinitions.
    HRESULT GetConversion(LONG identifier, IScalingConversion** conversion) override;
    HRESULT GetSimulationSignal(LONG identifier, IDataSource** signal) override;
    HRESULT GetDigitalAlarm(LONG identifier, IDigitalAlarmDefinition** definition) override;
    HRESULT GetLimitAlarm(LONG identifier, ILimitAlarmDefinition** definition) override;
    HRESULT GetDeviceParameterSet(LONG identifier, IDeviceParameterSet** parameterSet) override;
    HRESULT GetDigitalAlarmIds(ULONG* count, LONG** identifiers) override;
    HRESULT GetLimitAlarmIds(ULONG* count, LONG** identifiers) override;

    // 0: full load (the only mode). 1 (reload): E_NOTIMPL. Other values: E_INVALIDARG.
    HRESULT SetLoadMode(DWORD mode);

    // The nodes made from a row, by table and identifier; null when there is none. For tests
    // and diagnostics.
    ComPtr<COPCMemoryNode> FindNode(std::u16string_view tableName, LONG identifier) const;
    // Rows read by the last load, per kind (a repeated identifier counts once per row).
    struct Statistics {
        std::size_t definitionRows = 0;
        std::size_t branchRows = 0;
        std::size_t dataItemRows = 0;
    };
    Statistics LastLoadStatistics() const;
    // What stopped the last load, when it stopped before the end: the file as it was opened,
    // the table and line where the load stopped inside a table (none when the file or the
    // section itself failed; the text then says which), and the text that explains it: the
    // loader's message when reading failed, else the build's own text. None after a load that
    // read every table to its end, and before the first load.
    std::optional<TableLoaderMessage> LastLoadProblem() const;
    // What the last load took otherwise than the file says (a limit alarm deadband outside 0
    // to 100 percent is taken at the nearer end), one message per row with file, table, line
    // and what was done, as the trace has them; at most kMostLoadNotices, the last of which
    // says how many more there were. The load goes on after each.
    static constexpr std::size_t kMostLoadNotices = 20;
    std::vector<TableLoaderMessage> LastLoadNotices() const;

private:
    struct TableContext;
    enum class NodeTable : int;

    struct FolderEntry {
        ComPtr<COPCMemoryBranch> node;
        // The device that holds the folder; null for template folders.
        ComPtr<DeviceNodeData> device;
    };
    struct DeviceEntry {
        ComPtr<COPCClassBranch> node;
        ComPtr<DeviceNodeData> data;
    };
    using LeafMap = LeafIdMap;

    // One template family's maps.
    struct TemplateMaps {
        std::unordered_map<LONG, ComPtr<COPCClassBranch>> roots;
        std::unordered_map<LONG, FolderEntry> folders;
        LeafMap rootItems;
        LeafMap items;
    };

    HRESULT RunLoad(TableContext& context);
    // Opens one table, hands every row to `handler`, closes it. The first failure ends it
    // with its result, after its text went to the error report.
    template <class Handler>
    HRESULT ReadTable(TableContext& context, std::u16string_view tableName, Handler&& handler);

    // Driver tables.
    HRESULT ApplyConversionRow(const TableRecord& record);
    HRESULT ApplySimulationSignalRow(const TableRecord& record);
    HRESULT ApplyDigitalAlarmRow(const TableRecord& record);
    HRESULT ApplyLimitAlarmRow(TableContext& context);
    HRESULT ApplyDeviceParametersRow(const TableRecord& record);

    // Address-space tables.
    HRESULT ApplyTemplateRootRow(TableContext& context, int family);
    HRESULT ApplyTemplateFolderRow(TableContext& context, int family);
    HRESULT ApplyDeviceRow(TableContext& context);
    HRESULT ApplyFolderRow(TableContext& context);
    // Tables 8, 9, 12, 13, 16 and 17: `parentTable` says where column 1 is looked up.
    enum class ItemParent { TemplateRoot, TemplateFolder, Device, Folder };
    HRESULT ApplyDataItemRow(TableContext& context, ItemParent parentKind, int family, LeafMap& map);

    // The node values every address-space row sets: name (renaming a node found again),
    // flags word; E_INVALIDARG when a rename collides with a sibling.
    HRESULT ApplyNodeColumns(COPCMemoryNode& node, bool existing, std::u16string_view name, LONG flags);
    // Links a new node under its parent: a failure there ends the load with the parent's
    // result and "Failed adding node".
    HRESULT LinkBranch(TableContext& context, COPCMemoryBranch& parent, COPCMemoryBranch& child);
    HRESULT LinkLeaf(TableContext& context, COPCMemoryBranch& parent, COPCMemoryLeaf& child);
    void BindTemplate(COPCAddressSpaceServer& server, COPCClassBranch& node, const TemplateBindingColumns& binding);
    // Fills the data-item leaf and its definition from the row. Throws std::bad_alloc.
    void ApplyDataItemColumns(DataItemLeaf& leaf, DataItemColumns columns, const ComPtr<IDeviceNodeData>& device);

    // The item maps of every data-item table, for their load phase.
    template <class Visit>
    void ForEachLeafMap(Visit&& visit);

    // Writes the loader's messages and then `text` to the error report; the first call of a
    // load also keeps what stopped it: the loader's last message when `loaderFailed` (reading
    // the table failed), else `text` at the table and line where the build stands.
    void Report(TableContext& context, std::string_view text, bool loaderFailed = false);
    // The problem of a build failure: `text` (its "%s" the table) at the table and line where
    // the build stands, in the file being read.
    static TableLoaderMessage ProblemAt(const TableContext& context, std::string_view text);
    // A value of the current row taken otherwise than written: to the trace and the notices.
    void Notice(TableContext& context, std::string_view text);
    // Keeps a problem that arose outside the table loop (nothing when even that fails).
    void KeepProblem(LPCOLESTR fileName, std::u16string_view text) noexcept;

    const std::unique_ptr<BuildErrorReport> report_;

    // Guards the maps against readers on other threads (the lookups). The build thread reads
    // them without it: it is the only writer, and it writes under the lock.
    mutable CriticalSection mapsLock_;
    std::unordered_map<LONG, ComPtr<ScalingConversion>> conversions_;
    std::unordered_map<LONG, ComPtr<SimulationSignal>> signals_;
    std::unordered_map<LONG, ComPtr<DigitalAlarmDefinition>> digitalAlarms_;
    std::unordered_map<LONG, ComPtr<LimitAlarmDefinition>> limitAlarms_;
    std::unordered_map<LONG, ComPtr<DeviceParameterSet>> parameterSets_;
    TemplateMaps templates_[2];
    std::unordered_map<LONG, DeviceEntry> devices_;
    std::unordered_map<LONG, FolderEntry> folders_;
    LeafMap rootItems_;
    LeafMap items_;

    Statistics statistics_;
    std::optional<TableLoaderMessage> lastProblem_;
    std::vector<TableLoaderMessage> lastNotices_;
};
