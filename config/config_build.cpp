// The load itself: the order of the tables, the table loop, the error report, and the lookups.
// The row handlers are in build_definition_rows.cpp (driver tables) and build_tree_rows.cpp
// (address-space tables).
#include "config/config_build.h"

#include <algorithm>
#include <exception>
#include <new>
#include <type_traits>

#include "addrspace/address_space_lock.h"
#include "addrspace/memory_signal.h"
#include "config/build_context.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"

ConfigurationBuild::ConfigurationBuild() : ConfigurationBuild(std::make_unique<TraceBuildErrorReport>()) {}

ConfigurationBuild::ConfigurationBuild(std::unique_ptr<BuildErrorReport> report)
    : report_(report ? std::move(report) : std::make_unique<TraceBuildErrorReport>()) {}

HRESULT ConfigurationBuild::SetLoadMode(DWORD mode) {
    if (mode == 0) return S_OK;
    if (mode == 1) return E_NOTIMPL;
    return E_INVALIDARG;
}

template <class Visit>
void ConfigurationBuild::ForEachLeafMap(Visit&& visit) {
    for (TemplateMaps& maps : templates_) {
        visit(maps.rootItems);
        visit(maps.items);
    }
    visit(rootItems_);
    visit(items_);
}

HRESULT ConfigurationBuild::LoadConfiguration(COPCAddressSpaceServer& server, LPCOLESTR fileName, DWORD /*mode*/) {
    // Load's access mode says how the file is opened; the build only ever reads it.
    try {
        TableContext context(server, fileName == nullptr ? std::u16string_view() : std::u16string_view(fileName));
        // The address-space lock for the whole build: every node operation would take it on
        // its own, a dozen times per row; held here, they only re-enter it. Nobody reads the
        // tree before the load is over (the host serves its first client after the start),
        // and nothing the build calls waits for another thread.
        CWriteLock treeLock;
        // The item maps are hash maps while rows come in, packed arrays between loads.
        struct LoadPhase {
            ConfigurationBuild& build;
            explicit LoadPhase(ConfigurationBuild& b) : build(b) {
                CriticalSectionLock guard(build.mapsLock_);
                build.ForEachLeafMap([](LeafIdMap& map) { map.BeginLoad(); });
            }
            ~LoadPhase() {
                CriticalSectionLock guard(build.mapsLock_);
                build.ForEachLeafMap([](LeafIdMap& map) { map.EndLoad(); });
            }
        } phase(*this);
        const HRESULT hr = RunLoad(context);
        // The rows are in: the child lists, grown one row at a time, keep only what they hold.
        if (context.root) context.root->ShrinkChildListsLocked();
        report_->ReportLoaderMessages(context.loader.TakeMessages());
        if (hr != S_OK && !context.problem) context.problem = ProblemAt(context, build_texts::kFailedLoadingRows);
        {
            CriticalSectionLock guard(mapsLock_);
            statistics_ = context.statistics;
            lastProblem_ = std::move(context.problem);
            lastNotices_ = std::move(context.notices);
            if (context.noticesLeftOut != 0 && !lastNotices_.empty()) {
                TableLoaderMessage more = lastNotices_.back();
                more.tableName.clear();
                more.lineNumber = 0;
                more.text = Utf8ToUtf16("... and " + std::to_string(context.noticesLeftOut) +
                                        " more rows of this kind (see the trace).");
                lastNotices_.push_back(std::move(more));
            }
        }
        return hr == S_OK ? S_OK : S_FALSE;
    } catch (const std::bad_alloc&) {
        report_->Report(build_texts::kFailedLoadingRows, {}, 0);
        KeepProblem(fileName, u"The memory ran out while the file was read; the load stops there.");
        return S_FALSE;
    } catch (...) {
        KeepProblem(fileName, u"The load failed; the server runs with what was built before.");
        return S_FALSE;
    }
}

void ConfigurationBuild::KeepProblem(LPCOLESTR fileName, std::u16string_view text) noexcept {
    CriticalSectionLock guard(mapsLock_);
    lastNotices_.clear();
    try {
        TableLoaderMessage problem;
        if (fileName != nullptr && fileName[0] != u'\0') problem.fileName = ResolveConfigurationFileName(fileName);
        problem.text = text;
        lastProblem_ = std::move(problem);
    } catch (...) {
        // Short of memory even for the words: the load result still says that it stopped.
        lastProblem_.reset();
    }
}

