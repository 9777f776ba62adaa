#include "driver/plc_area.h"

namespace plc {
namespace {

constexpr std::array<AreaInfo, kAreaCount> kAreas = {{
    {true, 0x00, 0x80},   // 0
    {false, 0x00, 0x00},  // 1
    {true, 0x01, 0x81},   // 2
    {false, 0x01, 0x01},  // 3
    {true, 0x02, 0x82},   // 4
    {false, 0x02, 0x02},  // 5
    {true, 0x04, 0x84},   // 6
    {false, 0x04, 0x04},  // 7
    {true, 0x08, 0x88},   // 8
    {false, 0x08, 0x08},  // 9
    {false, 0xFF, 0xFF},  // 10
    {false, 0xFF, 0xFF},  // 11
    {false, 0xFF, 0xFF},  // 12
}};

}  // namespace

HRESULT GetAreaInfo(LONG areaCode, AreaInfo& info) noexcept {
    if (!IsValidArea(areaCode)) return E_INVALIDARG;
    info = kAreas[static_cast<std::size_t>(areaCode)];
    return S_OK;
}

}  // namespace plc
