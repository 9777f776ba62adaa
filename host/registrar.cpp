/*
 * Reads a registry script into trees of nodes, then walks the trees to write or remove the
 * entries. The whole script is parsed before the registry is touched, so a syntax error changes
 * nothing. The walk follows script order and stops at the first registry failure; what was done
 * before it stays done. Replacements must be added before a run, since the parser puts them in
 * while it reads names and data.
 */
#include "host/registrar.h"

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/win32/text.h"

namespace {

// Normal keys are created on registering and deleted on unregistering. NoRemove keys survive
// unregistering, and only their contents are processed. ForceRemove keys are deleted and made anew
// on registering. Delete keys are removed in both directions and never created.
enum class Removal { Normal, NoRemove, ForceRemove, Delete };

// The bytes are already in the form the registry stores, so writing needs no further conversion.
struct Value {
    DWORD type = REG_SZ;
    std::vector<BYTE> bytes;
};

// A named value has a value and no children. A key may have a default value, children, both or
// neither.
struct Node {
    bool isNamedValue = false;  // a `val` line
    Removal removal = Removal::Normal;
    std::u16string name;
    std::optional<Value> value;  // the key's default value, or the named value
    std::vector<Node> children;
};

struct Root {
    HKEY key;
    std::vector<Node> children;
};

// Limits the recursion of the parser, and with it that of the two tree walks. A root's block is
// depth 1, so 31 blocks can nest inside it and the next one fails.
constexpr std::size_t kMaxDepth = 32;

// A recursive descent parser with one shared position. A routine that returns false ends the
// parse, and false travels up unchanged. The text and the replacements are only referenced and
// must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, const std::map<std::u16string, std::u16string>& replacements)
        : text_(text), replacements_(replacements) {}

    // Root words are compared as written, without quotes or replacements. A script that is empty
    // or blank succeeds with no roots.
    bool Parse(std::vector<Root>& roots) {
        SkipBlanks();
        while (position_ < text_.size()) {
            std::string word;
            if (!ReadBareWord(word)) return Fail("expected a root key");
            Root root{nullptr, {}};
            if (word == "HKCR" || word == "HKEY_CLASSES_ROOT")
                root.key = HKEY_CLASSES_ROOT;
            else if (word == "HKLM" || word == "HKEY_LOCAL_MACHINE")
                root.key = HKEY_LOCAL_MACHINE;
            else
                return Fail("unknown root key '" + word + "'");
            if (!Expect('{') || !ParseEntries(root.children, 1)) return false;
            roots.push_back(std::move(root));
            SkipBlanks();
        }
        return true;
    }

    const std::string& Error() const { return error_; }

private:
    // Entered just after a '{'; consumes everything up to and including the matching '}'.
    bool ParseEntries(std::vector<Node>& entries, std::size_t depth) {
        if (depth > kMaxDepth) return Fail("keys nested too deeply");
        for (;;) {
            SkipBlanks();
            if (position_ >= text_.size()) return Fail("missing '}'");
            if (text_[position_] == '}') {
                ++position_;
                return true;
            }
            Node node;
            std::u16string name;
            bool quoted = false;
            if (!ReadName(name, quoted)) return false;
            // The special words count only when bare, so a key that is itself called val can be
            // written as 'val' in quotes.
            if (!quoted) {
                if (name == u"NoRemove" || name == u"ForceRemove" || name == u"Delete") {
                    node.removal = name == u"NoRemove" ? Removal::NoRemove : name == u"ForceRemove" ? Removal::ForceRemove : Removal::Delete;
                    if (!ReadName(name, quoted)) return false;
                } else if (name == u"val") {
                    node.isNamedValue = true;
                    if (!ReadName(name, quoted)) return false;
                }
            }
            node.name = std::move(name);
            SkipBlanks();
            if (Peek('=')) {
                ++position_;
                Value value;
                if (!ReadValue(value)) return false;
                node.value = std::move(value);
            } else if (node.isNamedValue) {
                return Fail("'val' needs '= <type> <data>'");
            }
            SkipBlanks();
            // A '{' after a named value is left unread, and the next round rejects it because no
            // name can start there.
            if (!node.isNamedValue && Peek('{')) {
                ++position_;
                if (!ParseEntries(node.children, depth + 1)) return false;
            }
            entries.push_back(std::move(node));
        }
    }

