// The configuration file as the table loader sees it: its name rules, the bytes read in one go,
// the encoding decoded to UTF-16 once, the line end chosen for the whole file, and an index of
// its section headers. A TableFile never changes after it is made, so one may serve every table
// of a load (and several loaders at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The file that a configured name stands for: whatever follows the last '.' is replaced by
// "txt", unless a directory separator ('\' or '/') follows that '.' (then the dot belongs to a
// directory name and ".txt" is appended); a name without a dot gets ".txt" appended.
std::u16string ResolveConfigurationFileName(std::u16string_view configuredName);

// The file of a table when the configured name is empty: the table name with ".txt", in the
// current directory.
std::u16string TableFileNameFor(std::u16string_view tableName);

// The path handed to the file system: UTF-8, with '\' turned into '/', since both separate
// directories in configured names.
std::string FileSystemPath(std::u16string_view fileName);

enum class TableFileEncoding : std::uint8_t {
    Windows1252,  // 8-bit text, bytes 0x80 to 0xFF as Windows-1252 gives them
    Utf8,         // with the byte-order mark EF BB BF, or without it when the text is valid UTF-8
    Utf16LittleEndian,  // with the byte-order mark FF FE
};

enum class TableLineEnd : std::uint8_t {
    CarriageReturn,  // a line ends at CR; an LF right after it belongs to the line end
    LineFeed,        // the file has no CR at all: a line ends at LF
};

struct TableLine {
    std::size_t begin = 0;   // offset of the first character in TableFile::Text()
    std::size_t length = 0;  // characters without the line end
    std::size_t next = 0;    // offset where the following line begins
};

struct TableSection {
    std::u16string_view name;  // the header line after '#', trailing blanks removed
    std::size_t headerLine = 0;  // offset of the header line
    std::uint32_t headerLineNumber = 0;
};

class TableFile {
public:
    TableFile() = default;
    // The section index points into the text: a TableFile is never copied or moved.
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    // Largest file the server reads: far beyond any plant (a hundred PLCs with a thousand items
    // each take about 20 MB), small enough that a wrong file name (a disk image, a log) is
    // refused at once instead of filling the memory.
    static constexpr std::size_t kMaxFileBytes = 256u * 1024u * 1024u;
    // Longest line: 4095 characters in 8-bit files, 2047 code units in UTF-16 files (the line
    // buffers of the file format). UTF-8 lines are measured in UTF-16 code units after decoding.
    static constexpr std::size_t kMaxLineLength8Bit = 4095;
    static constexpr std::size_t kMaxLineLengthUtf16 = 2047;

    // Decodes the bytes of a file. Observations that a person should know of (half a UTF-16
    // character at the end, a byte-order mark the server does not read, bytes that are not
    // UTF-8 in a file marked as UTF-8) are kept in Notes(). Throws only std::bad_alloc.
    static std::shared_ptr<const TableFile> FromBytes(std::string_view bytes);

    std::u16string_view Text() const noexcept { return text_; }
    TableFileEncoding Encoding() const noexcept { return encoding_; }
    TableLineEnd LineEnd() const noexcept { return lineEnd_; }
    std::size_t MaxLineLength() const noexcept {
        return encoding_ == TableFileEncoding::Utf16LittleEndian ? kMaxLineLengthUtf16 : kMaxLineLength8Bit;
    }
    const std::vector<std::u16string>& Notes() const noexcept { return notes_; }

    // The line that begins at `position`; false at the end of the text. Characters after the
    // last line end form a last line of their own.
    bool LineAt(std::size_t position, TableLine& line) const noexcept;

    // The first section whose name equals `tableName` without regard to letter case; null when
    // the file has none.
    const TableSection* FindSection(std::u16string_view tableName) const noexcept;
    const std::vector<TableSection>& Sections() const noexcept { return sections_; }

private:
    void IndexSections();

    std::u16string text_;
    TableFileEncoding encoding_ = TableFileEncoding::Windows1252;
    TableLineEnd lineEnd_ = TableLineEnd::CarriageReturn;
    std::vector<TableSection> sections_;
    std::vector<std::u16string> notes_;
};

enum class FileReadResult : std::uint8_t { Read, Missing, NotReadable, TooLarge };

// Reads a whole regular file into `bytes`, never more than `limit` bytes (a file that holds
// more is TooLarge, also when it grows while it is read). Directories, devices and pipes are
// NotReadable.
FileReadResult ReadWholeFile(const std::string& path, std::string& bytes, std::size_t limit);
