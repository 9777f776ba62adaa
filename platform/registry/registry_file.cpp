/*
 * Turns the registry's export-format text into a tree of keys and values and back again, touching
 * no disk. ParseRegistryText first decodes the bytes strictly to UTF-16, then hands the text to a
 * Parser that works line by line, where a key line sets the current key and the value lines after
 * it fill that key. Reading stops at the first problem and gives back its line number with an
 * empty tree. FormatRegistryText walks a tree depth first and writes UTF-8. The two halves must
 * agree: whatever the writer emits has to parse back to the same types and bytes, so a change to
 * one side's syntax needs the matching change on the other.
 */
#include "platform/registry/registry_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/registry/registry.h"
#include "platform/win32/text.h"

namespace registry {
namespace {

// Reading decodes the file here rather than with the shared converters: those repair
// malformed text with U+FFFD, while a registry file with broken text must be refused, with its
// line number, and never be rewritten in a repaired (lossy) form. Writing only ever converts
// text that is already known to be well-formed, so the shared converter serves there.

bool IsHighSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::string& out, std::u16string_view text) { out += Utf16ToUtf8(text); }

// A short, printable piece of file text for a problem message.
std::string Excerpt(std::u16string_view text) {
    constexpr std::size_t kMaxChars = 40;
    std::size_t length = std::min(text.size(), kMaxChars);
    // The cut can only split a pair when the text is longer than the limit, so length is 40 here
    // and length - 1 is a valid index. A pair sitting at indexes 39 and 40 is dropped whole,
    // leaving 39 characters.
    if (length < text.size() && IsHighSurrogate(text[length - 1])) --length;  // keep pairs whole
    std::u16string printable;
    for (const char16_t unit : text.substr(0, length)) {
        if (unit < 0x20 || unit == 0x7F) {
            static constexpr char16_t kDigits[] = u"0123456789abcdef";
            // Units that reach this point are at most 0x7F, so two hex digits are enough: a tab is
            // shown as \x09.
            printable += {u'\\', u'x', kDigits[unit >> 4], kDigits[unit & 0x0F]};
        } else {
            printable.push_back(unit);
        }
    }
    std::string out = Utf16ToUtf8(printable);
    if (length < text.size()) out += "...";
    return out;
}

// Plain ASCII text saved as UTF-16 has a zero in every second byte. Without the mark it is decoded
// as UTF-8 and stops at the first such zero, hence the hint in the message.
constexpr const char* kNulByteProblem = "NUL byte in the text (a UTF-16 file needs its byte-order mark FF FE)";

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool DecodeUtf8(std::string_view bytes, std::u16string& text, ParseProblem& problem) {
    std::size_t line = 1;
    // UTF-8 never gives more UTF-16 units than it has bytes (four bytes make two units at most),
    // so this reserve is enough for the whole text.
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            if (lead == 0) {
                problem = {line, kNulByteProblem};
                return false;
            }
            if (lead == '\n') ++line;
            text.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t codePoint = 0;
        // The allowed range of the second byte, narrowed below for four lead bytes. After E0 it
        // starts at A0 and after F0 at 90, which rules out overlong forms; after ED it ends at 9F,
        // so ED A0 80 (which would give D800, a surrogate) fails; after F4 it ends at 8F, which
        // caps the result at U+10FFFF.
        unsigned char secondLow = 0x80;
        unsigned char secondHigh = 0xBF;
        // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2. A lead
        // byte that matches none of the three ranges leaves length at 0 and is refused below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
            if (lead == 0xE0) secondLow = 0xA0;
            if (lead == 0xED) secondHigh = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
            if (lead == 0xF0) secondLow = 0x90;
            if (lead == 0xF4) secondHigh = 0x8F;
        }
        // The size test comes first so that a sequence cut off by the end of the file is refused
        // without reading past it.
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char low = k == 1 ? secondLow : 0x80;
            const unsigned char high = k == 1 ? secondHigh : 0xBF;
            valid = next >= low && next <= high;
            // Each following byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (!valid) {
            problem = {line, "invalid UTF-8"};
            return false;
        }
        if (codePoint >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            codePoint -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(codePoint));
        }
        i += length;
    }
    return true;
}

