// The sample configuration in examples/: every table is present and loads without a message, the
// 8-bit and the UTF-16 file give the same rows, and the column-name lines are the tables' own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/table_loader.h"
#include "config/table_schema.h"
#include "tests/config/table_loader_test_support.h"

namespace {

using namespace table_loader_test;

// Loads the sample files with the real loader and checks them both as rows and records and as raw
// bytes and section lines. LoadAll opens the tables in the order of ConfigurationTables(), so
// index i of its result belongs to schema i, and the tests use that index to name a failing table.
// The caller passes the loader in because its messages are looked at after the last table is
// closed.
std::filesystem::path ExamplesDirectory() {
    return std::filesystem::path(QUORVEL35_SOURCE_DIR) / "examples";
}

std::u16string ExampleName(const char* file) { return Utf8ToUtf16((ExamplesDirectory() / file).string()); }

// rows[i] and lineNumbers[i] belong together, as LoadAll appends to both once per row.
struct LoadedTable {
    std::vector<Row> rows;
    std::vector<std::uint32_t> lineNumbers;
};

// Every table of the file, rows as their fields, and the typed records of each row converted
// back to text for comparison.
std::vector<LoadedTable> LoadAll(const std::u16string& fileName, TableLoader& loader) {
    std::vector<LoadedTable> tables;
    // Only GetRecord's result is checked; the typed values stay out of LoadedTable, so comparing
    // two files compares field texts.
    TableRecord record;
    for (const TableSchema& schema : ConfigurationTables()) {
        LoadedTable table;
        EXPECT_EQ(loader.Open(schema.name, fileName), S_OK) << Narrow(schema.name);
        HRESULT hr;
        // hr outlives the loop because a failure ends it just as the end of the table does; only
        // S_FALSE is the normal end.
        while ((hr = loader.MoveNext()) == S_OK) {
            std::span<const TableField> fields;
            EXPECT_EQ(loader.GetRow(fields), S_OK);
            EXPECT_EQ(loader.GetRecord(record), S_OK);
            Row row;
            // A field whose isText is false is stored as the marker kEmptyValue, so whole rows can
            // be compared with ==.
            for (const TableField& field : fields) row.emplace_back(field.isText ? field.text : kEmptyValue);
            table.rows.push_back(std::move(row));
            table.lineNumbers.push_back(loader.LineNumber());
        }
        EXPECT_EQ(hr, S_FALSE) << Narrow(schema.name);
        EXPECT_EQ(loader.Close(), S_OK);
        tables.push_back(std::move(table));
    }
    return tables;
}

TEST(SampleConfiguration, EveryTableHasRowsAndNothingToReport) {
    TableLoader loader;
    const auto tables = LoadAll(ExampleName("plant.mdb"), loader);  // read as plant.txt
    // The count is that of ConfigurationTables(), so a new table needs this number raised and a
    // section with rows in the sample.
    ASSERT_EQ(tables.size(), 17u);
    for (std::size_t i = 0; i < tables.size(); ++i)
        EXPECT_FALSE(tables[i].rows.empty()) << Narrow(ConfigurationTables()[i].name);
    for (const TableLoaderMessage& message : loader.Messages()) ADD_FAILURE() << FormatTableLoaderMessage(message);
}

TEST(SampleConfiguration, TheUtf16FileGivesTheSameRowsAsThe8BitFile) {
    TableLoader eightBit;
    TableLoader utf16;
    const auto fromEightBit = LoadAll(ExampleName("plant.txt"), eightBit);
    const auto fromUtf16 = LoadAll(ExampleName("plant-utf16.txt"), utf16);
    ASSERT_EQ(fromEightBit.size(), fromUtf16.size());
    for (std::size_t i = 0; i < fromEightBit.size(); ++i) {
        EXPECT_EQ(fromEightBit[i].rows, fromUtf16[i].rows) << Narrow(ConfigurationTables()[i].name);
        // A blank line in only one of the files would leave the rows equal but shift these
        // numbers.
        EXPECT_EQ(fromEightBit[i].lineNumbers, fromUtf16[i].lineNumbers);
    }
    EXPECT_TRUE(utf16.Messages().empty());
}

TEST(SampleConfiguration, IsWindows1252WithCrLfAndKeepsItsSpecialCharacters) {
    TableLoader loader;
    ASSERT_EQ(loader.Open(table_names::kConversions, ExampleName("plant.txt")), S_OK);
    ASSERT_EQ(loader.MoveNext(), S_OK);
    TableRecord record;
    ASSERT_EQ(loader.GetRecord(record), S_OK);
    // The dash U+2013 is the single byte 0x96 in Windows-1252; read as Latin-1 it would come out
    // as U+0096.
    EXPECT_EQ(record.Text(2), u"Pressure 0\u201310 bar");
    // The first table is still open with one row read; this Open has to succeed without a Close
    // before it.
    ASSERT_EQ(loader.Open(table_names::kDevices, ExampleName("plant.txt")), S_OK);
    std::vector<std::int32_t> ports;
    while (loader.MoveNext() == S_OK) {
        ASSERT_EQ(loader.GetRecord(record), S_OK);
        EXPECT_EQ(record.Text(5), u"127.0.0.1");
        ports.push_back(record.Integer(6));
    }
    EXPECT_EQ(ports, (std::vector<std::int32_t>{15010, 15011, 15012}));

    std::string bytes;
    ASSERT_EQ(ReadWholeFile((ExamplesDirectory() / "plant.txt").string(), bytes, TableFile::kMaxFileBytes),
              FileReadResult::Read);
    const auto file = TableFile::FromBytes(bytes);
    EXPECT_EQ(file->Encoding(), TableFileEncoding::Windows1252);
    EXPECT_EQ(file->LineEnd(), TableLineEnd::CarriageReturn);
    // A search that starts two bytes before the end can match only there, so this checks that the
    // file ends with CR LF.
    EXPECT_EQ(bytes.find("\r\n", bytes.size() - 2), bytes.size() - 2);
}

TEST(SampleConfiguration, ColumnNameLinesNameTheTablesColumns) {
    std::string bytes;
    ASSERT_EQ(ReadWholeFile((ExamplesDirectory() / "plant.txt").string(), bytes, TableFile::kMaxFileBytes),
              FileReadResult::Read);
    const auto file = TableFile::FromBytes(bytes);
    for (const TableSchema& schema : ConfigurationTables()) {
        const TableSection* section = file->FindSection(schema.name);
        ASSERT_NE(section, nullptr) << Narrow(schema.name);
        TableLine header;
        TableLine names;
        ASSERT_TRUE(file->LineAt(section->headerLine, header));
        // header.next is where the line after the header starts, which is the line of column
        // names.
        ASSERT_TRUE(file->LineAt(header.next, names));
        std::u16string expected;
        // Joins the names with commas and no blanks, as in Id,Name; the comparison is exact, so
        // order and case count.
        for (const ColumnSpec& column : schema.columns) expected += (expected.empty() ? u"" : u",") + std::u16string(column.name);
        EXPECT_EQ(Narrow(file->Text().substr(names.begin, names.length)), Narrow(expected));
    }
}

}  // namespace
