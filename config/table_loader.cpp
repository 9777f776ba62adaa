/*
 * Walks one table of a configuration text row by row and turns rows into typed records. Opening
 * settles the file name, reuses or replaces the decoded text in file_, looks up the schema and
 * leaves position_ where the rows begin. MoveNext advances position_, splits a line into fields_
 * and sets hasRow_, which GetRow and GetRecord require; GetRecord then converts field by field
 * through schema_. Trouble with the content is reported twice over: as a result code that steers
 * the caller and as a message kept in messages_ until taken.
 */
#include "config/table_loader.h"

#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "config/table_field.h"

namespace {

// Counted in UTF-16 units: a name of 128 passes, one of 129 is refused.
constexpr std::size_t kMaxTableNameLength = 128;
// Field texts quoted in messages are cut to this many characters: enough to recognise them.
constexpr std::size_t kQuotedFieldLength = 40;

// Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
std::u16string Number(std::uintmax_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Columns count from 0, as in TableRecord: the third column of a device row reads "Column 2
// (Name)".
std::u16string ColumnLabel(std::size_t column, const ColumnSpec& spec) {
    return u"Column " + Number(column) + u" (" + std::u16string(spec.name) + u")";
}

std::u16string Quoted(std::u16string_view text) {
    std::u16string quoted = u"\"";
    // A text of 40 characters is quoted whole; from 41 on it is cut, and the dots come on top of
    // the limit.
    if (text.size() > kQuotedFieldLength) {
        quoted += text.substr(0, FittingTextLength(text, kQuotedFieldLength));
        quoted += u"...";
    } else {
        quoted += text;
    }
    quoted += u"\"";
    return quoted;
}

// An empty line counts as blank. A line of commas does not: it is a row of empty fields.
bool IsBlankLine(std::u16string_view line) noexcept {
    for (const char16_t c : line)
        if (c != u' ' && c != u'\t') return false;
    return true;
}

// Separators are refused because a table read as a whole file lends its name to that file, which
// belongs in the current directory.
bool IsUsableTableName(std::u16string_view tableName) noexcept {
    if (tableName.empty() || tableName.size() > kMaxTableNameLength) return false;
    for (const char16_t c : tableName)
        if (c == u'\0' || c == u'/' || c == u'\\') return false;
    return true;
}

// Size and modification time of a file, to tell whether a kept copy is still current.
bool FileStamp(const std::string& path, std::uintmax_t& size, std::int64_t& writeTime) {
    // With an error_code a missing file gives false instead of a filesystem_error. The outputs
    // count only when the result is true, since size is overwritten even on failure.
    std::error_code error;
    size = std::filesystem::file_size(path, error);
    if (error) return false;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
    if (error) return false;
    writeTime = static_cast<std::int64_t>(time.time_since_epoch().count());
    return true;
}

}  // namespace

// Exceptions end here as result codes. Clearing open_ makes MoveNext and GetRow refuse until
// another open succeeds. bad_alloc must be caught first, as it is itself a std::exception.
HRESULT TableLoader::Open(std::u16string_view tableName, std::u16string_view fileName) {
    try {
        return OpenUnguarded(tableName, fileName);
    } catch (const std::bad_alloc&) {
        open_ = false;
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        open_ = false;
        return E_FAIL;
    }
}

HRESULT TableLoader::OpenUnguarded(std::u16string_view tableName, std::u16string_view fileName) {
    // The failure returns below rely on this: they leave open_ alone, so a failed open ends with
    // no table open.
    if (open_) Close();
    const bool wholeFile = fileName.empty();
    const std::u16string resolved =
        wholeFile ? TableFileNameFor(tableName) : ResolveConfigurationFileName(fileName);
    if (!IsUsableTableName(tableName)) {
        // Report would name the previous table here, because tableName_ and fileName_ change only
        // in OpenFileUnguarded.
        ReportAbout(resolved, tableName, 0,
                    u"The table name is empty, too long, or holds '/', '\\' or a zero character; no such table is "
                    u"read.");
        return E_INVALIDARG;
    }
    // System path calls take zero-terminated strings, so the name would end at the zero and could
    // mean a different file.
    if (resolved.find(u'\0') != std::u16string::npos) {
        ReportAbout(resolved, tableName, 0, u"The file name holds a zero character; the file cannot be opened.");
        return E_HANDLE;
    }
    const std::string path = FileSystemPath(resolved);

    std::uintmax_t size = 0;
    std::int64_t writeTime = 0;
    // The stamp is taken before the read. If the file changes in between, new text is kept under
    // an old stamp and the next Open reads again; the other order could keep old text under a new
    // stamp.
    const bool stamped = FileStamp(path, size, writeTime);
    if (!(file_ && stamped && path == cachedPath_ && size == cachedSize_ && writeTime == cachedWriteTime_)) {
        // Dropped before reading, so that a failed read leaves no earlier file behind, and the old
        // text can be freed before the new bytes arrive.
        file_.reset();
        cachedPath_.clear();
        std::string bytes;
        switch (ReadWholeFile(path, bytes, TableFile::kMaxFileBytes)) {
        case FileReadResult::Read:
            break;
        case FileReadResult::Missing:
            ReportAbout(resolved, tableName, 0, u"The file does not exist.");
            return E_HANDLE;
        case FileReadResult::NotReadable:
            ReportAbout(resolved, tableName, 0, u"The file cannot be read (it is a directory or no regular file, or access is denied).");
            return E_HANDLE;
        case FileReadResult::TooLarge:
            ReportAbout(resolved, tableName, 0,
                        u"The file is larger than " + Number(TableFile::kMaxFileBytes / (1024 * 1024)) +
                            u" MiB, the most the server reads; it is not read.");
            return E_FAIL;
        }
        file_ = TableFile::FromBytes(bytes);
        // Without a stamp cachedPath_ stays empty, so the next Open finds no match and reads the
        // file again.
        if (stamped) {
            cachedPath_ = path;
            cachedSize_ = size;
            cachedWriteTime_ = writeTime;
        }
        // Notes are passed on only when the file is actually read; opening further tables from the
        // kept copy does not repeat them.
        for (const std::u16string& note : file_->Notes()) ReportAbout(resolved, u"", 0, note);
    }
    return OpenFileUnguarded(tableName, file_, resolved, wholeFile ? TableLookup::WholeFile : TableLookup::FindSection);
}

HRESULT TableLoader::OpenFile(std::u16string_view tableName, std::shared_ptr<const TableFile> file,
                              std::u16string_view fileName, TableLookup lookup) {
    try {
        if (open_) Close();
        if (!IsUsableTableName(tableName)) {
            ReportAbout(fileName, tableName, 0,
                        u"The table name is empty, too long, or holds '/', '\\' or a zero character; no such table "
                        u"is read.");
            return E_INVALIDARG;
        }
        // Refused without a message, after the earlier table has been closed.
        if (!file) return E_HANDLE;
        if (file != file_) {
            // Text handed in from outside is not the kept copy of a file on disk.
            file_ = file;
            // With the old path left in place, the next Open of that path could match the stamp
            // and serve this text instead of the file's own.
            cachedPath_.clear();
        }
        return OpenFileUnguarded(tableName, std::move(file), fileName, lookup);
    } catch (const std::bad_alloc&) {
        open_ = false;
        return E_OUTOFMEMORY;
    }
}

// Sets up all state of the new table. The names come first because Report reads them, and open_
// last, so an early return leaves the table named but closed.
HRESULT TableLoader::OpenFileUnguarded(std::u16string_view tableName, std::shared_ptr<const TableFile> file,
                                       std::u16string_view fileName, TableLookup lookup) {
    tableName_.assign(tableName);
    fileName_.assign(fileName);
    // Null for a table outside the configuration: MoveNext then accepts rows with any number of
    // fields, and GetRecord fails.
    schema_ = FindTableSchema(tableName);
    atEnd_ = false;
    failed_ = false;
    hasRow_ = false;
    fields_ = {};
    lineNumber_ = 0;

    const std::u16string_view text = file->Text();
    if (lookup == TableLookup::WholeFile) {
        position_ = 0;
        nextLineNumber_ = 1;
        open_ = true;
        return S_OK;
    }
    const TableSection* section = file->FindSection(tableName);
    if (section == nullptr) {
        Report(0, u"The file has no section \"#" + tableName_ +
                      u"\" (a line that begins with '#' followed by the table name); the table is not read.");
        return E_FAIL;
    }
    TableLine line;
    file->LineAt(section->headerLine, line);
    if (line.length > file->MaxLineLength()) {
        Report(section->headerLineNumber, u"The section header line holds " + Number(line.length) +
                                              u" characters, more than the " + Number(file->MaxLineLength()) +
                                              u" a line may hold; the table is not read.");
        return E_FAIL;
    }
    position_ = line.next;
    nextLineNumber_ = section->headerLineNumber + 1;
    // The line after the header holds the column names and is never a row. A line that begins
    // with '#' there is the next section's header, not column names: taking it as such would
    // read the next section's rows as this table's.
    if (file->LineAt(position_, line) && !(line.length > 0 && text[line.begin] == u'#')) {
        if (line.length > file->MaxLineLength()) {
            Report(nextLineNumber_, u"The column-name line holds " + Number(line.length) +
                                        u" characters, more than the " + Number(file->MaxLineLength()) +
                                        u" a line may hold; the table is not read.");
            return E_FAIL;
        }
        position_ = line.next;
        ++nextLineNumber_;
    }
    // Also reached when the text ends or another header follows directly: the table is then open
    // but empty, and the first MoveNext gives S_FALSE.
    open_ = true;
    return S_OK;
}

HRESULT TableLoader::MoveNext() {
    try {
        return MoveNextUnguarded();
    } catch (const std::bad_alloc&) {
        hasRow_ = false;
        // position_ may already be past the line that was being read, so carrying on would lose a
        // row unnoticed.
        failed_ = true;
        return E_OUTOFMEMORY;
    }
}

HRESULT TableLoader::MoveNextUnguarded() {
    if (!open_ || failed_) return E_FAIL;
    // Cleared before anything is read, so that neither the end nor a failure leaves the previous
    // row readable.
    hasRow_ = false;
    if (atEnd_) return S_FALSE;
    const std::u16string_view text = file_->Text();
    TableLine line;
    for (;;) {
        if (!file_->LineAt(position_, line)) {
            atEnd_ = true;
            return S_FALSE;
        }
        position_ = line.next;
        lineNumber_ = nextLineNumber_;
        // Stops at the maximum instead of wrapping to 0, which would mean "no line" in a message.
        if (nextLineNumber_ < UINT32_MAX) ++nextLineNumber_;
        const std::u16string_view content = text.substr(line.begin, line.length);
        // Only '#' as the very first character ends the table; after a blank or inside quotes it
        // is data. Tested before the length, so an overlong header of the next section does not
        // fail this table.
        if (!content.empty() && content.front() == u'#') {
            atEnd_ = true;
            return S_FALSE;
        }
        // Tested before splitting, because the splitter's buffers grow with the line.
        if (content.size() > file_->MaxLineLength()) {
            failed_ = true;
            return Fail(lineNumber_, u"The line holds " + Number(content.size()) + u" characters, more than the " +
                                         Number(file_->MaxLineLength()) +
                                         u" a line may hold; the table is not read further.");
        }
        // Skipped lines have already been counted, so later messages still give the true line in
        // the file.
        if (IsBlankLine(content)) continue;
        // The fields are views into the file's text and the splitter's buffer; the next Split
        // overwrites them.
        fields_ = splitter_.Split(content);
        // This check lets GetRecord index fields_ by column without one of its own. A device row
        // needs 23 fields, so 22 stop the load, while 24 pass and the last is ignored.
        if (schema_ != nullptr && fields_.size() < schema_->columns.size()) {
            failed_ = true;
            return Fail(lineNumber_, u"The row has " + Number(fields_.size()) + u" fields, fewer than the " +
                                         Number(schema_->columns.size()) +
                                         u" columns of the table; the load stops at this row.");
        }
        hasRow_ = true;
        return S_OK;
    }
}

HRESULT TableLoader::GetRow(std::span<const TableField>& fields) const {
    if (!open_ || !hasRow_) {
        // Emptied so that a caller who overlooks the result does not go on with an earlier row.
        fields = {};
        return E_FAIL;
    }
    fields = fields_;
    return S_OK;
}

HRESULT TableLoader::GetRecord(TableRecord& record) {
    if (!open_ || !hasRow_ || schema_ == nullptr) return E_FAIL;
    try {
        // Must come before the conversion: ConvertField leaves empty fields alone and counts on
        // the record holding no values of the previous row.
        record.Reset(*schema_);
        for (std::size_t column = 0; column < schema_->columns.size(); ++column)
            ConvertField(column, schema_->columns[column], fields_[column], record);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A field that does not convert is reported but does not fail the row. Converting the same row
// twice therefore adds its messages twice.
void TableLoader::ConvertField(std::size_t column, const ColumnSpec& spec, const TableField& field,
                               TableRecord& record) {
    if (!field.isText) return;  // an empty value: the record already holds 0, off, 0.0 or ""
    switch (spec.type) {
    case ColumnType::Integer: {
        std::int32_t value = 0;
        if (!ParseIntegerField(field.text, value))
            Report(lineNumber_, ColumnLabel(column, spec) + u" holds " + Quoted(field.text) +
                                    u", which is not a whole number from -2147483648 to 2147483647; it reads as 0.");
        record.SetInteger(column, value);
        break;
    }
    case ColumnType::OnOff: {
        bool value = false;
        if (!ParseOnOffField(field.text, value))
            Report(lineNumber_, ColumnLabel(column, spec) + u" holds " + Quoted(field.text) +
                                    u", which is neither a number nor true or false; it reads as off.");
        record.SetOnOff(column, value);
        break;
    }
    case ColumnType::Real: {
        double value = 0.0;
        if (!ParseRealField(field.text, value))
            Report(lineNumber_, ColumnLabel(column, spec) + u" holds " + Quoted(field.text) +
                                    u", which is not a number; it reads as 0.");
        record.SetReal(column, value);
        break;
    }
    case ColumnType::Text: {
        // The smaller limit wins: a Name column of 51 keeps 51, a message column of 255 keeps at
        // most 248.
        const std::size_t capacity =
            spec.capacity < TableRowSplitter::kMaxFieldLength ? spec.capacity : TableRowSplitter::kMaxFieldLength;
        // Compares the length before the splitter's cut. A field of 300 characters arrives with at
        // most 248, and text.size() alone would hide the loss.
        if (field.fullLength > capacity) {
            const std::size_t kept = FittingTextLength(field.text, capacity);
            Report(lineNumber_, ColumnLabel(column, spec) + u" holds " + Number(field.fullLength) +
                                    u" characters, more than the " + Number(capacity) +
                                    (capacity == spec.capacity ? u" the column takes" : u" a field holds") +
                                    u"; it is cut to " + Number(kept) + u": " + Quoted(field.text.substr(0, kept)));
            record.SetText(column, field.text.substr(0, kept));
        } else {
            record.SetText(column, field.text);
        }
        break;
    }
    }
}

// Names, schema and collected messages stay readable after closing; only the row and the open
// state go.
HRESULT TableLoader::Close() {
    if (!open_) return E_FAIL;
    open_ = false;
    hasRow_ = false;
    fields_ = {};
    return S_OK;
}

std::vector<TableLoaderMessage> TableLoader::TakeMessages() {
    std::vector<TableLoaderMessage> taken;
    taken.swap(messages_);
    // Reset together with the list, or no message would be accepted again after a full report.
    messagesTruncated_ = false;
    return taken;
}

void TableLoader::Report(std::uint32_t lineNumber, std::u16string text) {
    ReportAbout(fileName_, tableName_, lineNumber, std::move(text));
}

void TableLoader::ReportAbout(std::u16string_view fileName, std::u16string_view tableName, std::uint32_t lineNumber,
                              std::u16string text) {
    if (messagesTruncated_) return;
    // Up to 999 ordinary messages fit. The next one is replaced by the note, which carries the
    // file, table and line of that first message left out.
    if (messages_.size() + 1 >= kMaxMessages) {
        // The last place says that more went unsaid, so that a file with an error on every row
        // still gives a readable report of bounded size.
        messages_.push_back(TableLoaderMessage{std::u16string(fileName), std::u16string(tableName), lineNumber,
                                               u"Further messages are left out: at most " + Number(kMaxMessages) +
                                                   u" are kept."});
        messagesTruncated_ = true;
        return;
    }
    messages_.push_back(
        TableLoaderMessage{std::u16string(fileName), std::u16string(tableName), lineNumber, std::move(text)});
}

HRESULT TableLoader::Fail(std::uint32_t lineNumber, std::u16string text) {
    Report(lineNumber, std::move(text));
    return E_FAIL;
}
