// Rows converted by their table's columns, and what the loader tells a person: short rows,
// texts longer than their column, fields that do not convert, and the messages' form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/table_loader.h"
#include "config/table_messages.h"
#include "config/table_schema.h"
#include "tests/config/table_loader_test_support.h"

namespace {

using namespace table_loader_test;

// A row of `table` with every column empty except those given.
std::u16string RowOf(std::u16string_view table, std::initializer_list<std::pair<std::size_t, std::u16string>> values,
                     std::size_t extraFields = 0) {
    // `table` has to be a name that FindTableSchema knows, because the result is used without a
    // null check. A name such as "Notes", used further down, has no schema and cannot be passed
    // here.
    const TableSchema* schema = FindTableSchema(table);
    std::vector<std::u16string> fields(schema->columns.size() + extraFields);
    // at() throws on a column past the end, so a wrong column number fails the test. Values go in
    // raw: one that holds a comma or a quote has to be quoted by the caller, or it is split like
    // any other row text.
    for (const auto& [column, value] : values) fields.at(column) = value;
    std::u16string row;
    // Commas go between fields only, so n fields give n - 1 commas. A 13-column row with just
    // column 0 set to "2" becomes "2" followed by twelve commas.
    for (std::size_t i = 0; i < fields.size(); ++i) row += (i ? u"," : u"") + fields[i];
    return row;
}

// Each test gets a new fixture from GoogleTest, so loader_ starts unopened with no messages, and
// the exact message counts below hold whatever order the tests run in.
class LoaderRecord : public ::testing::Test {
protected:
    // Opens `table` in a file with that section, its column-name line and `rows`.
    void OpenWith(std::u16string_view table, std::initializer_list<std::u16string> rows) {
        std::u16string text = u"#" + std::u16string(table) + u"\r\ncolumn names\r\n";
        for (const std::u16string& row : rows) text += row + u"\r\n";
        // A failing ASSERT leaves only this helper, not the calling test. The calling test then
        // goes on to its own checks of MoveNext.
        ASSERT_EQ(loader_.OpenFile(table, TableFile::FromBytes(Utf16LittleEndian(text)), u"plant.txt"), S_OK);
    }
    // Gives the texts without file, table and line, so that one comparison with a list checks the
    // wording, the order and the number of messages together.
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const TableLoaderMessage& message : loader_.Messages()) texts.push_back(Narrow(message.text));
        return texts;
    }

    TableLoader loader_;
    TableRecord record_;
};

TEST_F(LoaderRecord, ConvertsEveryColumnByItsType) {
    // The last value uses a decimal comma and reads as 105.5. It has to stand in quotes: bare, its
    // comma would split it and the row would have 13 fields instead of 12.
    OpenWith(table_names::kConversions,
             {u"7,0,\"Level, tank 1\",0,1,0,100,0,4000,2,-5.5,\"105,5\""});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.ColumnCount(), 12u);
    EXPECT_EQ(record_.Integer(0), 7);
    EXPECT_EQ(record_.Text(2), u"Level, tank 1");
    EXPECT_EQ(record_.Integer(4), 1);
    EXPECT_DOUBLE_EQ(record_.Real(6), 100.0);
    EXPECT_DOUBLE_EQ(record_.Real(8), 4000.0);
    EXPECT_EQ(record_.Integer(9), 2);
    EXPECT_DOUBLE_EQ(record_.Real(10), -5.5);
    EXPECT_DOUBLE_EQ(record_.Real(11), 105.5);
    EXPECT_TRUE(loader_.Messages().empty());
    // Reading a column by another type, or one the table does not have, gives the empty value.
    EXPECT_EQ(record_.Integer(2), 0);
    EXPECT_EQ(record_.Text(0), u"");
    // Column 99 lies past the 12 columns of the record; the getter answers with zero instead of
    // failing.
    EXPECT_DOUBLE_EQ(record_.Real(99), 0.0);
}

TEST_F(LoaderRecord, EmptyValuesAndEmptyTextsGiveTheEmptyValueOfEachTypeSilently) {
    // Columns 1 to 6 are empty values and columns 7 to 11 are quoted empty texts. The checks take
    // both kinds: integers from columns 1 and 10, on/off from 5 and 7.
    OpenWith(table_names::kDigitalAlarmDefinitions, {u"1,,,,,,,\"\",\"\",\"\",\"\",\"\""});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.Integer(1), 0);
    EXPECT_EQ(record_.Text(2), u"");
    EXPECT_DOUBLE_EQ(record_.Real(4), 0.0);
    EXPECT_FALSE(record_.OnOff(5));
    EXPECT_FALSE(record_.OnOff(7));
    EXPECT_EQ(record_.Integer(10), 0);
    EXPECT_TRUE(loader_.Messages().empty());
}