    bool ReadValue(Value& value) {
        std::string type;
        if (!ReadBareWord(type)) return Fail("expected a value type (s, d or b)");
        std::u16string data;
        bool quoted = false;
        // The data is read like a name, so quotes and replacements work for numbers and binary
        // data too.
        if (!ReadName(data, quoted)) return false;
        if (type == "s") {
            value.type = REG_SZ;
            // The terminator belongs to the stored size: the text AB becomes the six bytes 41 00
            // 42 00 00 00.
            data.push_back(u'\0');
            value.bytes.resize(data.size() * 2);
            for (std::size_t i = 0; i < data.size(); ++i) {
                value.bytes[2 * i] = static_cast<BYTE>(data[i] & 0xFF);
                value.bytes[2 * i + 1] = static_cast<BYTE>(data[i] >> 8);
            }
            return true;
        }
        if (type == "d") {
            const std::string digits = Utf16ToUtf8(data);
            std::size_t used = 0;
            unsigned long long number = 0;
            try {
                // Base 0 takes the base from the prefix: 16 is sixteen, 0x10 is sixteen and 010 is
                // eight. Empty or non-numeric text throws and is turned into the error below.
                number = std::stoull(digits, &used, 0);
            } catch (...) {
                used = 0;
            }
            // Comparing `used` with the length rejects trailing characters: for 12x only 2 of 3
            // are used. The upper limit keeps the number within 32 bits.
            if (used == 0 || used != digits.size() || number > 0xFFFFFFFFull) return Fail("bad number '" + digits + "'");
            value.type = REG_DWORD;
            // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
            for (int i = 0; i < 4; ++i) value.bytes.push_back(static_cast<BYTE>(number >> (8 * i)));
            return true;
        }
        if (type == "b") {
            if (data.size() % 2 != 0) return Fail("binary data needs pairs of hex digits");
            value.type = REG_BINARY;
            // Two digits make one byte, the high half first: 0aFF gives 10 and 255. Empty quoted
            // data gives a value of no bytes.
            for (std::size_t i = 0; i < data.size(); i += 2) {
                const int high = HexValue(data[i]);
                const int low = HexValue(data[i + 1]);
                if (high < 0 || low < 0) return Fail("bad hex digit in binary data");
                value.bytes.push_back(static_cast<BYTE>(high * 16 + low));
            }
            return true;
        }
        return Fail("unknown value type '" + type + "'");
    }

    static int HexValue(char16_t c) {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    }

    // A bare word or a 'quoted' text, with %NAME% replaced.
    bool ReadName(std::u16string& name, bool& quoted) {
        // Blanks must go first, because the test for a quote looks only at the current character.
        SkipBlanks();
        std::string raw;
        quoted = Peek('\'');
        if (quoted) {
            ++position_;
            for (;;) {
                if (position_ >= text_.size()) return Fail("unterminated quoted text");
                const char c = text_[position_++];
                if (c == '\'') {
                    // A doubled quote stands for one quote inside the text: 'it''s' reads as it's.
                    // A single one ends the text.
                    if (Peek('\'')) {
                        raw += '\'';
                        ++position_;
                        continue;
                    }
                    break;
                }
                if (c == '\n') return Fail("line break inside quoted text");
                raw += c;
            }
        } else if (!ReadBareWord(raw)) {
            return Fail("expected a name");
        }
        return Substitute(raw, name);
    }

    // Stops before a blank, a brace, '=' or a quote and leaves that character for the caller. An
    // empty word returns false without setting an error, so each caller words its own.
    bool ReadBareWord(std::string& word) {
        SkipBlanks();
        const std::size_t start = position_;
        while (position_ < text_.size()) {
            const char c = text_[position_];
            // The cast matters for UTF-8 text: isspace is undefined for the negative values a
            // plain char can hold.
            if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == '=' || c == '\'') break;
            ++position_;
        }
        word.assign(text_.substr(start, position_ - start));
        return !word.empty();
    }

    // Replaces each %NAME% and turns %% into a single percent sign. With MODULE set to x,
    // a%MODULE%%% becomes ax%. Inserted text is not scanned again, so a percent sign in a
    // replacement stays as it is.
    bool Substitute(const std::string& raw, std::u16string& out) {
        const std::u16string text = Utf8ToUtf16(raw);
        out.clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != u'%') {
                out += text[i];
                continue;
            }
            const std::size_t end = text.find(u'%', i + 1);
            if (end == std::u16string::npos) return Fail("unmatched '%' in '" + raw + "'");
            const std::u16string key = text.substr(i + 1, end - i - 1);
            if (key.empty()) {
                out += u'%';
            } else {
                const auto found = replacements_.find(key);
                if (found == replacements_.end()) return Fail("unknown replacement '%" + Utf16ToUtf8(key) + "%'");
                out += found->second;
            }
            // Continues from the closing percent sign, which the loop's own step then passes.
            i = end;
        }
        return true;
    }

    void SkipBlanks() {
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    }
    bool Peek(char c) const { return position_ < text_.size() && text_[position_] == c; }
    bool Expect(char c) {
        SkipBlanks();
        if (!Peek(c)) return Fail(std::string("expected '") + c + "'");
        ++position_;
        return true;
    }
    // Keeps only the first error, which is the one nearest the cause, and always returns false so
    // that callers can return its result directly. The line number is 1 plus the line breaks
    // before the current position.
    bool Fail(const std::string& what) {
        if (error_.empty()) {
            std::size_t line = 1;
            for (std::size_t i = 0; i < position_ && i < text_.size(); ++i)
                if (text_[i] == '\n') ++line;
            error_ = "line " + std::to_string(line) + ": " + what;
        }
        return false;
    }

    std::string_view text_;
    const std::map<std::u16string, std::u16string>& replacements_;
    std::size_t position_ = 0;
    std::string error_;
};

