// The seam between the host and its client-kind sides lives in runtime/, below both sides:
// the AE side implements it too and must not reach into the DA side for it.
#pragma once

#include "runtime/server_side.h"
