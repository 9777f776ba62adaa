/*
 * Implements the registry calls over a tree of keys that a store reads and updates. A call checks
 * its pointer arguments, then WithKey takes the one process-wide mutex and turns the handle into a
 * root, a path and an access mask. The operation then checks names and, where it applies, rights,
 * finds the key in the current tree and copies results out. Changes run inside the store's Update,
 * whose callback edits the tree and reports through `changed` whether anything differs. The mutex
 * is not recursive, so an operation must not call another registry function that locks it.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry_store.h"
#include "platform/registry/registry_tree.h"

namespace {

using registry::RegistryNode;
using registry::RegistryTree;
using registry::RegistryValue;
using registry::Root;

// What a handle stands for: a key named by its path, not a node in memory, because the tree
// is rebuilt whenever another process changes the file. A key deleted under an open handle is
// noticed when the path no longer leads anywhere.
struct OpenKey {
    Root root = Root::LocalMachine;
    std::vector<std::u16string> path;
    // The rights fixed when the handle was made, with MAXIMUM_ALLOWED already expanded. Later
    // calls test this mask.
    REGSAM access = 0;
};

// RegDeleteKey tests for overlap with this mask, so any one of the three rights is enough.
constexpr REGSAM kAnyWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */;

// Maps handle numbers to open keys. It has no lock of its own, so callers hold the RegistryState
// mutex. Pointers from Find survive an Add, because an unordered_map keeps its elements in place
// when it rehashes; the open and create calls rely on this when they add a handle while still
// using the one they were given.
class HandleTable {
public:
    HKEY Add(OpenKey key) {
        // Handle numbers are never reused, so a stale handle cannot reach a key opened later;
        // they step by 4 like pointers and stay clear of the predefined roots' numbers.
        nextHandle_ += 4;
        // The step from 0x7FFFFFFC would give 0x80000000, inside the reserved range, so the next
        // handle becomes 0x80000100 instead.
        if (nextHandle_ >= 0x80000000u && nextHandle_ < 0x80000100u) nextHandle_ = 0x80000100u;
        open_.emplace(nextHandle_, std::move(key));
        return reinterpret_cast<HKEY>(nextHandle_);
    }
    OpenKey* Find(HKEY key) {
        const auto found = open_.find(reinterpret_cast<std::uintptr_t>(key));
        return found == open_.end() ? nullptr : &found->second;
    }
    bool Remove(HKEY key) { return open_.erase(reinterpret_cast<std::uintptr_t>(key)) != 0; }

private:
    std::uintptr_t nextHandle_ = 0x10000;
    std::unordered_map<std::uintptr_t, OpenKey> open_;
};

// One mutex covers both the store and the handle table, so a handle cannot be closed by another
// thread while an operation is using its OpenKey.
struct RegistryState {
    std::mutex mutex;
    registry::RegistryStore store;
    HandleTable handles;
};

// Never destroyed: a tool's static RegistryKey may close its handle while the program's
// static objects are being torn down, after this one would otherwise be gone.
RegistryState& State() {
    // A union does not destroy its members by itself, so the empty destructor leaves `state` alive
    // at exit. The constructor has to start it explicitly for the same reason.
    union Holder {
        Holder() : state() {}
        ~Holder() {}
        RegistryState state;
    };
    static Holder holder;
    return holder.state;
}

// Reads a caller's zero-terminated name, refusing (rather than reading on without end) one
// that is not terminated within the longest name the registry allows.
std::optional<std::u16string_view> ReadName(LPCWSTR text, std::size_t maxChars) {
    // A null name reads as the empty name, which stands for the key itself in a subkey argument
    // and for the unnamed value in a value argument.
    if (text == nullptr) return std::u16string_view();
    std::size_t length = 0;
    while (text[length] != 0) {
        // Exactly maxChars characters are accepted. With a limit of 3, "abc" passes and "abcd" is
        // refused at its fourth character, before anything further is read.
        if (++length > maxChars) return std::nullopt;
    }
    return std::u16string_view(text, length);
}

