// What every program answers to --version: its own name and the version of the version data.
#pragma once

#include <string>
#include <string_view>

// "quorvel35 3.50.1": the program's name as given (not argv[0], so that a link or a path does
// not change the answer), one blank and the version.
std::string VersionLine(std::string_view programName);
