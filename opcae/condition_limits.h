// The limits of the limit conditions, as the vendor interface IQVConditionLimits of the AE
// server object tells them (opc/condition_limits.h): taken from the limit alarm definition
// that the source's data item names in the running configuration, the same object its alarm
// source evaluates against.
#pragma once

#include <string_view>

#include "config/alarm_definition.h"
#include "opc/condition_limits.h"
#include "opcae/event_server.h"

// The definition's columns for the "LIMIT_EXCEEDED" condition of `source`. E_INVALIDARG when
// the event server has no such condition, or the source's data item (in the configuration the
// server runs) does not take part in alarms or names no limit definition.
HRESULT FindConditionLimits(COPCEventServer& server, std::u16string_view source, LimitAlarmColumns& columns);

// IQVConditionLimits::GetConditionLimits on `server`.
HRESULT GetConditionLimits(COPCEventServer& server, DWORD count, LPWSTR* sources, QVCONDITIONLIMITS** limits,
                           HRESULT** errors);