// Room for the deepest path with every name at full length, counting one backslash for each level.
constexpr std::size_t kMaxSubKeyPathChars = kRegistryMaxKeyDepth * (kRegistryMaxKeyNameChars + 1);

// Splits "A\B\C" into its levels. One trailing backslash is tolerated; an empty level, a
// leading backslash or a bad name are not.
std::optional<std::vector<std::u16string>> SplitSubKey(LPCWSTR subKey) {
    const auto text = ReadName(subKey, kMaxSubKeyPathChars);
    if (!text) return std::nullopt;
    std::u16string_view rest = *text;
    // "A\B\" becomes "A\B" and yields the levels A and B. Only one backslash is dropped, so "A\\"
    // still ends in an empty level.
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    std::vector<std::u16string> levels;
    if (rest.empty()) {
        // No levels at all is a valid answer: the path names the key that the handle already
        // stands for.
        if (text->empty()) return levels;
        return std::nullopt;  // just "\"
    }
    for (;;) {
        const std::size_t slash = rest.find(u'\\');
        const std::u16string_view name = rest.substr(0, slash);
        if (!registry::IsValidKeyName(name)) return std::nullopt;
        levels.emplace_back(name);
        if (slash == std::u16string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return levels;
}

std::optional<std::u16string_view> ReadValueName(LPCWSTR name) {
    const auto text = ReadName(name, kRegistryMaxValueNameChars);
    if (!text || !registry::IsValidValueName(*text)) return std::nullopt;
    return text;
}

// Runs one registry call: resolves the handle (roots have every right) and holds the lock.
template <typename Operation>
LONG WithKey(HKEY key, Operation operation) {
    RegistryState& state = State();
    std::lock_guard guard(state.mutex);
    // Predefined roots have no entry in the handle table. This local OpenKey with an empty path
    // stands in for one and lives just as long as the call.
    OpenKey rootKey;
    const OpenKey* openKey = nullptr;
    if (key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE) {
        rootKey.root = key == HKEY_CLASSES_ROOT ? Root::ClassesRoot : Root::LocalMachine;
        rootKey.access = KEY_ALL_ACCESS;
        openKey = &rootKey;
    } else {
        openKey = state.handles.Find(key);
    }
    // Closed, unknown and null handles all end here, before the operation runs.
    if (openKey == nullptr) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    return operation(state, *openKey);
}

// Gives each return statement of an operation the same type, which the lambdas need for their
// return type to be deduced.
constexpr LONG Result(DWORD error) noexcept { return static_cast<LONG>(error); }

REGSAM EffectiveAccess(REGSAM access) noexcept { return (access & MAXIMUM_ALLOWED) ? KEY_ALL_ACCESS : access; }

// The key a handle stands for in a tree (nullptr once it has been deleted).
RegistryNode* Resolve(RegistryTree& tree, const OpenKey& key) {
    return registry::FindPath(tree.RootNode(key.root), key.path);
}

const RegistryNode* Resolve(const RegistryTree& tree, const OpenKey& key) {
    return registry::FindPath(tree.RootNode(key.root), key.path);
}

std::vector<std::u16string> Joined(const std::vector<std::u16string>& base, const std::vector<std::u16string>& more) {
    std::vector<std::u16string> path = base;
    path.insert(path.end(), more.begin(), more.end());
    return path;
}

// The query rules shared by RegQueryValueEx and RegEnumValue.
LONG CopyValueOut(const RegistryValue& value, DWORD* type, BYTE* data, DWORD* dataBytes) {
    // The type is reported before any size check, so a caller learns it even when the buffer is
    // too small or no size was asked for.
    if (type != nullptr) *type = value.type;
    if (dataBytes == nullptr) return Result(ERROR_SUCCESS);
    const auto size = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        // For a 10-byte value, a 4-byte buffer stays untouched, the size becomes 10 and the call
        // returns ERROR_MORE_DATA. With null `data` the size also becomes 10, but the call
        // succeeds, so a caller can ask for the size first.
        if (*dataBytes < size) {
            *dataBytes = size;
            return Result(ERROR_MORE_DATA);
        }
        std::copy(value.data.begin(), value.data.end(), data);
    }
    *dataBytes = size;
    return Result(ERROR_SUCCESS);
}

// Copies a name with its terminator into a caller's buffer of *chars characters.
LONG CopyNameOut(std::u16string_view name, LPWSTR buffer, DWORD* chars) {
    // On input *chars counts the terminator, on output it does not: "Port" needs 5 and reports 4.
    // When the buffer is too small, *chars keeps its input value, so unlike CopyValueOut this does
    // not tell the caller the size needed.
    if (*chars < name.size() + 1) return Result(ERROR_MORE_DATA);
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *chars = static_cast<DWORD>(name.size());
    return Result(ERROR_SUCCESS);
}

}  // namespace

