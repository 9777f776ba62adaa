#include "config/table_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "config/table_schema.h"
#include "platform/win32/text.h"

namespace {

constexpr bool IsDirectorySeparator(char16_t c) noexcept { return c == u'\\' || c == u'/'; }
constexpr bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t'; }

// Bytes 0x80 to 0x9F of Windows-1252; the five bytes that the code page leaves undefined map to
// the control character of the same number, as the platform's own conversion does.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char16_t Windows1252ToUtf16(unsigned char byte) noexcept {
    return (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

// Offset of the first byte above 0x7F, or the size when there is none. Looks at eight bytes at
// a time: configuration files are mostly ASCII.
std::size_t FirstNonAscii(std::string_view bytes) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & kHighBits) != 0) break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t trailing = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailing = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trailing = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trailing = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= trailing) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= trailing; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += trailing + 1;
    }
    return true;
}

// Windows-1252 (which is Latin-1 except for 0x80 to 0x9F). Eight bytes at a time: a run
// without high bits is widened with a few shifts, the rest byte by byte.
void DecodeSingleBytes(std::string_view bytes, std::u16string& text) {
    text.resize(bytes.size());
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char16_t* out = text.data();
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        // Four bytes b3 b2 b1 b0 spread to the four 16-bit lanes 0 b3 0 b2 0 b1 0 b0.
        const auto spread = [](std::uint64_t four) {
            four = (four | (four << 16)) & 0x0000FFFF0000FFFFULL;
            return (four | (four << 8)) & 0x00FF00FF00FF00FFULL;
        };
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, in + i, sizeof word);
            if ((word & kHighBits) != 0) {
                for (std::size_t k = i; k < i + 8; ++k) out[k] = Windows1252ToUtf16(in[k]);
                continue;
            }
            const std::uint64_t low = spread(word & 0xFFFFFFFFULL);
            const std::uint64_t high = spread(word >> 32);
            std::memcpy(out + i, &low, sizeof low);
            std::memcpy(out + i + 4, &high, sizeof high);
        }
    }
    for (; i < bytes.size(); ++i) out[i] = Windows1252ToUtf16(in[i]);
}

// The first `unit` in [p, end), or end. Looks at four code units at a time: lines are long and
// line ends rare, and this search runs over the whole file when its sections are indexed.
const char16_t* FindUnit(const char16_t* p, const char16_t* end, char16_t unit) noexcept {
    constexpr std::uint64_t kOnes = 0x0001000100010001ULL;
    constexpr std::uint64_t kHighBits = 0x8000800080008000ULL;
    const std::uint64_t pattern = kOnes * unit;
    while (end - p >= 4) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t difference = word ^ pattern;  // a lane is zero where the unit is
        if (((difference - kOnes) & ~difference & kHighBits) != 0) break;
        p += 4;
    }
    while (p < end && *p != unit) ++p;
    return p;
}

}  // namespace

std::u16string ResolveConfigurationFileName(std::u16string_view configuredName) {
    std::u16string name(configuredName);
    const std::size_t dot = name.rfind(u'.');
    bool hasExtension = dot != std::u16string::npos;
    if (hasExtension) {
        for (std::size_t i = dot + 1; i < name.size(); ++i)
            if (IsDirectorySeparator(name[i])) hasExtension = false;
    }
    if (hasExtension) name.resize(dot);
    name += u".txt";
    return name;
}

std::u16string TableFileNameFor(std::u16string_view tableName) {
    std::u16string name(tableName);
    name += u".txt";
    return name;
}

