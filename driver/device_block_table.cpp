#include "driver/device_block_table.h"

// The two tables the driver uses, compiled once here rather than in every user.
template class DeviceBlockTableOf<Block>;
template class DeviceBlockTableOf<BlockResult>;
