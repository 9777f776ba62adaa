// Feeds arbitrary bytes to the table loader as a configuration file and reads every one of the
// seventeen tables from it (and the whole file as a table of its own), converting every row.
// Besides surviving any input, the loader must keep its promises:
// - every field holds at most 248 characters and its full length is at least that;
// - the fast splitter gives exactly the fields of the plain quoting rules, character by character;
// - a row whose fields are written back quoted splits into the same texts again;
// - a table never yields more rows than the file has lines, and messages stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/table_field.h"
#include "config/table_file.h"
#include "config/table_loader.h"
#include "config/table_row.h"
#include "config/table_schema.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "table loader fuzz: %s\n", what);
        std::abort();
    }
}

struct ReferenceField {
    std::u16string text;  // cut to the field limit as the loader cuts it
    bool isText = false;
    std::size_t fullLength = 0;
};

// The quoting rules taken literally, one character at a time: count the fields first, then copy
// each one.
std::vector<ReferenceField> ReferenceSplit(std::u16string_view line) {
    std::size_t count = 1;
    bool quoted = false;
    for (const char16_t c : line) {
        if (c == u'"') quoted = !quoted;
        if (c == u',' && !quoted) ++count;
    }
    std::vector<ReferenceField> fields(count);
    std::size_t position = 0;
    for (ReferenceField& field : fields) {
        quoted = false;
        if (position < line.size() && line[position] == u'"') {
            quoted = true;
            field.isText = true;
            ++position;
        }
        std::u16string full;
        while (position < line.size()) {
            const char16_t c = line[position];
            if (c == u',' && !quoted) break;
            ++position;
            if (c == u'"') {
                if (quoted) {
                    quoted = false;
                    continue;
                }
                quoted = true;
            }
            full += c;
        }
        ++position;  // the separator
        field.fullLength = full.size();
        field.isText = field.isText || !full.empty();
        field.text = full.substr(0, FittingTextLength(full, TableRowSplitter::kMaxFieldLength));
    }
    return fields;
}

void CheckRow(std::span<const TableField> fields, std::u16string_view line) {
    const std::vector<ReferenceField> expected = ReferenceSplit(line);
    Check(fields.size() == expected.size(), "field count differs from the plain quoting rules");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Check(fields[i].text.size() <= TableRowSplitter::kMaxFieldLength, "field longer than the limit");
        Check(fields[i].fullLength >= fields[i].text.size(), "full length shorter than the text");
        Check(fields[i].text == expected[i].text, "field text differs from the plain quoting rules");
        Check(fields[i].isText == expected[i].isText, "empty value and text confused");
        Check(fields[i].fullLength == expected[i].fullLength, "full length differs");
    }

    // Written back with every field quoted and its quotes doubled, the row splits into the same
    // texts, all of them text values.
    std::u16string written;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) written += u',';
        written += u'"';
        for (const char16_t c : fields[i].text) {
            if (c == u'"') written += u'"';
            written += c;
        }
        written += u'"';
    }
    static TableRowSplitter again;  // kept: its buffers grow to the longest line only once
    const std::span<const TableField> reread = again.Split(written);
    Check(reread.size() == fields.size(), "quoted row splits into another number of fields");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Check(reread[i].text == fields[i].text, "quoted field reads back differently");
        Check(reread[i].isText, "quoted field reads back as an empty value");
    }

    for (const TableField& field : fields) {
        std::int32_t integer = 0;
        double real = 0.0;
        bool onOff = false;
        ParseIntegerField(field.text, integer);
        ParseRealField(field.text, real);
        ParseOnOffField(field.text, onOff);
    }
}

std::vector<TableLine> AllLines(const TableFile& file) {
    std::vector<TableLine> lines;
    TableLine line;
    for (std::size_t position = 0; file.LineAt(position, line); position = line.next) {
        Check(line.next > position, "a line that does not advance");
        lines.push_back(line);
    }
    return lines;
}

void ReadTable(TableLoader& loader, const std::shared_ptr<const TableFile>& file, std::u16string_view table,
               TableLookup lookup, const std::vector<TableLine>& lines) {
    const std::size_t lineCount = lines.size();
    if (loader.OpenFile(table, file, u"fuzz.txt", lookup) != S_OK) return;
    TableRecord record;
    std::size_t rows = 0;
    HRESULT hr;
    while ((hr = loader.MoveNext()) == S_OK) {
        ++rows;
        Check(rows <= lineCount, "more rows than lines");
        std::span<const TableField> fields;
        Check(loader.GetRow(fields) == S_OK, "no fields for a row");
        Check(loader.LineNumber() >= 1 && loader.LineNumber() <= lineCount, "line number outside the file");
        const TableLine& line = lines[loader.LineNumber() - 1];
        CheckRow(fields, file->Text().substr(line.begin, line.length));
        if (loader.Schema() != nullptr) {
            Check(fields.size() >= loader.Schema()->columns.size(), "a short row was delivered");
            Check(loader.GetRecord(record) == S_OK, "a row of a known table did not convert");
            for (std::size_t column = 0; column < record.ColumnCount(); ++column) {
                const ColumnSpec& spec = loader.Schema()->columns[column];
                if (spec.type == ColumnType::Text) Check(record.Text(column).size() <= spec.capacity, "text over capacity");
            }
        }
    }
    Check(hr == S_FALSE || hr == E_FAIL, "unexpected end of a table");
    Check(loader.MoveNext() == hr, "the end of a table does not stay");
    Check(loader.Close() == S_OK, "close failed");
    Check(loader.Messages().size() <= TableLoader::kMaxMessages, "messages not bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = TableFile::FromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<TableLine> lines = AllLines(*file);
    TableLoader loader;
    for (const TableSchema& table : ConfigurationTables())
        ReadTable(loader, file, table.name, TableLookup::FindSection, lines);
    ReadTable(loader, file, table_names::kDataItems, TableLookup::WholeFile, lines);
    ReadTable(loader, file, u"Unknown", TableLookup::WholeFile, lines);
    return 0;
}
