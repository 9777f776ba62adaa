// Helpers of the table loader tests: file bytes in each encoding, a scratch directory, and the
// rows of a table read back as plain strings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "config/table_file.h"
#include "config/table_loader.h"
#include "platform/win32/text.h"

namespace table_loader_test {

// Windows-1252 bytes of a text whose characters all have one (ASCII, Latin-1 and the few
// characters of 0x80 to 0x9F used by the tests).
inline std::string Windows1252(std::u16string_view text) {
    std::string bytes;
    for (const char16_t c : text) {
        switch (c) {
        case u'\u20AC': bytes += '\x80'; break;
        case u'\u2013': bytes += '\x96'; break;
        case u'\u201C': bytes += '\x93'; break;
        case u'\u201D': bytes += '\x94'; break;
        default:
            EXPECT_LT(c, 0x100) << "no Windows-1252 byte for U+" << std::hex << static_cast<int>(c);
            bytes += static_cast<char>(c);
        }
    }
    return bytes;
}

inline std::string Utf16LittleEndian(std::u16string_view text, bool byteOrderMark = true) {
    std::string bytes = byteOrderMark ? std::string("\xFF\xFE", 2) : std::string();
    for (const char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

inline std::string Utf8(std::u16string_view text, bool byteOrderMark) {
    return (byteOrderMark ? std::string("\xEF\xBB\xBF") : std::string()) + Utf16ToUtf8(text);
}

// Lines joined with CR LF after each of them, as the export writes them.
inline std::u16string CrLfLines(std::initializer_list<std::u16string_view> lines) {
    std::u16string text;
    for (const std::u16string_view line : lines) {
        text += line;
        text += u"\r\n";
    }
    return text;
}

inline std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

// A row as the test compares it: each field's text, with "<empty>" for an empty value so that
// an empty value and the empty text stay apart.
using Row = std::vector<std::u16string>;
inline constexpr std::u16string_view kEmptyValue = u"<empty>";

struct TableRead {
    HRESULT openResult = E_FAIL;
    HRESULT endResult = E_FAIL;  // the MoveNext result that ended the reading
    std::vector<Row> rows;
    std::vector<std::uint32_t> lineNumbers;
};

inline TableRead ReadRows(TableLoader& loader, std::u16string_view table, std::shared_ptr<const TableFile> file,
                          TableLookup lookup = TableLookup::FindSection) {
    TableRead read;
    read.openResult = loader.OpenFile(table, std::move(file), u"test.txt", lookup);
    if (FAILED(read.openResult)) return read;
    HRESULT hr;
    while ((hr = loader.MoveNext()) == S_OK) {
        std::span<const TableField> fields;
        EXPECT_EQ(loader.GetRow(fields), S_OK);
        Row row;
        for (const TableField& field : fields) row.emplace_back(field.isText ? field.text : kEmptyValue);
        read.rows.push_back(std::move(row));
        read.lineNumbers.push_back(loader.LineNumber());
    }
    read.endResult = hr;
    EXPECT_EQ(loader.Close(), S_OK);
    return read;
}

inline TableRead ReadRows(std::u16string_view table, std::string_view bytes,
                          TableLookup lookup = TableLookup::FindSection) {
    TableLoader loader;
    return ReadRows(loader, table, TableFile::FromBytes(bytes), lookup);
}

// A directory of its own under the system's temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const auto base = std::filesystem::temp_directory_path();
        for (unsigned attempt = 0;; ++attempt) {
            path_ = base / ("quorvel35-loader-" + std::to_string(::getpid()) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                            std::to_string(attempt));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    std::filesystem::path Write(const std::string& relative, std::string_view bytes) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    std::u16string Name(const std::string& relative) const { return Utf8ToUtf16((path_ / relative).string()); }

private:
    std::filesystem::path path_;
};

}  // namespace table_loader_test