// Finds an existing key and makes a new handle for it. Even an empty subkey gives a separate
// handle, so each successful open needs its own RegCloseKey. The result is set to null before any
// lookup, so a failed call leaves no stale handle behind.
LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
    if (result == nullptr) return Result(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        const auto levels = SplitSubKey(subKey);
        if (!levels) return Result(ERROR_INVALID_PARAMETER);
        std::vector<std::u16string> path = Joined(openKey.path, *levels);
        // The handle's own key is looked up first and the subkey from there, which tells a key
        // deleted under the handle (ERROR_KEY_DELETED) from a subkey that does not exist
        // (ERROR_FILE_NOT_FOUND).
        const RegistryNode* base = Resolve(state.store.Read(), openKey);
        if (base == nullptr) return Result(ERROR_KEY_DELETED);
        if (registry::FindPath(*base, *levels) == nullptr) return Result(ERROR_FILE_NOT_FOUND);
        *result = state.handles.Add(OpenKey{openKey.root, std::move(path), EffectiveAccess(access)});
        return Result(ERROR_SUCCESS);
    });
}

LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*className*/, DWORD /*options*/,
                    REGSAM access, void* /*security*/, HKEY* result, DWORD* disposition) {
    // Volatile keys are kept like the others: nothing here outlives a restart differently.
    if (result == nullptr || subKey == nullptr) return Result(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        const auto levels = SplitSubKey(subKey);
        // The depth limit applies to the whole path from the root: a handle 3 levels down with
        // "A\B" counts as 5.
        if (!levels || openKey.path.size() + levels->size() > kRegistryMaxKeyDepth)
            return Result(ERROR_INVALID_PARAMETER);
        std::vector<std::u16string> path = Joined(openKey.path, *levels);
        bool created = false;
        const RegistryNode* base = Resolve(state.store.Read(), openKey);
        if (base == nullptr) return Result(ERROR_KEY_DELETED);
        // When the key already exists, neither the create right nor an Update is needed, and the
        // call acts as a plain open.
        if (registry::FindPath(*base, *levels) == nullptr) {
            if ((openKey.access & KEY_CREATE_SUB_KEY) == 0) return Result(ERROR_ACCESS_DENIED);
            const LONG written = state.store.Update([&](RegistryTree& tree, bool& changed) {
                // The key is looked up again in the tree being updated. `base` belongs to the tree
                // that Read gave and must not be carried into the change.
                RegistryNode* node = Resolve(tree, openKey);
                if (node == nullptr) return Result(ERROR_KEY_DELETED);
                // Walks down from the handle's key and adds only what is missing. If A exists and
                // "A\B\C" is asked for, B and C are created, and one new level is enough to report
                // REG_CREATED_NEW_KEY.
                for (const std::u16string& name : *levels) {
                    RegistryNode* next = node->FindSubKey(name);
                    if (next == nullptr) {
                        next = &node->SubKeyCreatingIfMissing(name);
                        changed = true;
                    }
                    node = next;
                }
                created = changed;
                return Result(ERROR_SUCCESS);
            });
            // A failed update returns before a handle is added, so the result stays null and the
            // disposition is not written.
            if (written != Result(ERROR_SUCCESS)) return written;
        }
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = state.handles.Add(OpenKey{openKey.root, std::move(path), EffectiveAccess(access)});
        return Result(ERROR_SUCCESS);
    });
}

LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes) {
    // A buffer without a size is refused, since nothing would limit the copy. A size without a
    // buffer is a valid size query.
    if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) return Result(ERROR_INVALID_PARAMETER);
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & KEY_QUERY_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
        const auto name = ReadValueName(valueName);
        if (!name) return Result(ERROR_INVALID_PARAMETER);
        const RegistryNode* node = Resolve(state.store.Read(), openKey);
        if (node == nullptr) return Result(ERROR_KEY_DELETED);
        const auto found = node->values.find(*name);
        if (found == node->values.end()) return Result(ERROR_FILE_NOT_FOUND);
        return CopyValueOut(found->second, type, data, dataBytes);
    });
}

LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD dataBytes) {
    // Null data with 0 bytes is allowed and stores an empty value. The size limit is checked
    // before the bytes are copied into the vector.
    if ((data == nullptr && dataBytes != 0) || dataBytes > kRegistryMaxValueBytes)
        return Result(ERROR_INVALID_PARAMETER);
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & KEY_SET_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
        const auto name = ReadValueName(valueName);
        if (!name) return Result(ERROR_INVALID_PARAMETER);
        RegistryValue value{type, std::vector<BYTE>(data, data + dataBytes)};
        return state.store.Update([&](RegistryTree& tree, bool& changed) {
            RegistryNode* node = Resolve(tree, openKey);
            if (node == nullptr) return Result(ERROR_KEY_DELETED);
            const auto found = node->values.find(*name);
            if (found != node->values.end()) {
                // Setting what is already there leaves the file alone: the server writes its
                // settings at every start, and an unchanged file should stay untouched.
                changed = found->second != value;
                // The comparison has to come before this move, which takes the contents out of
                // `value`.
                found->second = std::move(value);
            } else {
                node->values.emplace(std::u16string(*name), std::move(value));
                changed = true;
            }
            return Result(ERROR_SUCCESS);
        });
    });
}

LONG RegDeleteValue(HKEY key, LPCWSTR valueName) {
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & KEY_SET_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
        const auto name = ReadValueName(valueName);
        if (!name) return Result(ERROR_INVALID_PARAMETER);
        return state.store.Update([&](RegistryTree& tree, bool& changed) {
            RegistryNode* node = Resolve(tree, openKey);
            if (node == nullptr) return Result(ERROR_KEY_DELETED);
            const auto found = node->values.find(*name);
            // Returns with `changed` not set, so a missing value is an error and not a change to
            // the tree.
            if (found == node->values.end()) return Result(ERROR_FILE_NOT_FOUND);
            node->values.erase(found);
            changed = true;
            return Result(changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        });
    });
}

