#pragma once
#include "runtime/scheduler.h"
