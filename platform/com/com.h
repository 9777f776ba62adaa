// The COM core in one include: identifiers, IUnknown, references, the object helper, class
// objects and activation, apartments, the task allocator, enumerators, connection points and
// IPersistFile.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/classfactory.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/enumerator.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/objectcount.h"
#include "platform/com/persist.h"
#include "platform/com/taskalloc.h"
#include "platform/com/unknown.h"