bool DecodeUtf16Le(std::string_view bytes, std::u16string& text, ParseProblem& problem) {
    std::size_t line = 1;
    text.reserve(bytes.size() / 2);
    // The loop stops before a lone last byte, which is reported only afterwards, so an earlier
    // problem in the text takes precedence.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit == 0) {
            problem = {line, "NUL character in the text"};
            return false;
        }
        // A surrogate is checked against its neighbour here, so everything after decoding is
        // well-formed and converts to UTF-8 without loss.
        const bool pairedHigh = IsHighSurrogate(unit) && i + 3 < bytes.size() &&
                                IsLowSurrogate(static_cast<char16_t>(static_cast<unsigned char>(bytes[i + 2]) |
                                                                     (static_cast<unsigned char>(bytes[i + 3]) << 8)));
        // Looking back at the stored text is enough, because a high surrogate is stored only after
        // its low partner has been seen ahead of it.
        const bool pairedLow = IsLowSurrogate(unit) && !text.empty() && IsHighSurrogate(text.back());
        if ((IsHighSurrogate(unit) && !pairedHigh) || (IsLowSurrogate(unit) && !pairedLow)) {
            problem = {line, "invalid UTF-16 (unpaired surrogate)"};
            return false;
        }
        if (unit == u'\n') ++line;
        text.push_back(unit);
    }
    if (bytes.size() % 2 != 0) {
        problem = {line, "UTF-16 text with an odd number of bytes"};
        return false;
    }
    return true;
}

bool DecodeFileText(std::string_view bytes, std::u16string& text, ParseProblem& problem) {
    // The mark is cut off before decoding; left in, it would become the first character and the
    // header comparison in Parser::Run would fail. Text without any mark is taken as UTF-8, which
    // is also how FormatRegistryText writes it.
    if (bytes.starts_with("\xEF\xBB\xBF")) return DecodeUtf8(bytes.substr(3), text, problem);
    if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16Le(bytes.substr(2), text, problem);
    if (bytes.starts_with("\xFE\xFF")) {
        problem = {1, "big-endian UTF-16 is not supported (save the file as UTF-8 or UTF-16LE)"};
        return false;
    }
    return DecodeUtf8(bytes, text, problem);
}

