/*
 * Holds one registry handle and converts between raw value bytes and typed results. ReadDword and
 * ReadString both go through ReadBytes, then check the type and assemble little-endian bytes; the
 * two writers split values the opposite way. The handle is the only state and is passed on
 * unchecked, so a key must be opened or created before the other calls can work. Writes and
 * deletes return the Win32 error, while reads reduce a failure to an empty optional.
 */
#include "platform/registry/registry_key.h"

// Without the self check, a self-move would close the handle and end up holding null. Clearing the
// source leaves one owner to close it.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        Close();
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

// `parent` must not be a handle this object owns, unless it is a predefined root: Close runs
// before `parent` is used.
LONG RegistryKey::Open(HKEY parent, const std::u16string& subKey, REGSAM access) {
    Close();
    return RegOpenKeyEx(parent, subKey.c_str(), 0, access, &key_);
}

LONG RegistryKey::Create(HKEY parent, const std::u16string& subKey, REGSAM access, DWORD* disposition) {
    Close();
    return RegCreateKeyEx(parent, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                          disposition);
}

void RegistryKey::Close() noexcept {
    if (key_ != nullptr) RegCloseKey(key_);
    // Makes a second Close, such as the destructor's after an explicit one, do nothing.
    key_ = nullptr;
}

std::optional<std::vector<BYTE>> RegistryKey::ReadBytes(const std::u16string& name, DWORD* type) const {
    // Another process may change the value between asking its size and reading it, so the
    // read is retried a few times with the size it reports.
    std::vector<BYTE> data;
    DWORD valueType = REG_NONE;
    DWORD size = 0;
    LONG result = RegQueryValueEx(key_, name.c_str(), nullptr, &valueType, nullptr, &size);
    // Success doubles as "try again": ERROR_MORE_DATA is turned into it below, and other errors
    // end the loop. If a value grows from 10 to 20 bytes after the size query, the first read
    // fails but sets `size` to 20, and the next pass fits.
    for (int attempt = 0; attempt < 4 && result == static_cast<LONG>(ERROR_SUCCESS); ++attempt) {
        data.resize(size);
        // A zero-length value still needs a buffer pointer to be read rather than sized.
        BYTE empty = 0;
        result = RegQueryValueEx(key_, name.c_str(), nullptr, &valueType, data.empty() ? &empty : data.data(), &size);
        if (result == static_cast<LONG>(ERROR_SUCCESS)) {
            // The value may have shrunk since it was sized; this cuts the unused tail.
            data.resize(size);
            if (type != nullptr) *type = valueType;
            return data;
        }
        if (result == static_cast<LONG>(ERROR_MORE_DATA)) result = static_cast<LONG>(ERROR_SUCCESS);
    }
    return std::nullopt;
}

std::optional<DWORD> RegistryKey::ReadDword(const std::u16string& name) const {
    DWORD type = REG_NONE;
    const auto data = ReadBytes(name, &type);
    if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
    // Bytes E8 03 00 00 give 0xE8 | 0x300 = 1000. The top byte is widened first because shifting
    // it as an int could reach the sign bit.
    return static_cast<DWORD>((*data)[0] | ((*data)[1] << 8) | ((*data)[2] << 16) |
                              (static_cast<DWORD>((*data)[3]) << 24));
}

std::optional<std::u16string> RegistryKey::ReadString(const std::u16string& name) const {
    DWORD type = REG_NONE;
    const auto data = ReadBytes(name, &type);
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text;
    // An odd trailing byte is half a character and is dropped.
    for (std::size_t i = 0; i + 1 < data->size(); i += 2) {
        const auto unit = static_cast<char16_t>((*data)[i] | ((*data)[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

LONG RegistryKey::WriteString(const std::u16string& name, std::u16string_view value, DWORD type) {
    std::vector<BYTE> data;
    data.reserve(value.size() * 2 + 2);
    for (const char16_t unit : value) {
        data.push_back(static_cast<BYTE>(unit & 0xFF));
        data.push_back(static_cast<BYTE>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    // The limit includes the terminator, so n units need 2n + 2 bytes.
    if (data.size() > kRegistryMaxValueBytes) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return RegSetValueEx(key_, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LONG RegistryKey::WriteDword(const std::u16string& name, DWORD value) {
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    return RegSetValueEx(key_, name.c_str(), 0, REG_DWORD, data, sizeof data);
}

LONG RegistryKey::DeleteValue(const std::u16string& name) { return RegDeleteValue(key_, name.c_str()); }

LONG RegistryKey::DeleteSubKey(const std::u16string& subKey) {
    // An empty name would delete this key itself; that is never what a caller of this means.
    if (subKey.empty()) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return RegDeleteKey(key_, subKey.c_str());
}

std::vector<std::u16string> RegistryKey::EnumerateSubKeys() const {
    std::vector<std::u16string> names;
    char16_t buffer[kRegistryMaxKeyNameChars + 1];
    for (DWORD index = 0;; ++index) {
        // Capacity on the way in, name length on the way out, so it must be reset for each call.
        DWORD chars = static_cast<DWORD>(std::size(buffer));
        if (RegEnumKeyEx(key_, index, buffer, &chars, nullptr, nullptr, nullptr, nullptr) != static_cast<LONG>(ERROR_SUCCESS))
            break;
        names.emplace_back(buffer, chars);
    }
    return names;
}

std::vector<std::u16string> RegistryKey::EnumerateValueNames() const {
    std::vector<std::u16string> names;
    std::u16string buffer(kRegistryMaxValueNameChars + 1, u'\0');
    // Any error ends the loop, so a failure midway returns the names gathered so far. The default
    // value appears as an empty name.
    for (DWORD index = 0;; ++index) {
        DWORD chars = static_cast<DWORD>(buffer.size());
        if (RegEnumValue(key_, index, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr) !=
            static_cast<LONG>(ERROR_SUCCESS))
            break;
        names.emplace_back(buffer.data(), chars);
    }
    return names;
}