std::string FileSystemPath(std::u16string_view fileName) {
    std::string path = Utf16ToUtf8(fileName);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::shared_ptr<const TableFile> TableFile::FromBytes(std::string_view bytes) {
    auto file = std::make_shared<TableFile>();
    const auto byteAt = [&](std::size_t index) -> unsigned char {
        return index < bytes.size() ? static_cast<unsigned char>(bytes[index]) : 0;
    };
    if (bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
        file->encoding_ = TableFileEncoding::Utf16LittleEndian;
        const std::string_view body = bytes.substr(2);
        const std::size_t units = body.size() / 2;
        file->text_.resize(units);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(file->text_.data(), body.data(), units * 2);
        } else {
            for (std::size_t i = 0; i < units; ++i)
                file->text_[i] = static_cast<char16_t>(static_cast<unsigned char>(body[2 * i]) |
                                                       (static_cast<unsigned char>(body[2 * i + 1]) << 8));
        }
        if (body.size() % 2 != 0)
            file->notes_.push_back(u"The file is UTF-16 text but ends in half a character; the last byte is ignored.");
    } else if (bytes.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
        file->encoding_ = TableFileEncoding::Utf8;
        const std::string_view body = bytes.substr(3);
        if (!IsValidUtf8(body))
            file->notes_.push_back(
                u"The file is marked as UTF-8 text but holds bytes that are not UTF-8; each such byte sequence reads "
                u"as the replacement character U+FFFD.");
        file->text_ = Utf8ToUtf16(body);
    } else {
        if (bytes.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF)
            file->notes_.push_back(
                u"The file begins with the byte-order mark of big-endian UTF-16, which the server does not read; it "
                u"is read as 8-bit text. Save it as UTF-16 little-endian (\"Unicode\"), UTF-8 or Windows-1252 text.");
        // Text that is valid UTF-8 and not plain ASCII is taken as UTF-8: Windows-1252 text is
        // practically never valid UTF-8 (an accented letter would have to be followed by exactly
        // the right symbols), while UTF-8 read as Windows-1252 would garble every non-ASCII
        // character.
        const std::size_t firstNonAscii = FirstNonAscii(bytes);
        if (firstNonAscii == bytes.size() || !IsValidUtf8(bytes.substr(firstNonAscii))) {
            file->encoding_ = TableFileEncoding::Windows1252;
            DecodeSingleBytes(bytes, file->text_);
        } else {
            file->encoding_ = TableFileEncoding::Utf8;
            file->text_ = Utf8ToUtf16(bytes);
        }
    }
    file->lineEnd_ = file->text_.find(u'\r') == std::u16string::npos ? TableLineEnd::LineFeed
                                                                      : TableLineEnd::CarriageReturn;
    file->IndexSections();
    return file;
}

bool TableFile::LineAt(std::size_t position, TableLine& line) const noexcept {
    if (position >= text_.size()) return false;
    const char16_t terminator = lineEnd_ == TableLineEnd::CarriageReturn ? u'\r' : u'\n';
    const char16_t* const data = text_.data();
    const std::size_t end = static_cast<std::size_t>(FindUnit(data + position, data + text_.size(), terminator) - data);
    line.begin = position;
    if (end == text_.size()) {
        line.length = text_.size() - position;
        line.next = text_.size();
        return true;
    }
    line.length = end - position;
    line.next = end + 1;
    // Only a line feed is taken as the second half of the line end: skipping any character
    // would eat the first character of every line of a file that ends lines with CR alone.
    if (lineEnd_ == TableLineEnd::CarriageReturn && line.next < text_.size() && text_[line.next] == u'\n') ++line.next;
    return true;
}

void TableFile::IndexSections() {
    std::size_t position = 0;
    std::uint32_t lineNumber = 1;
    TableLine line;
    while (LineAt(position, line)) {
        if (line.length > 0 && text_[line.begin] == u'#') {
            std::u16string_view name(text_.data() + line.begin + 1, line.length - 1);
            while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
            sections_.push_back(TableSection{name, line.begin, lineNumber});
        }
        position = line.next;
        if (lineNumber < UINT32_MAX) ++lineNumber;
    }
}

const TableSection* TableFile::FindSection(std::u16string_view tableName) const noexcept {
    for (const TableSection& section : sections_)
        if (SameTableName(section.name, tableName)) return &section;
    return nullptr;
}

FileReadResult ReadWholeFile(const std::string& path, std::string& bytes, std::size_t limit) {
    bytes.clear();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return FileReadResult::Missing;
    // Only regular files (also through symbolic links): opening a named pipe would wait for a
    // writer, and a device may never end.
    if (error || status.type() != std::filesystem::file_type::regular) return FileReadResult::NotReadable;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > limit) return FileReadResult::TooLarge;
    if (!error) bytes.reserve(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in) return FileReadResult::NotReadable;
    // Read in pieces up to one byte beyond the limit, whatever size the file had a moment ago:
    // it may grow while it is read.
    constexpr std::size_t kPiece = 1u << 20;
    while (in) {
        const std::size_t before = bytes.size();
        const std::size_t wanted = std::min(kPiece, limit + 1 - before);
        bytes.resize(before + wanted);
        in.read(bytes.data() + before, static_cast<std::streamsize>(wanted));
        bytes.resize(before + static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) {
            bytes.clear();
            return FileReadResult::TooLarge;
        }
    }
    if (in.bad()) {
        bytes.clear();
        return FileReadResult::NotReadable;
    }
    return FileReadResult::Read;
}
