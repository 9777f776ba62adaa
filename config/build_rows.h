// The columns of a typed row (TableRecord) moved into the objects the build makes from it.
// One function per table; the column numbers live here and nowhere else in the build.
#pragma once

#include "addrspace/scaling_conversion.h"
#include "addrspace/simulation_signal.h"
#include "config/alarm_definition.h"
#include "config/data_item_definition.h"
#include "config/device_node.h"
#include "config/device_parameter_set.h"
#include "config/table_record.h"

ScalingConversionRow ConversionRowFrom(const TableRecord& record);
SimulationSignalRow SimulationSignalRowFrom(const TableRecord& record);
DigitalAlarmColumns DigitalAlarmColumnsFrom(const TableRecord& record);
LimitAlarmColumns LimitAlarmColumnsFrom(const TableRecord& record);
// Fills the set's two records and two flags from a DeviceParameters row (key 0).
void ApplyDeviceParametersRow(DeviceParameterSet& set, const TableRecord& record);
DeviceColumns DeviceColumnsFrom(const TableRecord& record);
DataItemColumns DataItemColumnsFrom(const TableRecord& record);

// The columns that every address-space table has in some place.
struct NodeRowColumns {
    LONG identifier = 0;
    std::u16string_view name;
    LONG nodeFlags = 0;
};

// Template roots: 0 identifier, 2 name, 3 flags.
NodeRowColumns TemplateRootColumnsFrom(const TableRecord& record);

// Template folders and folders share their first six columns: 0 identifier, 1 holder (template
// root or device), 2 parent folder (0: directly in the holder), 3 name, 4 flags, 5 simulation.
struct FolderRowColumns {
    NodeRowColumns node;
    LONG holderId = 0;
    LONG parentFolderId = 0;
    bool simulation = false;
};
FolderRowColumns FolderColumnsFrom(const TableRecord& record);

// The template binding of a device (columns 17 to 21) or a folder (columns 8 to 12).
struct TemplateBindingColumns {
    bool usesTemplate1 = false;
    LONG template1Id = 0;
    bool usesTemplate2 = false;
    LONG template2Id = 0;
    LONG baseAddress = 0;
};
TemplateBindingColumns FolderTemplateBindingFrom(const TableRecord& record);
TemplateBindingColumns DeviceTemplateBindingFrom(const DeviceColumns& device);

// Data items: 0 identifier, 2 name, 3 flags.
NodeRowColumns DataItemNodeColumnsFrom(const TableRecord& record);