TEST_F(LoaderRecord, OnOffColumnsTakeNumbersAndWords) {
    // The on/off columns are 5, 7, 8 and 11, holding -1, True, 0 and false. A nonzero number
    // counts as on, a negative one too, and the capital in True does not matter.
    OpenWith(table_names::kDigitalAlarmDefinitions, {u"1,0,n,0,1.5,-1,t,True,0,m,500,false"});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_TRUE(record_.OnOff(5));
    EXPECT_TRUE(record_.OnOff(7));
    EXPECT_FALSE(record_.OnOff(8));
    EXPECT_FALSE(record_.OnOff(11));
    EXPECT_DOUBLE_EQ(record_.Real(4), 1.5);
}

// `column` is used twice, to place the text in the row and to read it back. `messagePart` needs to
// match only a part of the message, so a case can pin just the wording it is about.
struct BadFieldCase {
    const char* name;
    std::size_t column;
    std::u16string text;
    std::string messagePart;
};

class BadField : public LoaderRecord, public ::testing::WithParamInterface<BadFieldCase> {};

TEST_P(BadField, ReadsAsTheEmptyValueWithAMessageNamingColumnAndLine) {
    OpenWith(table_names::kDataItems, {RowOf(table_names::kDataItems, {{0, u"1"}}),
                                       RowOf(table_names::kDataItems, {{0, u"2"}, {GetParam().column, GetParam().text}})});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.Integer(0), 2);
    // Both getters run for every case, whatever the column's type. The one of the wrong type gives
    // its empty value anyway, so a single test body serves integer and on/off columns.
    EXPECT_EQ(record_.Integer(GetParam().column), 0);
    EXPECT_FALSE(record_.OnOff(GetParam().column));
    // Exactly one message also means that the many empty fields around the bad one convert
    // silently.
    ASSERT_EQ(loader_.Messages().size(), 1u);
    const TableLoaderMessage& message = loader_.Messages()[0];
    EXPECT_EQ(message.lineNumber, 4u);
    EXPECT_EQ(message.tableName, u"DataItems");
    EXPECT_EQ(message.fileName, u"plant.txt");
    EXPECT_NE(Narrow(message.text).find(GetParam().messagePart), std::string::npos) << Narrow(message.text);
}

// "12abc" must not pass as 12. 4294967296 is 2 to the 32nd, one more than 32 bits can hold. The
// hundred nines show that a long value is quoted shortened, ending in three dots. The names become
// parts of test names, so they must be unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadField,
    ::testing::Values(BadFieldCase{"IntegerWithLetters", 26, u"12abc", "Column 26 (Area) holds \"12abc\""},
                      BadFieldCase{"IntegerTooLarge", 27, u"4294967296", "not a whole number"},
                      BadFieldCase{"OnOffWord", 28, u"yes", "neither a number nor true or false"},
                      BadFieldCase{"LongNumberQuotedShort", 31, std::u16string(100, u'9'), "9999...\""}),
    [](const ::testing::TestParamInfo<BadFieldCase>& info) { return std::string(info.param.name); });

TEST_F(LoaderRecord, ARealThatIsNoNumberReadsAsZeroWithAMessage) {
    // "abc" stands in column 5. The row is still accepted and column 6 still reads as 50, so one
    // bad field spoils neither its row nor its neighbours.
    OpenWith(table_names::kSimulationSignals, {u"1,0,Sine,0,4,abc,50,10,0,0.5,3"});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_DOUBLE_EQ(record_.Real(5), 0.0);
    EXPECT_DOUBLE_EQ(record_.Real(6), 50.0);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{
                                  "Column 5 (Offset) holds \"abc\", which is not a number; it reads as 0."});
}

TEST_F(LoaderRecord, TextLongerThanItsColumnIsCutWithAMessage) {
    // 60 characters exceed the 51 of this column but not the 248 of a field, so it is the column's
    // own limit that cuts here. The address in column 5 shows that later columns are unaffected.
    const std::u16string name(60, u'N');
    OpenWith(table_names::kDevices, {RowOf(table_names::kDevices, {{0, u"1"}, {2, name}, {5, u"127.0.0.1"}})});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.Text(2), name.substr(0, 51));
    EXPECT_EQ(record_.Text(5), u"127.0.0.1");
    ASSERT_EQ(loader_.Messages().size(), 1u);
    EXPECT_NE(Narrow(loader_.Messages()[0].text).find("Column 2 (Name) holds 60 characters, more than the 51 the "
                                                      "column takes; it is cut to 51"),
              std::string::npos)
        << Narrow(loader_.Messages()[0].text);
}

