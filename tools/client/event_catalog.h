// The AE catalog lives in comclient/, below every client of the server; the client's commands
// name it as their own.
#pragma once

#include "comclient/event_catalog.h"

namespace client {
using comclient::AttributeNameOf;
using comclient::CatalogCategory;
using comclient::ChangeMaskNames;
using comclient::ConditionNameCatalog;
using comclient::ConditionStateNames;
using comclient::EventCategoryCatalog;
using comclient::EventTypeName;
using comclient::FindCatalogCategory;
}  // namespace client