HRESULT ConfigurationBuild::RunLoad(TableContext& context) {
    namespace names = table_names;
    HRESULT hr = S_OK;

    // Driver tables: any failure ends the whole load before the tree is touched.
    if (FAILED(hr = ReadTable(context, names::kConversions, [&] { return ApplyConversionRow(context.record); })))
        return hr;
    if (FAILED(hr = ReadTable(context, names::kSimulationSignals,
                              [&] { return ApplySimulationSignalRow(context.record); })))
        return hr;
    if (FAILED(hr = ReadTable(context, names::kDigitalAlarmDefinitions,
                              [&] { return ApplyDigitalAlarmRow(context.record); })))
        return hr;
    if (FAILED(hr = ReadTable(context, names::kLimitAlarmDefinitions,
                              [&] { return ApplyLimitAlarmRow(context); })))
        return hr;
    if (FAILED(hr = ReadTable(context, names::kDeviceParameters,
                              [&] { return ApplyDeviceParametersRow(context.record); })))
        return hr;

    // Address-space tables, parents before children.
    const std::u16string_view familyTables[2][4] = {
        {names::kTemplate1FoldersRoot, names::kTemplate1Folders, names::kTemplate1DataItemsRoot,
         names::kTemplate1DataItems},
        {names::kTemplate2FoldersRoot, names::kTemplate2Folders, names::kTemplate2DataItemsRoot,
         names::kTemplate2DataItems},
    };
    for (int family = 0; family < 2; ++family) {
        TemplateMaps& maps = templates_[family];
        if (FAILED(hr = ReadTable(context, familyTables[family][0],
                                  [&] { return ApplyTemplateRootRow(context, family); })))
            return hr;
        if (FAILED(hr = ReadTable(context, familyTables[family][1],
                                  [&] { return ApplyTemplateFolderRow(context, family); })))
            return hr;
        if (FAILED(hr = ReadTable(context, familyTables[family][2], [&] {
                return ApplyDataItemRow(context, ItemParent::TemplateRoot, family, maps.rootItems);
            })))
            return hr;
        if (FAILED(hr = ReadTable(context, familyTables[family][3], [&] {
                return ApplyDataItemRow(context, ItemParent::TemplateFolder, family, maps.items);
            })))
            return hr;
    }
    if (FAILED(hr = ReadTable(context, names::kDevices, [&] { return ApplyDeviceRow(context); }))) return hr;
    if (FAILED(hr = ReadTable(context, names::kFolders, [&] { return ApplyFolderRow(context); }))) return hr;
    if (FAILED(hr = ReadTable(context, names::kDataItemsRoot,
                              [&] { return ApplyDataItemRow(context, ItemParent::Device, 0, rootItems_); })))
        return hr;
    if (FAILED(hr = ReadTable(context, names::kDataItems,
                              [&] { return ApplyDataItemRow(context, ItemParent::Folder, 0, items_); })))
        return hr;
    return S_OK;
}

namespace {
// The statistics counter that rows of a table count in.
std::size_t& CounterOf(ConfigurationBuild::Statistics& statistics, std::u16string_view tableName) {
    const TableSchema* schema = FindTableSchema(tableName);
    const std::size_t columns = schema != nullptr ? schema->columns.size() : 0;
    const std::span<const TableSchema> tables = ConfigurationTables();
    // The first five tables are the driver's; data-item tables are the ones of 38 columns.
    for (std::size_t index = 0; index < 5 && index < tables.size(); ++index)
        if (&tables[index] == schema) return statistics.definitionRows;
    return columns == 38 ? statistics.dataItemRows : statistics.branchRows;
}


// A row that fails to read has no current line; the loader's message about it names the line.
std::uint32_t LineOfLastMessage(const TableLoader& loader, std::u16string_view tableName) {
    const std::vector<TableLoaderMessage>& messages = loader.Messages();
    if (messages.empty() || !SameTableName(messages.back().tableName, tableName)) return 0;
    return messages.back().lineNumber;
}
}  // namespace