TEST_F(LoaderRecord, TextLongerThanAFieldIsCutTo248WithAMessage) {
    // The field limit of 248 cuts this one. The message still has to give the real length of 300,
    // although the field keeps only its first 248 characters.
    const std::u16string text(300, u'm');
    OpenWith(table_names::kDataItems, {RowOf(table_names::kDataItems, {{0, u"1"}, {34, text}})});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.Text(34), text.substr(0, 248));
    ASSERT_EQ(loader_.Messages().size(), 1u);
    EXPECT_NE(Narrow(loader_.Messages()[0].text).find("300 characters, more than the 248 a field holds"),
              std::string::npos);
}

TEST_F(LoaderRecord, AShortRowStopsTheTableAtThatRowWithAMessage) {
    std::u16string shortRow = RowOf(table_names::kFolders, {{0, u"2"}});
    // Cutting at the last comma removes it together with the empty field behind it. The other two
    // rows stay complete, so only the middle one can stop the load.
    shortRow.resize(shortRow.rfind(u','));  // 12 fields instead of 13
    OpenWith(table_names::kFolders,
             {RowOf(table_names::kFolders, {{0, u"1"}}), shortRow, RowOf(table_names::kFolders, {{0, u"3"}})});
    EXPECT_EQ(loader_.MoveNext(), S_OK);
    // The failure lasts: a second MoveNext fails as well and does not skip to the complete third
    // row. It adds no message either, as the list below holds just one.
    EXPECT_EQ(loader_.MoveNext(), E_FAIL);
    EXPECT_EQ(loader_.MoveNext(), E_FAIL);
    // Row 1 was read successfully before, but after the failed move there is no current row left
    // to convert.
    EXPECT_EQ(loader_.GetRecord(record_), E_FAIL);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"The row has 12 fields, fewer than the 13 columns of the "
                                                       "table; the load stops at this row."});
    EXPECT_EQ(loader_.Messages()[0].lineNumber, 4u);
}

TEST_F(LoaderRecord, FieldsBeyondTheColumnsAreIgnored) {
    // The row has seven fields, the quoted one counting as one, for a table of five columns.
    // GetRow shows all seven, while GetRecord converts the first five and reports nothing about
    // the rest.
    OpenWith(table_names::kTemplate1FoldersRoot, {u"5,0,Pump,0,descr,extra,\"more,still\""});
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    std::span<const TableField> fields;
    ASSERT_EQ(loader_.GetRow(fields), S_OK);
    EXPECT_EQ(fields.size(), 7u);
    ASSERT_EQ(loader_.GetRecord(record_), S_OK);
    EXPECT_EQ(record_.ColumnCount(), 5u);
    EXPECT_EQ(record_.Text(4), u"descr");
    EXPECT_TRUE(loader_.Messages().empty());
}

TEST_F(LoaderRecord, ATableThatIsNoneOfTheSeventeenGivesRowsButNoRecords) {
    // Without a schema there is no column count to hold a row to, so rows of one and of two fields
    // are both accepted.
    OpenWith(u"Notes", {u"a", u"b,c"});
    EXPECT_EQ(loader_.Schema(), nullptr);
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    // The failed conversion does not stop the table: the next MoveNext still reaches the second
    // row, and the end is reported as S_FALSE, not as a failure.
    EXPECT_EQ(loader_.GetRecord(record_), E_FAIL);
    EXPECT_EQ(loader_.MoveNext(), S_OK);
    EXPECT_EQ(loader_.MoveNext(), S_FALSE);
}

TEST_F(LoaderRecord, OperationsOutOfTurnFail) {
    std::span<const TableField> fields;
    // Nothing is open yet, so each operation has to fail by itself, Close included.
    EXPECT_EQ(loader_.MoveNext(), E_FAIL);
    EXPECT_EQ(loader_.GetRow(fields), E_FAIL);
    EXPECT_EQ(loader_.GetRecord(record_), E_FAIL);
    EXPECT_EQ(loader_.Close(), E_FAIL);
    // The trailing comma gives the row a fifth field, which is empty.
    OpenWith(table_names::kTemplate2FoldersRoot, {u"1,0,a,0,"});
    EXPECT_EQ(loader_.GetRow(fields), E_FAIL);  // no row before the first MoveNext
    // Line number 0 stands for "no row yet". The first row then reports 3, after the section line
    // and the column names.
    EXPECT_EQ(loader_.LineNumber(), 0u);
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    EXPECT_EQ(loader_.LineNumber(), 3u);
    // The end can be asked for again and keeps answering S_FALSE, but no row is current any more,
    // so GetRow fails.
    EXPECT_EQ(loader_.MoveNext(), S_FALSE);
    EXPECT_EQ(loader_.MoveNext(), S_FALSE);
    EXPECT_EQ(loader_.GetRow(fields), E_FAIL);
    // Close succeeds once per open, also after the end was reached; the second call finds nothing
    // open.
    EXPECT_EQ(loader_.Close(), S_OK);
    EXPECT_EQ(loader_.Close(), E_FAIL);
}

