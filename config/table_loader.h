// The table loader: reads one table of the configuration file at a time, row by row.
//
//   TableLoader loader;
//   TableRecord record;
//   if (SUCCEEDED(loader.Open(u"Devices", configuredFileName))) {
//       HRESULT hr;
//       while ((hr = loader.MoveNext()) == S_OK) {
//           loader.GetRecord(record);            // typed by the table's columns
//           ... record.Integer(0), record.Text(2) ...
//       }
//       loader.Close();                          // hr is S_FALSE at the end, E_FAIL on a failure
//   }
//   TraceTableLoaderMessages(loader.TakeMessages());
//
// The file is read in one go when a table is opened and kept (decoded, with an index of its
// sections) until the loader is destroyed or opens another file; opening the next table of the
// same unchanged file reads nothing from disk. So one loader should serve all seventeen tables
// of a load. A loader is used by one thread at a time; the file it keeps is immutable.
//
// Bounds: files of at most TableFile::kMaxFileBytes, lines of at most 4095 characters (2047 in
// UTF-16 files), fields of at most 248 characters, at most kMaxMessages messages kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/table_file.h"
#include "config/table_messages.h"
#include "config/table_record.h"
#include "config/table_row.h"
#include "config/table_schema.h"
#include "platform/win32/winerror.h"

enum class TableLookup : std::uint8_t {
    FindSection,  // the table is the section "#<name>" of a file that holds all tables
    WholeFile,    // the file holds this table only, from its first line on, without a header
};

class TableLoader {
public:
    static constexpr std::size_t kMaxMessages = 1000;

    TableLoader() = default;
    TableLoader(const TableLoader&) = delete;
    TableLoader& operator=(const TableLoader&) = delete;

    // Opens `tableName` in the configuration file `fileName` (its extension replaced by .txt).
    // An empty file name reads the table from "<tableName>.txt" in the current directory, whole.
    // A table that is already open is closed first.
    // S_OK; E_HANDLE when the file cannot be opened or read; E_FAIL when the file is too large,
    // the table's section is missing, or its header or column-name line is too long;
    // E_INVALIDARG for an empty table name or one with '/', '\' or a zero character;
    // E_OUTOFMEMORY.
    HRESULT Open(std::u16string_view tableName, std::u16string_view fileName);

    // Opens `tableName` in text already decoded (tests, fuzzing, or a file shared between
    // loaders). `fileName` only names the file in messages. Results as for Open.
    HRESULT OpenFile(std::u16string_view tableName, std::shared_ptr<const TableFile> file,
                     std::u16string_view fileName, TableLookup lookup = TableLookup::FindSection);

    // Moves to the next row of the table. Blank lines (nothing but blanks and tabs) are skipped.
    // S_OK with a row; S_FALSE at the end of the table (a line beginning with '#', or the end of
    // the file); E_FAIL when the line is too long, or when the row has fewer fields than the
    // table has columns (for the seventeen tables of the configuration), each with a message;
    // after a failure every further call fails too. E_FAIL when no table is open.
    HRESULT MoveNext();

    // The fields of the current row, each an empty value or a text; valid until the next
    // MoveNext, Open or Close. E_FAIL when there is no current row.
    HRESULT GetRow(std::span<const TableField>& fields) const;

    // The current row converted by the columns of its table (the seventeen tables only): empty
    // fields give 0, off, 0.0 or the empty text; a field that does not convert gives the same,
    // and a text longer than its column is cut, each with a message. Fields beyond the table's
    // columns are ignored. E_FAIL when there is no current row or the table is none of the
    // seventeen.
    HRESULT GetRecord(TableRecord& record);

    // Closes the table (the file's text is kept for the next Open). E_FAIL when none is open.
    HRESULT Close();

    bool IsOpen() const noexcept { return open_; }
    std::u16string_view TableName() const noexcept { return tableName_; }
    std::u16string_view FileName() const noexcept { return fileName_; }
    const TableSchema* Schema() const noexcept { return schema_; }
    // Line number in the file (from 1) of the current row; 0 before the first row.
    std::uint32_t LineNumber() const noexcept { return hasRow_ ? lineNumber_ : 0; }

    // Messages for a person, in the order they arose, with file, table and line. They collect
    // across tables until taken.
    const std::vector<TableLoaderMessage>& Messages() const noexcept { return messages_; }
    std::vector<TableLoaderMessage> TakeMessages();

private:
    HRESULT OpenUnguarded(std::u16string_view tableName, std::u16string_view fileName);
    HRESULT OpenFileUnguarded(std::u16string_view tableName, std::shared_ptr<const TableFile> file,
                              std::u16string_view fileName, TableLookup lookup);
    HRESULT MoveNextUnguarded();
    void ConvertField(std::size_t column, const ColumnSpec& spec, const TableField& field, TableRecord& record);
    // A message about the table being read; lineNumber 0 for none.
    void Report(std::uint32_t lineNumber, std::u16string text);
    void ReportAbout(std::u16string_view fileName, std::u16string_view tableName, std::uint32_t lineNumber,
                     std::u16string text);
    HRESULT Fail(std::uint32_t lineNumber, std::u16string text);

    // The file of the last Open, kept while it stays unchanged on disk.
    std::shared_ptr<const TableFile> file_;
    std::string cachedPath_;
    std::uintmax_t cachedSize_ = 0;
    std::int64_t cachedWriteTime_ = 0;

    std::u16string tableName_;
    std::u16string fileName_;
    const TableSchema* schema_ = nullptr;
    bool open_ = false;
    bool atEnd_ = false;
    bool failed_ = false;
    bool hasRow_ = false;
    std::size_t position_ = 0;
    std::uint32_t nextLineNumber_ = 1;
    std::uint32_t lineNumber_ = 0;

    TableRowSplitter splitter_;
    std::span<const TableField> fields_;

    std::vector<TableLoaderMessage> messages_;
    bool messagesTruncated_ = false;
};
