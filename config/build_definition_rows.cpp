// Row handlers of the five driver tables: each row becomes a definition object in its map, or
// updates the object already there under its identifier. A row that its object refuses (a
// scaling range with equal ends, a signal type outside 0 to 7) fails, which ends the load.
#include <cstdio>
#include <new>
#include <string>

#include "config/build_context.h"
#include "config/config_build.h"

namespace {
// Enters a new object under its identifier; the lock keeps lookups on other threads out of a
// map that is being changed.
template <class Map, class Value>
void Enter(CriticalSection& lock, Map& map, LONG identifier, Value&& value) {
    CriticalSectionLock guard(lock);
    map.insert_or_assign(identifier, std::forward<Value>(value));
}
}  // namespace

HRESULT ConfigurationBuild::ApplyConversionRow(const TableRecord& record) {
    const LONG identifier = record.Integer(0);
    const ScalingConversionRow row = ConversionRowFrom(record);
    if (const auto found = conversions_.find(identifier); found != conversions_.end())
        return ApplyScalingConversionRow(*found->second, row);

    ComPtr<ScalingConversion> conversion;
    const HRESULT hr = CreateScalingConversion(row, conversion);
    if (FAILED(hr)) return hr;
    Enter(mapsLock_, conversions_, identifier, std::move(conversion));
    return S_OK;
}

HRESULT ConfigurationBuild::ApplySimulationSignalRow(const TableRecord& record) {
    const LONG identifier = record.Integer(0);
    const SimulationSignalRow row = SimulationSignalRowFrom(record);
    if (const auto found = signals_.find(identifier); found != signals_.end()) {
        // Updated in place: items that share the signal see the new row.
        ComPtr<SimulationSignal> signal = found->second;
        return ::ApplySimulationSignalRow(signal, row);
    }
    ComPtr<SimulationSignal> signal;
    const HRESULT hr = ::ApplySimulationSignalRow(signal, row);
    if (FAILED(hr)) return hr;
    Enter(mapsLock_, signals_, identifier, std::move(signal));
    return S_OK;
}

HRESULT ConfigurationBuild::ApplyDigitalAlarmRow(const TableRecord& record) {
    DigitalAlarmColumns columns = DigitalAlarmColumnsFrom(record);
    const LONG identifier = columns.identifier;
    if (const auto found = digitalAlarms_.find(identifier); found != digitalAlarms_.end()) {
        found->second->SetColumns(std::move(columns));
        return S_OK;
    }
    ComPtr<DigitalAlarmDefinition> definition;
    const HRESULT hr = MakeComObject(definition);
    if (FAILED(hr)) return hr;
    definition->SetColumns(std::move(columns));
    Enter(mapsLock_, digitalAlarms_, identifier, std::move(definition));
    return S_OK;
}

HRESULT ConfigurationBuild::ApplyLimitAlarmRow(TableContext& context) {
    LimitAlarmColumns columns = LimitAlarmColumnsFrom(context.record);
    const LONG identifier = columns.identifier;
    // The internal group refuses a percent deadband outside 0 to 100, and would leave every
    // alarm of the definition without values; the nearer end is taken instead, as severities
    // and update periods are, and the person is told where.
    const double deadband = columns.deadbandPercent;
    if (!(deadband >= 0.0 && deadband <= kMostDeadbandPercent)) {
        const double taken = deadband > kMostDeadbandPercent ? kMostDeadbandPercent : 0.0;
        char written[32];
        std::snprintf(written, sizeof written, "%g", deadband);
        Notice(context, "The deadband " + std::string(written) + " of limit alarm definition " +
                            std::to_string(identifier) + " is outside 0 to 100 percent; its alarms use " +
                            (taken == 0.0 ? "0" : "100") + " percent.");
        columns.deadbandPercent = taken;
    }
    if (const auto found = limitAlarms_.find(identifier); found != limitAlarms_.end()) {
        found->second->SetColumns(std::move(columns));
        return S_OK;
    }
    ComPtr<LimitAlarmDefinition> definition;
    const HRESULT hr = MakeComObject(definition);
    if (FAILED(hr)) return hr;
    definition->SetColumns(std::move(columns));
    Enter(mapsLock_, limitAlarms_, identifier, std::move(definition));
    return S_OK;
}

HRESULT ConfigurationBuild::ApplyDeviceParametersRow(const TableRecord& record) {
    const LONG identifier = record.Integer(0);
    if (const auto found = parameterSets_.find(identifier); found != parameterSets_.end()) {
        ::ApplyDeviceParametersRow(*found->second, record);
        return S_OK;
    }
    ComPtr<DeviceParameterSet> set;
    const HRESULT hr = MakeComObject(set);
    if (FAILED(hr)) return hr;
    ::ApplyDeviceParametersRow(*set, record);
    Enter(mapsLock_, parameterSets_, identifier, std::move(set));
    return S_OK;
}
