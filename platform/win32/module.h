// The running executable's own path, as GetModuleFileName(NULL, ...) gives it on the target
// platform. Both are empty when the path cannot be read.
#pragma once

#include <string>

std::string GetModuleFileNameUtf8();
std::u16string GetModuleFileName();