// Closes an opened key on every way out of a walk. The predefined root keys are passed as plain
// handles and are never closed here.
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

HRESULT FromRegistry(LONG result) { return HResultFromWin32(static_cast<DWORD>(result)); }

// An entry that is already absent counts as removed, so unregistering twice, or after a partial
// registration, still succeeds.
bool IsGone(LONG result) { return result == static_cast<LONG>(ERROR_FILE_NOT_FOUND) || result == static_cast<LONG>(ERROR_PATH_NOT_FOUND); }

// A null name writes the key's default value.
HRESULT SetValue(HKEY key, const std::u16string* name, const Value& value) {
    return FromRegistry(RegSetValueEx(key, name != nullptr ? name->c_str() : nullptr, 0, value.type, value.bytes.data(),
                                      static_cast<DWORD>(value.bytes.size())));
}

HRESULT RegisterEntries(HKEY parent, const std::vector<Node>& entries) {
    for (const Node& node : entries) {
        if (node.isNamedValue) {
            // The parser refuses a named value without data, so the optional is always filled
            // here.
            const HRESULT hr = SetValue(parent, &node.name, *node.value);
            if (FAILED(hr)) return hr;
            continue;
        }
        // Deleting first means that a ForceRemove key starts without its old values. A Delete key
        // ends here, and its children are not looked at.
        if (node.removal == Removal::ForceRemove || node.removal == Removal::Delete) {
            const LONG deleted = RegDeleteKey(parent, node.name.c_str());
            if (deleted != static_cast<LONG>(ERROR_SUCCESS) && !IsGone(deleted)) return FromRegistry(deleted);
            if (node.removal == Removal::Delete) continue;
        }
        HKEY raw = nullptr;
        // Opens the key when it exists already, so registering again overwrites the listed values
        // and leaves others alone.
        const LONG created = RegCreateKeyEx(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
        if (created != static_cast<LONG>(ERROR_SUCCESS)) return FromRegistry(created);
        // The handle must stay open until the children are done, since they are created relative
        // to it.
        KeyHandle key(raw);
        if (node.value) {
            const HRESULT hr = SetValue(key.get(), nullptr, *node.value);
            if (FAILED(hr)) return hr;
        }
        const HRESULT hr = RegisterEntries(key.get(), node.children);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT UnregisterEntries(HKEY parent, const std::vector<Node>& entries) {
    for (const Node& node : entries) {
        if (node.isNamedValue) {
            // Reached only for values directly under a root or a NoRemove key; the walk does not
            // enter other keys.
            const LONG deleted = RegDeleteValue(parent, node.name.c_str());
            if (deleted != static_cast<LONG>(ERROR_SUCCESS) && !IsGone(deleted)) return FromRegistry(deleted);
            continue;
        }
        if (node.removal != Removal::NoRemove) {
            const LONG deleted = RegDeleteKey(parent, node.name.c_str());
            if (deleted != static_cast<LONG>(ERROR_SUCCESS) && !IsGone(deleted)) return FromRegistry(deleted);
            continue;
        }
        HKEY raw = nullptr;
        const LONG opened = RegOpenKeyEx(parent, node.name.c_str(), 0, KEY_ALL_ACCESS, &raw);
        // Without the key there is nothing below it to remove, so the walk goes on with the next
        // entry.
        if (IsGone(opened)) continue;
        if (opened != static_cast<LONG>(ERROR_SUCCESS)) return FromRegistry(opened);
        KeyHandle key(raw);
        const HRESULT hr = UnregisterEntries(key.get(), node.children);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

// The name is given without percent signs and must match the script's spelling exactly, including
// case. Adding a name again replaces its value.
void Registrar::AddReplacement(std::u16string name, std::u16string value) { replacements_[std::move(name)] = std::move(value); }

HRESULT Registrar::Register(std::string_view script) { return Run(script, true); }

HRESULT Registrar::Unregister(std::string_view script) { return Run(script, false); }

HRESULT Registrar::Run(std::string_view script, bool registering) {
    // Clears the text of an earlier run, so an error text always belongs to the latest one.
    // Running out of memory returns its code and leaves the text as it stands.
    lastError_.clear();
    std::vector<Root> roots;
    Parser parser(script, replacements_);
    try {
        if (!parser.Parse(roots)) {
            lastError_ = parser.Error();
            return HResultFromWin32(ERROR_BAD_FORMAT);
        }
        for (const Root& root : roots) {
            const HRESULT hr = registering ? RegisterEntries(root.key, root.children) : UnregisterEntries(root.key, root.children);
            if (FAILED(hr)) {
                lastError_ = "registry write failed";
                return hr;
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