bool IsBlank(char16_t unit) noexcept { return unit == u' ' || unit == u'\t'; }

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) noexcept {
    return text.size() >= prefix.size() && NamesEqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Reads 1 to `maxDigits` hex digits making up all of `digits`.
bool ParseHexNumber(std::u16string_view digits, std::size_t maxDigits, DWORD& number) noexcept {
    // Callers pass at most 8 digits, which fill the 32 bits exactly, so the shift below never
    // pushes a digit out. On a later bad digit, number is left holding a partial result.
    if (digits.empty() || digits.size() > maxDigits) return false;
    number = 0;
    for (const char16_t unit : digits) {
        DWORD digit = 0;
        if (unit >= u'0' && unit <= u'9') digit = unit - u'0';
        else if (unit >= u'a' && unit <= u'f') digit = unit - u'a' + 10;
        else if (unit >= u'A' && unit <= u'F') digit = unit - u'A' + 10;
        else return false;
        number = (number << 4) | digit;
    }
    return true;
}

// Single-use reader over decoded text: the position and line number only move forward, so each
// text needs its own Parser. The methods report failure by recording it through Fail and returning
// false, and Run then stops.
class Parser {
public:
    explicit Parser(std::u16string_view text) : text_(text) {}

    // Returns nothing on success. On a problem the tree may already hold the keys and values read
    // before it; ParseRegistryText throws those away.
    std::optional<ParseProblem> Run(RegistryTree& tree) {
        // A file of nothing but blank lines (say, one just created by hand) holds nothing;
        // treating it as empty loses nothing when it is rewritten.
        if (text_.find_first_not_of(u" \t\r\n") == std::u16string_view::npos) return std::nullopt;
        std::u16string_view line;
        NextLine(line);
        // The comparison is exact, including case, and the header must be the very first line. The
        // literal has to stay equal to kRegistryFileHeader, which is what the writer puts out, or
        // files written here could no longer be read.
        if (line != u"Windows Registry Editor Version 5.00") {
            Fail("the first line must be '" + std::string(kRegistryFileHeader) + "'");
            return problem_;
        }
        while (NextLine(line)) {
            // Blank lines and comments are skipped only between entries. The continuation lines of
            // a hex list are fetched by ParseHexList and do not pass through here, so a comment
            // among them is a bad hex byte.
            if (line.empty() || line.front() == u';') continue;
            bool parsed = false;
            if (line.front() == u'[') parsed = ParseKeyLine(line, tree);
            else if (line.front() == u'@' || line.front() == u'"') parsed = ParseValueLine(line);
            else parsed = Fail("unexpected line '" + Excerpt(line) + "' (expected [key], a value or a ; comment)");
            if (!parsed) return problem_;
        }
        return std::nullopt;
    }

private:
    // The next line without its line end and without blanks around it.
    bool NextLine(std::u16string_view& line) {
        if (position_ >= text_.size()) return false;
        std::size_t end = text_.find(u'\n', position_);
        if (end == std::u16string_view::npos) end = text_.size();
        line = text_.substr(position_, end - position_);
        // Stepping past the line end may move one beyond the text when the last line has no
        // newline; the test at the top allows for that. A final newline does not produce an extra
        // empty line.
        position_ = end + 1;
        ++lineNumber_;
        while (!line.empty() && (IsBlank(line.back()) || line.back() == u'\r')) line.remove_suffix(1);
        while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
        return true;
    }

    // Returns false so that a caller can record the problem and leave in one statement. The line
    // number is that of the line NextLine read last.
    bool Fail(std::string what) {
        problem_ = ParseProblem{lineNumber_, std::move(what)};
        return false;
    }

    bool ParseKeyLine(std::u16string_view line, RegistryTree& tree) {
        // Only the last character closes the key, so a name may itself contain a bracket:
        // [HKEY_LOCAL_MACHINE\a]b] names the key a]b.
        if (line.size() < 2 || line.back() != u']') return Fail("unterminated key bracket (a key line ends with ']')");
        std::u16string_view path = line.substr(1, line.size() - 2);
        const std::size_t rootEnd = path.find(u'\\');
        const std::u16string_view rootName = path.substr(0, rootEnd);
        RegistryNode* node = nullptr;
        if (NamesEqualIgnoringCase(rootName, u"HKEY_LOCAL_MACHINE")) node = &tree.localMachine;
        else if (NamesEqualIgnoringCase(rootName, u"HKEY_CLASSES_ROOT")) node = &tree.classesRoot;
        else return Fail("unknown root '" + Excerpt(rootName) + "' (expected HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT)");
        std::size_t depth = 0;
        // For a bare root there is no backslash, so start is npos, the loop is skipped and the
        // root itself becomes the current key.
        std::size_t start = rootEnd;
        while (start != std::u16string_view::npos) {
            ++start;  // past the backslash
            const std::size_t end = path.find(u'\\', start);
            const std::u16string_view name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
            // Catches doubled backslashes and also a trailing one, since the rest of the path
            // after it is empty.
            if (name.empty()) return Fail("empty key name in the path");
            if (name.size() > kRegistryMaxKeyNameChars) return Fail("key name longer than 255 characters");
            if (!IsValidKeyName(name)) return Fail("control character in the key name '" + Excerpt(name) + "'");
            // The root counts as level 0, so 512 names below it are accepted and the 513th is
            // refused.
            if (++depth > kRegistryMaxKeyDepth) return Fail("key path deeper than 512 levels");
            node = &node->SubKeyCreatingIfMissing(name);
            start = end;
        }
        // Set only once the whole path is accepted. Value lines go to this key until the next key
        // line replaces it.
        currentKey_ = node;
        return true;
    }

    bool ParseValueLine(std::u16string_view line) {
        if (currentKey_ == nullptr) return Fail("value line outside any key");
        std::size_t position = 0;
        std::u16string name;
        // The default value is stored under the empty name, so @ and a quoted empty name mean the
        // same value. AppendValue writes it back as @.
        if (line.front() == u'@') {
            position = 1;
        } else {
            if (!ParseQuoted(line, position, name, "value name")) return false;
            if (name.size() > kRegistryMaxValueNameChars) return Fail("value name longer than 16383 characters");
            if (!IsValidValueName(name)) return Fail("control character in the value name '" + Excerpt(name) + "'");
        }
        while (position < line.size() && IsBlank(line[position])) ++position;
        if (position >= line.size() || line[position] != u'=') return Fail("expected '=' after the value name");
        ++position;
        while (position < line.size() && IsBlank(line[position])) ++position;
        RegistryValue value;
        if (!ParseData(line.substr(position), value)) return false;
        // A name given twice in one key keeps the last data, as an import would; the key
        // keeps the case the name first had.
        currentKey_->values.insert_or_assign(std::move(name), std::move(value));
        return true;
    }

    // Reads "..." starting at `position` (on the opening quote), undoing \\ and \" escapes.
    bool ParseQuoted(std::u16string_view line, std::size_t& position, std::u16string& out, const char* what) {
        // On success position ends just past the closing quote, which lets ParseValueLine go on to
        // the equals sign and ParseData check that nothing follows.
        ++position;
        while (position < line.size()) {
            const char16_t unit = line[position];
            if (unit == u'"') {
                ++position;
                return true;
            }
            if (unit == u'\\') {
                // A backslash as the last character has nothing to escape, so the string is
                // reported as unterminated. Quoted text cannot run on to the next line.
                if (position + 1 >= line.size()) break;
                const char16_t escaped = line[position + 1];
                if (escaped != u'\\' && escaped != u'"')
                    return Fail(std::string("bad escape '\\") + Excerpt(line.substr(position + 1, 1)) + "' in the " +
                                what + " (only \\\\ and \\\" are known)");
                out.push_back(escaped);
                position += 2;
                continue;
            }
            out.push_back(unit);
            ++position;
        }
        return Fail(std::string("unterminated quoted ") + what);
    }

    bool ParseData(std::u16string_view data, RegistryValue& value) {
        if (!data.empty() && data.front() == u'"') {
            std::size_t position = 0;
            std::u16string text;
            if (!ParseQuoted(data, position, text, "value data")) return false;
            if (position != data.size()) return Fail("unexpected text after the closing quote");
            // Two bytes per unit plus two for the terminator: 524287 units make exactly 1048576
            // bytes and pass, one more is refused.
            if (text.size() * 2 + 2 > kRegistryMaxValueBytes) return Fail("value data larger than 1 MiB");
            value.type = REG_SZ;
            value.data.reserve(text.size() * 2 + 2);
            for (const char16_t unit : text) {
                value.data.push_back(static_cast<BYTE>(unit & 0xFF));
                value.data.push_back(static_cast<BYTE>(unit >> 8));
            }
            // The terminating zero is not part of the text in the file. AsPlainString accepts only
            // data that ends in one, so adding it here restores the stored bytes; an empty string
            // becomes 00 00.
            value.data.insert(value.data.end(), {0, 0});
            return true;
        }
        if (StartsWithIgnoringCase(data, u"dword:")) {
            DWORD number = 0;
            // Blanks after the colon are not skipped, so they make the number bad. Fewer than 8
            // digits are fine: dword:1f is stored as 1f 00 00 00, low byte first.
            if (!ParseHexNumber(data.substr(6), 8, number)) return Fail("bad dword (expected 1 to 8 hex digits)");
            value.type = REG_DWORD;
            value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                          static_cast<BYTE>(number >> 24)};
            return true;
        }
        if (StartsWithIgnoringCase(data, u"hex:")) {
            value.type = REG_BINARY;
            return ParseHexList(data.substr(4), value.data);
        }
        if (StartsWithIgnoringCase(data, u"hex(")) {
            const std::size_t close = data.find(u')');
            // The data starts with hex( here, so the closing bracket is at index 4 or later and
            // close - 4 cannot wrap. The number is the value type in hex: hex(b): gives type 11,
            // REG_QWORD.
            if (close == std::u16string_view::npos || close + 1 >= data.size() || data[close + 1] != u':' ||
                !ParseHexNumber(data.substr(4, close - 4), 8, value.type))
                return Fail("bad type in hex(...): (expected 1 to 8 hex digits in the brackets, then ':')");
            return ParseHexList(data.substr(close + 2), value.data);
        }
        return Fail("unknown value data '" + Excerpt(data) + "' (expected \"text\", dword: or hex:)");
    }

    // Continued asks the caller for another line; Bad means that Fail has already recorded the
    // problem.
    enum class HexSegment { Done, Continued, Bad };

    // One line's part of a hex list: "01,02,ff", ending in ",\" when the list goes on.
    HexSegment ParseHexSegment(std::u16string_view segment, std::vector<BYTE>& data) {
        std::size_t position = 0;
        auto skipBlanks = [&] {
            while (position < segment.size() && IsBlank(segment[position])) ++position;
        };
        for (;;) {
            skipBlanks();
            // Reached with nothing left also after a trailing comma or on an empty line, so hex:
            // alone gives empty data and a comma at the end of the list is accepted.
            if (position >= segment.size()) return HexSegment::Done;
            if (segment[position] == u'\\') {
                ++position;
                skipBlanks();
                if (position == segment.size()) return HexSegment::Continued;
                Fail("unexpected text after the continuation '\\'");
                return HexSegment::Bad;
            }
            // Takes up to three characters although a byte has at most two. An overlong entry such
            // as 123 is thus refused as a whole instead of being read as 12, and the message stays
            // short. A single digit f is read as 0f.
            std::size_t digits = 0;
            while (position + digits < segment.size() && digits < 3 &&
                   segment[position + digits] != u',' && !IsBlank(segment[position + digits]))
                ++digits;
            DWORD byte = 0;
            if (!ParseHexNumber(segment.substr(position, digits), 2, byte)) {
                Fail("bad hex byte '" + Excerpt(segment.substr(position, digits)) + "'");
                return HexSegment::Bad;
            }
            // Tested before the byte is added and across all lines of the list, so data of exactly
            // 1 MiB is accepted.
            if (data.size() >= kRegistryMaxValueBytes) {
                Fail("value data larger than 1 MiB");
                return HexSegment::Bad;
            }
            data.push_back(static_cast<BYTE>(byte));
            position += digits;
            skipBlanks();
            if (position >= segment.size()) return HexSegment::Done;
            if (segment[position] != u',') {
                Fail("expected ',' between hex bytes");
                return HexSegment::Bad;
            }
            ++position;
        }
    }

    bool ParseHexList(std::u16string_view segment, std::vector<BYTE>& data) {
        for (;;) {
            switch (ParseHexSegment(segment, data)) {
                case HexSegment::Bad: return false;
                case HexSegment::Done: return true;
                case HexSegment::Continued: break;
            }
            // Bytes from the next line are appended to the same data. NextLine also strips the
            // indent and advances the line number, so a problem is reported at the continuation
            // line where it occurs.
            if (!NextLine(segment)) return Fail("hex data continued past the end of the file");
        }
    }

    // Only a view: the decoded text must outlive the parser.
    std::u16string_view text_;
    std::size_t position_ = 0;
    std::size_t lineNumber_ = 0;
    RegistryNode* currentKey_ = nullptr;
    std::optional<ParseProblem> problem_;
};

