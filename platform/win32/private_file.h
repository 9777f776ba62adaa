// A file only its owner may read, written whole or not at all: a temporary file beside it
// (mode 0600), flushed to the disk, then renamed over the old one. The file takes the owner and
// group of the directory it lies in, so that a file written by an administrator (root) into a
// service's state directory stays readable by the service that owns the directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/winerror.h"

// S_OK; E_ACCESSDENIED, E_INVALIDARG (no such directory) or E_FAIL otherwise, with the reason in
// `problem` (the system's words and the file name).
HRESULT WritePrivateFile(const std::string& path, std::string_view content, std::string& problem);