template <class Handler>
HRESULT ConfigurationBuild::ReadTable(TableContext& context, std::u16string_view tableName, Handler&& handler) {
    context.tableName = tableName;
    context.lineNumber = 0;
    std::size_t& rows = CounterOf(context.statistics, tableName);

    HRESULT hr = context.loader.Open(tableName, context.fileName);
    if (FAILED(hr)) {
        Report(context, build_texts::kFailedOpeningLoader, true);
        return hr;
    }
    for (;;) {
        hr = context.loader.MoveNext();
        context.lineNumber = context.loader.LineNumber();
        if (hr == S_FALSE) break;
        if (FAILED(hr)) context.lineNumber = LineOfLastMessage(context.loader, tableName);
        if (SUCCEEDED(hr)) hr = context.loader.GetRecord(context.record);
        const bool loaderFailed = FAILED(hr);
        if (SUCCEEDED(hr)) {
            ++rows;
            hr = handler();
        }
        if (FAILED(hr)) {
            Report(context, build_texts::kFailedLoadingRows, loaderFailed);
            context.loader.Close();
            return hr;
        }
    }
    context.loader.Close();
    // Texts cut, numbers that did not convert: said per table, in the order they arose.
    report_->ReportLoaderMessages(context.loader.TakeMessages());
    return S_OK;
}

void ConfigurationBuild::Report(TableContext& context, std::string_view text, bool loaderFailed) {
    // What the loader noticed first (it often names the cause), then the build's own text.
    const std::vector<TableLoaderMessage> messages = context.loader.TakeMessages();
    if (!context.problem) {
        // A failed read leaves its reason as the loader's last message; messages of a failing
        // row handler are only what the loader noticed along the way (texts cut, numbers that
        // did not convert), and the build's text is the reason then.
        if (loaderFailed && !messages.empty()) {
            context.problem = messages.back();
            // Without a line the message is about the file or the section as a whole, and
            // says which; the table the build was opening adds nothing.
            if (context.problem->lineNumber == 0) context.problem->tableName.clear();
        } else {
            context.problem = ProblemAt(context, text);
        }
    }
    report_->ReportLoaderMessages(messages);
    report_->Report(text, context.tableName, context.lineNumber);
}

void ConfigurationBuild::Notice(TableContext& context, std::string_view text) {
    TableLoaderMessage notice = ProblemAt(context, text);
    report_->ReportLoaderMessages(std::span<const TableLoaderMessage>(&notice, 1));
    if (context.notices.size() < kMostLoadNotices - 1)
        context.notices.push_back(std::move(notice));
    else
        ++context.noticesLeftOut;
}

TableLoaderMessage ConfigurationBuild::ProblemAt(const TableContext& context, std::string_view text) {
    TableLoaderMessage problem;
    problem.fileName = context.fileName.empty() ? TableFileNameFor(context.tableName)
                                                : ResolveConfigurationFileName(context.fileName);
    problem.tableName = context.tableName;
    problem.lineNumber = context.lineNumber;
    std::string filled(text);
    if (const std::size_t placeholder = filled.find("%s"); placeholder != std::string::npos)
        filled.replace(placeholder, 2, Utf16ToUtf8(context.tableName));
    problem.text = Utf8ToUtf16(filled);
    return problem;
}

// Lookups ----------------------------------------------------------------------------------