// ---- writing ----

void AppendQuoted(std::string& out, std::u16string_view text) {
    std::u16string escaped;
    escaped.reserve(text.size() + 2);
    escaped.push_back(u'"');
    for (const char16_t unit : text) {
        // Escapes just the two characters that ParseQuoted undoes; any other escape would be
        // refused on reading.
        if (unit == u'\\' || unit == u'"') escaped.push_back(u'\\');
        escaped.push_back(unit);
    }
    escaped.push_back(u'"');
    AppendUtf8(out, escaped);
}

// A REG_SZ can be written as "text" only when reading that text back gives the very same
// bytes: whole UTF-16 units, exactly one terminating zero at the end, well-formed, and no line
// break inside. Anything else is written as hex(1) so it survives exactly.
bool AsPlainString(const std::vector<BYTE>& data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const std::size_t units = data.size() / 2;
    text.clear();
    text.reserve(units - 1);
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        const bool last = i + 1 == units;
        // One test covers both rules: a zero before the end and a last unit that is not zero. The
        // bytes 41 00 00 00 give the text A, while 41 00 alone has no terminator and goes out as
        // hex(1):41,00.
        if ((unit == 0) != last) return false;
        // NextLine would end the line at a newline, in the middle of the quoted text.
        if (unit == u'\n' || unit == u'\r') return false;
        if (!last) text.push_back(unit);
    }
    return IsWellFormedUtf16(text);
}

