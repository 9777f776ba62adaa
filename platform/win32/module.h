// Facts about the running process: the executable's own path, as GetModuleFileName(NULL, ...)
// gives it on the target platform (both are empty when the path cannot be read), and the name of
// the user it runs as.
#pragma once

#include <string>

std::string GetModuleFileNameUtf8();
std::u16string GetModuleFileName();

// The account name of the process's effective user, as GetUserName gives it; empty when the
// user has no entry in the account database.
std::u16string GetUserName();