namespace {
template <class Map, class Interface>
HRESULT LookUp(CriticalSection& lock, const Map& map, LONG identifier, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CriticalSectionLock guard(lock);
    const auto found = map.find(identifier);
    if (found == map.end() || !found->second) return E_FAIL;
    *out = found->second.Get();
    (*out)->AddRef();
    return S_OK;
}

template <class Map>
HRESULT ListIdentifiers(CriticalSection& lock, const Map& map, ULONG* count, LONG** identifiers) {
    if (count == nullptr || identifiers == nullptr) return E_POINTER;
    *count = 0;
    *identifiers = nullptr;
    std::vector<LONG> sorted;
    try {
        CriticalSectionLock guard(lock);
        sorted.reserve(map.size());
        for (const auto& entry : map) sorted.push_back(entry.first);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (sorted.empty()) return S_OK;
    std::sort(sorted.begin(), sorted.end());
    LONG* block = CoTaskMemAllocArray<LONG>(sorted.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    std::copy(sorted.begin(), sorted.end(), block);
    *count = static_cast<ULONG>(sorted.size());
    *identifiers = block;
    return S_OK;
}
}  // namespace

HRESULT ConfigurationBuild::GetConversion(LONG identifier, IScalingConversion** conversion) {
    return LookUp(mapsLock_, conversions_, identifier, conversion);
}

HRESULT ConfigurationBuild::GetSimulationSignal(LONG identifier, IDataSource** signal) {
    if (signal == nullptr) return E_POINTER;
    *signal = nullptr;
    if (identifier == 0) {
        ComPtr<MemorySignal> memory;
        const HRESULT hr = MakeComObject(memory);
        if (FAILED(hr)) return hr;
        *signal = memory.Detach();
        return S_OK;
    }
    return LookUp(mapsLock_, signals_, identifier, signal);
}

HRESULT ConfigurationBuild::GetDigitalAlarm(LONG identifier, IDigitalAlarmDefinition** definition) {
    return LookUp(mapsLock_, digitalAlarms_, identifier, definition);
}

HRESULT ConfigurationBuild::GetLimitAlarm(LONG identifier, ILimitAlarmDefinition** definition) {
    return LookUp(mapsLock_, limitAlarms_, identifier, definition);
}

HRESULT ConfigurationBuild::GetDeviceParameterSet(LONG identifier, IDeviceParameterSet** parameterSet) {
    return LookUp(mapsLock_, parameterSets_, identifier, parameterSet);
}

HRESULT ConfigurationBuild::GetDigitalAlarmIds(ULONG* count, LONG** identifiers) {
    return ListIdentifiers(mapsLock_, digitalAlarms_, count, identifiers);
}

HRESULT ConfigurationBuild::GetLimitAlarmIds(ULONG* count, LONG** identifiers) {
    return ListIdentifiers(mapsLock_, limitAlarms_, count, identifiers);
}

ComPtr<COPCMemoryNode> ConfigurationBuild::FindNode(std::u16string_view tableName, LONG identifier) const {
    namespace names = table_names;
    CriticalSectionLock guard(mapsLock_);
    auto from = [identifier](const auto& map) -> ComPtr<COPCMemoryNode> {
        if constexpr (std::is_same_v<std::decay_t<decltype(map)>, LeafIdMap>) {
            const ComPtr<DataItemLeaf>* leaf = map.Find(identifier);
            return ComPtr<COPCMemoryNode>(leaf != nullptr ? leaf->Get() : nullptr);
        } else {
            const auto found = map.find(identifier);
            if (found == map.end()) return nullptr;
            if constexpr (requires { found->second.node; })
                return ComPtr<COPCMemoryNode>(found->second.node.Get());
            else
                return ComPtr<COPCMemoryNode>(found->second.Get());
        }
    };
    const std::u16string_view familyTables[2][4] = {
        {names::kTemplate1FoldersRoot, names::kTemplate1Folders, names::kTemplate1DataItemsRoot,
         names::kTemplate1DataItems},
        {names::kTemplate2FoldersRoot, names::kTemplate2Folders, names::kTemplate2DataItemsRoot,
         names::kTemplate2DataItems},
    };
    for (int family = 0; family < 2; ++family) {
        const TemplateMaps& maps = templates_[family];
        if (SameTableName(tableName, familyTables[family][0])) return from(maps.roots);
        if (SameTableName(tableName, familyTables[family][1])) return from(maps.folders);
        if (SameTableName(tableName, familyTables[family][2])) return from(maps.rootItems);
        if (SameTableName(tableName, familyTables[family][3])) return from(maps.items);
    }
    if (SameTableName(tableName, names::kDevices)) return from(devices_);
    if (SameTableName(tableName, names::kFolders)) return from(folders_);
    if (SameTableName(tableName, names::kDataItemsRoot)) return from(rootItems_);
    if (SameTableName(tableName, names::kDataItems)) return from(items_);
    return nullptr;
}

ConfigurationBuild::Statistics ConfigurationBuild::LastLoadStatistics() const {
    CriticalSectionLock guard(mapsLock_);
    return statistics_;
}

std::optional<TableLoaderMessage> ConfigurationBuild::LastLoadProblem() const {
    CriticalSectionLock guard(mapsLock_);
    return lastProblem_;
}

std::vector<TableLoaderMessage> ConfigurationBuild::LastLoadNotices() const {
    CriticalSectionLock guard(mapsLock_);
    return lastNotices_;
}
