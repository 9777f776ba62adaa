// The registry file's text: the registry editor's export format, parsed into a RegistryTree
// and written back from one. Pure functions over bytes, so the parser can be tested and fuzzed
// without touching a file.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tervane\Quorvel35 DA]
//   @="default value"
//   "Name"="text with \\ and \" escaped"
//   "Rate"=dword:000003e8
//   "Blob"=hex:01,02,03
//   "Path"=hex(2):25,00,00,00
//
// Reading accepts UTF-8 with or without a byte-order mark and UTF-16LE with one, "\n" or
// "\r\n" line ends, comment lines starting with ';' and hex lists continued over lines ending
// in '\'. Writing produces UTF-8 without a mark, "\n" line ends, keys in case-insensitive path
// order with every key present, and a form for each value that reads back to the same bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry_tree.h"

namespace registry {

inline constexpr std::string_view kRegistryFileHeader = "Windows Registry Editor Version 5.00";

// What is wrong with a file, and where: line is 1-based, 0 when the problem is not on a line.
struct ParseProblem {
    std::size_t line = 0;
    std::string what;
};

struct ParseResult {
    RegistryTree tree;                    // empty when there is a problem
    std::optional<ParseProblem> problem;  // the first problem found; parsing stops there
};

// Parses the file's bytes. Never throws on bad input and stays linear in the input's size;
// any malformation is reported as a problem.
ParseResult ParseRegistryText(std::string_view bytes);

// Writes the tree as the file's text; parsing the result gives the same content back.
std::string FormatRegistryText(const RegistryTree& tree);

}  // namespace registry