TEST_F(LoaderRecord, AMissingSectionSaysWhichAndIsAFailure) {
    TableLoader loader;
    // The file has only a Folders section. The failed open leaves its message in the loader, where
    // it can be read although no table is open.
    EXPECT_EQ(loader.OpenFile(u"Devices", TableFile::FromBytes("#Folders\r\nh\r\n"), u"plant.txt"), E_FAIL);
    ASSERT_EQ(loader.Messages().size(), 1u);
    EXPECT_NE(Narrow(loader.Messages()[0].text).find("no section \"#Devices\""), std::string::npos);
}

TEST_F(LoaderRecord, MessagesAreBoundedAndSayThatMoreWereLeftOut) {
    std::u16string text = u"#Conversions\r\nh\r\n";
    // "x" in the integer column 0 gives every row a message. The number of rows has to stay above
    // TableLoader::kMaxMessages, or the bound is not reached.
    for (int i = 0; i < 1500; ++i) text += u"x,0,a,0,0,0,0,0,0,0,0,0\r\n";
    ASSERT_EQ(loader_.OpenFile(table_names::kConversions, TableFile::FromBytes(Windows1252(text)), u"f"), S_OK);
    while (loader_.MoveNext() == S_OK) loader_.GetRecord(record_);
    // The size is exactly the maximum, so the note about left-out messages takes the last place
    // within the bound instead of coming on top of it.
    ASSERT_EQ(loader_.Messages().size(), TableLoader::kMaxMessages);
    EXPECT_NE(Narrow(loader_.Messages().back().text).find("left out"), std::string::npos);
    // Taking the messages hands them all over and leaves the loader's own list empty.
    const auto taken = loader_.TakeMessages();
    EXPECT_EQ(taken.size(), TableLoader::kMaxMessages);
    EXPECT_TRUE(loader_.Messages().empty());
}

TEST(LoaderMessageText, NamesFileTableAndLine) {
    // The braces give file, table, line and text in that order. An empty table name and a line
    // number of 0 are each left out of the prefix, as the next two calls show.
    EXPECT_EQ(FormatTableLoaderMessage({u"/opt/plant/plant.txt", u"Devices", 17, u"Something is wrong."}),
              "Configuration file \"/opt/plant/plant.txt\", table Devices, line 17: Something is wrong.");
    EXPECT_EQ(FormatTableLoaderMessage({u"plant.txt", u"", 0, u"Whole file."}),
              "Configuration file \"plant.txt\": Whole file.");
    // The result is UTF-8: U+00FC becomes C3 BC and U+20AC becomes E2 82 AC. The escape \xBC ends
    // before the "h" because that is no hexadecimal digit; a letter from a to f there would be
    // read as part of it.
    EXPECT_EQ(FormatTableLoaderMessage({u"K\u00FChl.txt", u"Folders", 0, u"\u20AC"}),
              "Configuration file \"K\xC3\xBChl.txt\", table Folders: \xE2\x82\xAC");
}

TEST(LoaderMessageTrace, WritesOneTraceLinePerMessage) {
    ScratchDirectory scratch;
    const char* previous = std::getenv("KESTRACE_DIR");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. An unset variable is kept apart from an empty one, so that the right
    // state can be restored.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("KESTRACE_DIR", scratch.Path().c_str(), 1);
    const std::vector<TableLoaderMessage> messages{{u"plant.txt", u"Devices", 4, u"first"},
                                                   {u"plant.txt", u"Folders", 9, u"second"}};
    TraceTableLoaderMessages(messages);
    // Restored before the first assertion, since a failing ASSERT returns at once and would leave
    // later tests with a directory that is already removed.
    if (saved)
        ::setenv("KESTRACE_DIR", saved->c_str(), 1);
    else
        ::unsetenv("KESTRACE_DIR");
    std::vector<std::string> lines;
    // The name of the trace file is not assumed: every file in the scratch directory is read. The
    // count of two below therefore also rules out extra lines such as a heading.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Configuration file \"plant.txt\", table Devices, line 4: first"), std::string::npos);
    EXPECT_NE(lines[1].find("table Folders, line 9: second"), std::string::npos);
}

}  // namespace