// Removes the key from its parent's list of subkeys, so the path is rebuilt from the root. An
// empty subkey deletes the handle's own key: a handle on A\B with "" gives the leaf B and the
// parent path A. Handles open on the deleted key stay in the table, and later calls that look the
// key up get ERROR_KEY_DELETED.
LONG RegDeleteKey(HKEY key, LPCWSTR subKey) {
    if (subKey == nullptr) return Result(ERROR_INVALID_PARAMETER);
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & kAnyWriteAccess) == 0) return Result(ERROR_ACCESS_DENIED);
        const auto levels = SplitSubKey(subKey);
        if (!levels) return Result(ERROR_INVALID_PARAMETER);
        std::vector<std::u16string> path = Joined(openKey.path, *levels);
        if (path.empty()) return Result(ERROR_ACCESS_DENIED);  // a root stays
        const std::u16string leaf = path.back();
        path.pop_back();
        return state.store.Update([&](RegistryTree& tree, bool& changed) {
            if (Resolve(tree, openKey) == nullptr) return Result(ERROR_KEY_DELETED);
            RegistryNode* parent = registry::FindPath(tree.RootNode(openKey.root), path);
            // A missing parent and a missing leaf both leave `changed` false and end as
            // ERROR_FILE_NOT_FOUND.
            changed = parent != nullptr && parent->subKeys.erase(leaf) != 0;
            return Result(changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        });
    });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* /*reserved*/, LPWSTR className,
                  DWORD* classChars, FILETIME* lastWriteTime) {
    if (name == nullptr || nameChars == nullptr) return Result(ERROR_INVALID_PARAMETER);
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & KEY_ENUMERATE_SUB_KEYS) == 0) return Result(ERROR_ACCESS_DENIED);
        const RegistryNode* node = Resolve(state.store.Read(), openKey);
        if (node == nullptr) return Result(ERROR_KEY_DELETED);
        // The index is a position in the tree as it is now, and nothing is remembered between
        // calls. Keys added or deleted during an enumeration can shift the later positions, so a
        // caller may skip a key or see one twice.
        if (index >= node->subKeys.size()) return Result(ERROR_NO_MORE_ITEMS);
        const auto entry = std::next(node->subKeys.begin(), static_cast<std::ptrdiff_t>(index));
        const LONG copied = CopyNameOut(entry->first, name, nameChars);
        if (copied != Result(ERROR_SUCCESS)) return copied;
        // No class name or write time is taken from the tree: the class is reported as empty and
        // the time as zero.
        if (className != nullptr && classChars != nullptr && *classChars > 0) className[0] = 0;
        if (classChars != nullptr) *classChars = 0;
        if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
        return Result(ERROR_SUCCESS);
    });
}

LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataBytes) {
    if (name == nullptr || nameChars == nullptr || reserved != nullptr || (data != nullptr && dataBytes == nullptr))
        return Result(ERROR_INVALID_PARAMETER);
    return WithKey(key, [&](RegistryState& state, const OpenKey& openKey) {
        if ((openKey.access & KEY_QUERY_VALUE) == 0) return Result(ERROR_ACCESS_DENIED);
        const RegistryNode* node = Resolve(state.store.Read(), openKey);
        if (node == nullptr) return Result(ERROR_KEY_DELETED);
        if (index >= node->values.size()) return Result(ERROR_NO_MORE_ITEMS);
        const auto entry = std::next(node->values.begin(), static_cast<std::ptrdiff_t>(index));
        const LONG copied = CopyNameOut(entry->first, name, nameChars);
        if (copied != Result(ERROR_SUCCESS)) return copied;
        // The name has already been written when this reports ERROR_MORE_DATA, and *nameChars then
        // holds its length. Before trying again the caller must restore the buffer size: after
        // "Port" it holds 4, while the copy needs 5.
        return CopyValueOut(entry->second, type, data, dataBytes);
    });
}

LONG RegCloseKey(HKEY key) {
    // Roots are not in the handle table, so closing one succeeds without effect and the root stays
    // usable.
    if (key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE) return Result(ERROR_SUCCESS);
    RegistryState& state = State();
    std::lock_guard guard(state.mutex);
    // Only the handle goes; the key stays in the tree. Closing the same handle a second time gives
    // ERROR_INVALID_HANDLE, because its number is not given out again.
    return Result(state.handles.Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

std::string RegistryFilePath() { return registry::ResolveRegistryFilePath(); }

// Takes the same mutex as the registry calls, because they can change the store's state. The text
// is returned by value and stays valid after the lock is released.
std::string RegistryLastProblem() {
    RegistryState& state = State();
    std::lock_guard guard(state.mutex);
    return state.store.LastProblem();
}