void AppendHexList(std::string& out, std::size_t lineStart, const std::vector<BYTE>& data) {
    // Lines are kept under 80 columns, as the registry editor does, so diffs stay readable.
    constexpr std::size_t kWrapColumn = 76;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
        // No comma follows the last byte, and empty data writes nothing after the prefix.
        if (i + 1 == data.size()) break;
        out.push_back(',');
        // Tested after the comma, so a line breaks only where ParseHexSegment accepts a backslash.
        // A continuation line holds 25 bytes: 2 for the indent plus 25 times 3 is 77, the first
        // length above 76.
        if (out.size() - lineStart > kWrapColumn) {
            out += "\\\n  ";
            // The two indent blanks count towards the new line's width, so its start lies two
            // characters back.
            lineStart = out.size() - 2;
        }
    }
}

void AppendValue(std::string& out, const std::u16string& name, const RegistryValue& value) {
    // Taken before the name is written, so the name and the type prefix count towards the width of
    // the first hex line.
    const std::size_t lineStart = out.size();
    if (name.empty()) out.push_back('@');
    else AppendQuoted(out, name);
    out.push_back('=');
    std::u16string text;
    if (value.type == REG_SZ && AsPlainString(value.data, text)) {
        AppendQuoted(out, text);
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        char digits[16];
        // The bytes are stored low byte first, as ParseData does. The last one is widened before
        // its shift so that its top bit does not land in the sign of an int.
        const DWORD number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                             (static_cast<DWORD>(value.data[3]) << 24);
        std::snprintf(digits, sizeof digits, "dword:%08x", static_cast<unsigned>(number));
        out += digits;
    } else {
        // Every other type, and a string or number whose bytes do not fit its usual form,
        // goes out as hex with its type number, which reads back byte for byte.
        char prefix[24];
        // Room for the longest case: a type of eight digits makes 14 characters and a terminator.
        if (value.type == REG_BINARY) std::snprintf(prefix, sizeof prefix, "hex:");
        else std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
        out += prefix;
        AppendHexList(out, lineStart, value.data);
    }
    out.push_back('\n');
}

