// The registry, as the server's code calls it: the Win32 registry functions over one text file.
//
// The whole registry lives in a single file in the registry editor's export format (see
// RegistryFilePath for where). Every call re-reads the file when another process has replaced
// it, and every change is written back at once, atomically and under an advisory lock, so the
// server and the administration tool can work on the same file side by side.
//
// Behaviour follows the platform's documented rules: results are Win32 error numbers, names
// compare case-insensitively and keep the case they were created with, values come back as
// the exact bytes and type they were stored with. Handles are only ever looked up, never
// dereferenced, so a stale, closed or made-up handle gives ERROR_INVALID_HANDLE. All functions
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

using HKEY = struct RegistryKeyHandle*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPBYTE = BYTE*;

// The two predefined roots the server uses. They are always open and never closed; closing
// one is accepted and does nothing. Macros, as on the platform: a reinterpret_cast cannot be
// constexpr, and a variable would leave its use in other static initialisers to chance.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a handle. A handle without KEY_SET_VALUE / KEY_CREATE_SUB_KEY refuses
// changes with ERROR_ACCESS_DENIED; one without KEY_QUERY_VALUE / KEY_ENUMERATE_SUB_KEYS
// refuses the matching reads.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The platform's limits; longer names and larger data are refused with ERROR_INVALID_PARAMETER.
inline constexpr std::size_t kRegistryMaxKeyNameChars = 255;     // one level of a key path
inline constexpr std::size_t kRegistryMaxValueNameChars = 16383;
inline constexpr std::size_t kRegistryMaxKeyDepth = 512;         // levels below a root
inline constexpr std::size_t kRegistryMaxValueBytes = 1024 * 1024;

// Opens an existing key below `key`. A null or empty subKey opens a new handle to `key` itself.
LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);

// Opens the key, creating it and every missing level above it first. `disposition` (optional)
// tells which happened. Creating needs KEY_CREATE_SUB_KEY on `key`.
LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                    REGSAM access, void* security, HKEY* result, DWORD* disposition);

// Reads a value (null or empty name: the key's default value). With data null only the type and
// size are returned; when *dataBytes is too small the result is ERROR_MORE_DATA and *dataBytes
// holds the size needed. The bytes are returned exactly as stored: a string is not terminated
// here if it was stored without its terminating zero.
LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* dataBytes);

// Stores `dataBytes` bytes verbatim under the name with the given type (no check that they
// match the type, as on the platform).
LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD dataBytes);

LONG RegDeleteValue(HKEY key, LPCWSTR valueName);

// Deletes the sub-key with everything below it. An empty subKey deletes `key` itself; a root
// cannot be deleted. Handles still open on a deleted key then give ERROR_KEY_DELETED.
LONG RegDeleteKey(HKEY key, LPCWSTR subKey);

// Enumerates sub-keys in case-insensitive name order. *nameChars is the buffer size in
// characters on entry and the name's length without its terminator on return; a name that does
// not fit gives ERROR_MORE_DATA and leaves *nameChars as it was (names are at most
// kRegistryMaxKeyNameChars long). `className` (optional) comes back empty and `lastWriteTime`
// (optional) as zero: neither is kept.
LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                  LPWSTR className, DWORD* classChars, FILETIME* lastWriteTime);

// Enumerates values (the default value first, then case-insensitive name order); name buffer
// rules as for RegEnumKeyEx, data rules as for RegQueryValueEx.
LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* dataBytes);

LONG RegCloseKey(HKEY key);

// The file the next registry operation will use: $QUORVEL35_REGISTRY when set and not empty,
// else $XDG_STATE_HOME/quorvel35/registry.reg, else $HOME/.local/state/quorvel35/registry.reg.
// Read afresh at every operation, so a test can point the registry at its own file.
std::string RegistryFilePath();

// The last problem met with the registry file, e.g. "<file>:<line>: <what>" for a malformed
// one or "<file>: cannot write: <reason>"; empty once the file has been read cleanly again (a
// missing file is no problem). Each distinct problem is also told once on standard error.
// While the file is malformed or unreadable, reads see an empty registry and writes fail, so
// the file is never overwritten with less than it holds.
std::string RegistryLastProblem();
