#pragma once
#include "runtime/clock.h"
#include "host/server_host.h"