// Writes the key and everything below it, parents before children and siblings in the
// maps' case-insensitive order, so the file's order is stable and diffs stay small.
void AppendKey(std::string& out, std::string& path, const RegistryNode& node, bool alwaysWrite) {
    // A sub-key is written even without values, because its bracket line is the only record that
    // it exists.
    if (alwaysWrite || !node.values.empty()) {
        out.push_back('[');
        out += path;
        out += "]\n";
        for (const auto& [name, value] : node.values) AppendValue(out, name, value);
        out.push_back('\n');
    }
    for (const auto& [name, child] : node.subKeys) {
        // One path buffer is shared by the whole walk and cut back after each child. Below
        // HKEY_LOCAL_MACHINE the length is 18, so \a is added for the child and removed again
        // before its sibling.
        const std::size_t pathLength = path.size();
        path.push_back('\\');
        AppendUtf8(path, name);
        AppendKey(out, path, *child, true);
        path.resize(pathLength);
    }
}

}  // namespace

// The result is either the complete tree with no problem or a problem with an empty tree, so a
// caller cannot mistake half a file for the whole.
ParseResult ParseRegistryText(std::string_view bytes) {
    ParseResult result;
    std::u16string text;
    ParseProblem problem;
    if (!DecodeFileText(bytes, text, problem)) {
        result.problem = std::move(problem);
        return result;
    }
    result.problem = Parser(text).Run(result.tree);
    if (result.problem) result.tree = RegistryTree{};
    return result;
}

// A tree without keys or values gives just the header and a blank line, which parses back to an
// empty tree.
std::string FormatRegistryText(const RegistryTree& tree) {
    std::string out(kRegistryFileHeader);
    out += "\n\n";
    // The roots always exist, so a root is written only when it holds values of its own.
    std::string path = "HKEY_CLASSES_ROOT";
    AppendKey(out, path, tree.classesRoot, false);
    path = "HKEY_LOCAL_MACHINE";
    AppendKey(out, path, tree.localMachine, false);
    return out;
}

}  // namespace registry
