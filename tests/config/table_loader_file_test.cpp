// The file side of the table loader: file names, encodings, line ends, sections, line limits,
// and opening files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/table_file.h"
#include "config/table_loader.h"
#include "tests/config/table_loader_test_support.h"

namespace {

using namespace table_loader_test;

// ---- file names -------------------------------------------------------------------------

struct NameCase {
    std::u16string configured;
    std::u16string opened;
};

class ConfigurationFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConfigurationFileName, HasItsExtensionReplacedByTxt) {
    EXPECT_EQ(Narrow(ResolveConfigurationFileName(GetParam().configured)), Narrow(GetParam().opened));
}

// Only a dot in the last path component starts an extension: /opt/v1.2/plant gets .txt appended
// and is not cut at v1. Slash and backslash both separate components, also when mixed in one name.
// Only the last extension goes, so plant.old.csv becomes plant.old.txt, and a dot at the end
// counts as an empty extension, so plant. does not become plant..txt.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationFileName,
    ::testing::Values(NameCase{u"/opt/plant/Quorvel35.mdb", u"/opt/plant/Quorvel35.txt"},
                      NameCase{u"\\Storage Card\\Quorvel35.mdb", u"\\Storage Card\\Quorvel35.txt"},
                      NameCase{u"plant", u"plant.txt"}, NameCase{u"plant.txt", u"plant.txt"},
                      NameCase{u"plant.", u"plant.txt"}, NameCase{u"plant.old.csv", u"plant.old.txt"},
                      NameCase{u"/opt/v1.2/plant", u"/opt/v1.2/plant.txt"},
                      NameCase{u"\\Config.d\\plant", u"\\Config.d\\plant.txt"},
                      NameCase{u"C:\\a.b/plant", u"C:\\a.b/plant.txt"},
                      NameCase{u"/opt/a.b\\plant", u"/opt/a.b\\plant.txt"}));

TEST(FileSystemPathOfAName, TurnsBackslashesIntoSlashes) {
    EXPECT_EQ(FileSystemPath(u"\\Storage Card\\plant.txt"), "/Storage Card/plant.txt");
    // U+00FC becomes the two UTF-8 bytes C3 BC. The second escape ends before h because h is no
    // hex digit.
    EXPECT_EQ(FileSystemPath(u"dir/Kühl.txt"), "dir/K\xC3\xBChl.txt");
}

// ---- encodings --------------------------------------------------------------------------

std::u16string E() { return std::u16string(kEmptyValue); }

// The euro sign, the curly quotes and the dash lie in 0x80 to 0x9F of Windows-1252 and take three
// bytes each in UTF-8, so a wrongly chosen encoding changes the rows. The quoted comma must not
// split its field, and the comma at the end of the second row makes an empty third field.
const std::u16string kSample = CrLfLines({u"#Tanks", u"Id,Name,Note", u"1,Kühler \u20AC,\"a,b\"",
                                          u"2,\u201CLevel\u201D \u2013 high,", u"#Other", u"x,y"});
const std::vector<Row> kSampleRows{{u"1", u"Kühler \u20AC", u"a,b"}, {u"2", u"\u201CLevel\u201D \u2013 high", E()}};

struct EncodingCase {
    const char* name;
    std::string bytes;
    TableFileEncoding encoding;
};

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, GivesTheSameRows) {
    const auto file = TableFile::FromBytes(GetParam().bytes);
    EXPECT_EQ(file->Encoding(), GetParam().encoding);
    // Recognizing UTF-8 without a byte order mark is nothing to report, so that case must leave no
    // note either.
    EXPECT_TRUE(file->Notes().empty());
    TableLoader loader;
    const TableRead read = ReadRows(loader, u"Tanks", file);
    EXPECT_EQ(read.openResult, S_OK);
    EXPECT_EQ(read.endResult, S_FALSE);
    EXPECT_EQ(read.rows, kSampleRows);
    EXPECT_EQ(read.lineNumbers, (std::vector<std::uint32_t>{3, 4}));
}

// The last argument turns the case's name into the test's name; gtest accepts only letters, digits
// and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encoding,
    ::testing::Values(EncodingCase{"Windows1252", Windows1252(kSample), TableFileEncoding::Windows1252},
                      EncodingCase{"Utf16WithByteOrderMark", Utf16LittleEndian(kSample), TableFileEncoding::Utf16LittleEndian},
                      EncodingCase{"Utf8WithByteOrderMark", Utf8(kSample, true), TableFileEncoding::Utf8},
                      EncodingCase{"Utf8WithoutByteOrderMark", Utf8(kSample, false), TableFileEncoding::Utf8}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

TEST(EncodingDetection, BytesThatAreNotUtf8AreWindows1252) {
    // 0xC3 followed by a blank is no UTF-8 sequence, so the file is 8-bit: Ã and a blank.
    const auto file = TableFile::FromBytes("#T\r\nh\r\n\xC3 \x80\r\n");
    EXPECT_EQ(file->Encoding(), TableFileEncoding::Windows1252);
    // 0xC3 has the same number in Unicode, but 0x80 is the euro sign U+20AC, so the second
    // character shows that the Windows-1252 table was used.
    EXPECT_EQ(ReadRows(u"T", "#T\r\nh\r\n\xC3 \x80\r\n").rows, (std::vector<Row>{{u"\u00C3 \u20AC"}}));
}

TEST(EncodingDetection, EveryWindows1252ByteDecodesWhereverItStands) {
    // Each byte value at each position within eight, among ASCII runs of varying length.
    const std::u16string high = u"\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152"
                                u"\u008D\u017D\u008F\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122"
                                u"\u0161\u203A\u0153\u009D\u017E\u0178";
    std::string bytes;
    std::u16string expected;
    for (unsigned value = 0; value < 256; ++value) {
        // Puts 0 to 10 letters before the byte, none for value 0, ten for 10 and none again for
        // 11, so a decoder that takes several ASCII bytes at once meets the special byte at
        // changing offsets.
        bytes += std::string(value % 11, 'a');
        expected += std::u16string(value % 11, u'a');
        bytes += static_cast<char>(value);
        // Only 0x80 to 0x9F differ from the Unicode numbers, so high has 32 entries: 0x80 takes
        // high[0], U+20AC, and 0x9F takes high[31], U+0178, while 0xE9 stays U+00E9.
        expected += (value >= 0x80 && value <= 0x9F) ? high[value - 0x80] : static_cast<char16_t>(value);
    }
    const auto file = TableFile::FromBytes(bytes);
    EXPECT_EQ(file->Encoding(), TableFileEncoding::Windows1252);
    EXPECT_TRUE(file->Text() == expected);
}

// Windows-1252 assigns no character to the first five bytes, so they keep their number. 0xFF is an
// ordinary letter and shows that the row goes on after them.
TEST(EncodingDetection, UndefinedWindows1252BytesBecomeTheControlCharacterOfTheirNumber) {
    EXPECT_EQ(ReadRows(u"T", "#T\r\nh\r\n\x81\x8D\x8F\x90\x9D\xFF\r\n").rows,
              (std::vector<Row>{{u"\u0081\u008D\u008F\u0090\u009D\u00FF"}}));
}

TEST(EncodingDetection, AnUtf16ByteOrderMarkWithoutTextIsAnEmptyFile) {
    const TableRead read = ReadRows(u"T", "\xFF\xFE");
    // The file counts as read but has no section T, hence E_FAIL and not the E_HANDLE of a file
    // that cannot be opened.
    EXPECT_EQ(read.openResult, E_FAIL);
}

TEST(EncodingDetection, HalfAnUtf16CharacterAtTheEndIsIgnoredWithANote) {
    // The extra byte makes the length odd: it is the low half of a character whose high half never
    // comes. The row before it must survive.
    const auto file = TableFile::FromBytes(Utf16LittleEndian(u"#T\r\nh\r\n1\r\n") + "\x41");
    EXPECT_EQ(file->Notes().size(), 1u);
    TableLoader loader;
    EXPECT_EQ(ReadRows(loader, u"T", file).rows, (std::vector<Row>{{u"1"}}));
}

TEST(EncodingDetection, BigEndianUtf16IsNotReadAndSaysSo) {
    // The length 6 is given because the literal holds zero bytes, and the string would otherwise
    // end at the first one.
    const auto file = TableFile::FromBytes(std::string("\xFE\xFF\x00#\x00T", 6));
    EXPECT_EQ(file->Encoding(), TableFileEncoding::Windows1252);
    ASSERT_EQ(file->Notes().size(), 1u);
    EXPECT_NE(Narrow(file->Notes()[0]).find("big-endian"), std::string::npos);
}

TEST(EncodingDetection, InvalidBytesInAMarkedUtf8FileBecomeReplacementCharactersWithANote) {
    // The b is written as \x62 because in \xFFb the compiler would take b as a further hex digit.
    // With the mark present, the bad byte does not turn the file into Windows-1252 as it does
    // without one; it becomes a single U+FFFD.
    const auto file = TableFile::FromBytes("\xEF\xBB\xBF#T\r\nh\r\na\xFF\x62\r\n");
    EXPECT_EQ(file->Encoding(), TableFileEncoding::Utf8);
    EXPECT_EQ(file->Notes().size(), 1u);
    TableLoader loader;
    EXPECT_EQ(ReadRows(loader, u"T", file).rows, (std::vector<Row>{{u"a\uFFFDb"}}));
}

// ---- line ends --------------------------------------------------------------------------

struct LineEndCase {
    const char* name;
    std::string bytes;
    std::vector<Row> rows;
};

class LineEnd : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnd, SplitsTheLines) {
    const TableRead read = ReadRows(u"T", GetParam().bytes);
    EXPECT_EQ(read.openResult, S_OK);
    EXPECT_EQ(read.rows, GetParam().rows);
}

// What ends a line is settled for the file as a whole. With CR LF line ends a lone line feed is
// content, so a, line feed, b,c is one row of two fields; without any carriage return the line
// feed ends the line. After a carriage return only a line feed may be skipped, otherwise the row
// 12 of the CR-only file would lose its 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineEnd,
    ::testing::Values(
        LineEndCase{"CrLf", "#T\r\nh\r\n1\r\n2\r\n", {{u"1"}, {u"2"}}},
        LineEndCase{"LineFeedOnlyFilesEndLinesAtLineFeed", "#T\nh\n1\n2\n", {{u"1"}, {u"2"}}},
        LineEndCase{"CarriageReturnOnlyKeepsTheFirstCharacterOfEachLine", "#T\rh\r12\r34\r", {{u"12"}, {u"34"}}},
        LineEndCase{"ALoneLineFeedInACrLfFileIsPartOfTheLine", "#T\r\nh\r\na\nb,c\r\n", {{u"a\nb", u"c"}}},
        LineEndCase{"TheLastLineNeedsNoLineEnd", "#T\r\nh\r\n1\r\n2", {{u"1"}, {u"2"}}},
        LineEndCase{"TheLastLineOfALineFeedFileNeedsNoLineEnd", "#T\nh\n1", {{u"1"}}}),
    [](const ::testing::TestParamInfo<LineEndCase>& info) { return std::string(info.param.name); });

// ---- sections ---------------------------------------------------------------------------

struct SectionCase {
    const char* name;
    std::u16string text;
    std::u16string table;
    // A section that exists but has no rows still opens with S_OK; E_FAIL is for a header that is
    // not found.
    HRESULT openResult;
    std::vector<Row> rows;
};

class Section : public ::testing::TestWithParam<SectionCase> {};

TEST_P(Section, DelimitsTheRows) {
    const TableRead read = ReadRows(GetParam().table, Windows1252(GetParam().text));
    EXPECT_EQ(read.openResult, GetParam().openResult);
    EXPECT_EQ(read.rows, GetParam().rows);
}

// A header matches by its whole name, ignoring case and blanks or tabs after it, so #TanksOld is
// not Tanks. The line after it is dropped as column names whatever it holds, even 1,2,3, unless it
// starts with # and so is the next header. Inside a table a line with # in its first column ends
// the rows even if it names no table; in " #x" the blank comes first, so that is a row and keeps
// its blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, Section,
    ::testing::Values(
        SectionCase{"FoundInAnyOrder", CrLfLines({u"#B", u"h", u"b1", u"#A", u"h", u"a1", u"a2"}), u"A", S_OK,
                    {{u"a1"}, {u"a2"}}},
        SectionCase{"TheFirstOfTwoEqualSectionsWins", CrLfLines({u"#A", u"h", u"first", u"#A", u"h", u"second"}),
                    u"A", S_OK, {{u"first"}}},
        SectionCase{"MissingFailsTheOpen", CrLfLines({u"#A", u"h", u"a1"}), u"B", E_FAIL, {}},
        SectionCase{"HeaderMatchesWithoutRegardToCase", CrLfLines({u"#TANKS", u"h", u"d1"}), u"Tanks", S_OK,
                    {{u"d1"}}},
        SectionCase{"BlanksAfterTheHeaderNameAreIgnored", CrLfLines({u"#Tanks \t", u"h", u"d1"}), u"tanks", S_OK,
                    {{u"d1"}}},
        SectionCase{"APrefixIsNoMatch", CrLfLines({u"#TanksOld", u"h", u"x"}), u"Tanks", E_FAIL, {}},
        SectionCase{"AHashLineInsideATableEndsIt", CrLfLines({u"#A", u"h", u"a1", u"# not a table", u"a2"}), u"A",
                    S_OK, {{u"a1"}}},
        SectionCase{"TheLineAfterTheHeaderIsNeverARow", CrLfLines({u"#A", u"1,2,3", u"a1"}), u"A", S_OK, {{u"a1"}}},
        SectionCase{"AHeaderWithOneLineAfterItHasNoRows", CrLfLines({u"#A", u"Id,Name"}), u"A", S_OK, {}},
        SectionCase{"AHeaderAtTheEndHasNoRows", CrLfLines({u"#B", u"h", u"b", u"#A"}), u"A", S_OK, {}},
        SectionCase{"ANextHeaderRightAfterTheHeaderIsNoColumnLine",
                    CrLfLines({u"#A", u"#B", u"h", u"b1"}), u"A", S_OK, {}},
        SectionCase{"LinesBeforeTheFirstHeaderAreNeverRows", CrLfLines({u"stray", u"1,2", u"#A", u"h", u"a1"}), u"A",
                    S_OK, {{u"a1"}}},
        SectionCase{"ASectionNobodyAsksForIsNeverRead", CrLfLines({u"#A", u"h", u"a1", u"#B", u"h", u"b1"}), u"B",
                    S_OK, {{u"b1"}}},
        SectionCase{"BlankLinesAreSkipped", CrLfLines({u"#A", u"h", u"", u"a1", u"  \t", u"a2", u""}), u"A", S_OK,
                    {{u"a1"}, {u"a2"}}},
        SectionCase{"AHashAfterABlankIsARow", CrLfLines({u"#A", u"h", u" #x"}), u"A", S_OK, {{u" #x"}}}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST(WholeFileTable, StartsAtTheFirstLineWithoutHeader) {
    const TableRead read = ReadRows(u"A", "a1\r\na2\r\n#B\r\nb1\r\n", TableLookup::WholeFile);
    EXPECT_EQ(read.openResult, S_OK);
    EXPECT_EQ(read.rows, (std::vector<Row>{{u"a1"}, {u"a2"}}));
    EXPECT_EQ(read.lineNumbers, (std::vector<std::uint32_t>{1, 2}));
}

// ---- line limits ------------------------------------------------------------------------

struct LineLimitCase {
    const char* name;
    bool utf16;
    // Characters in the fourth line of the file, without its line end.
    std::size_t length;
    HRESULT endResult;
};

class LineLimit : public ::testing::TestWithParam<LineLimitCase> {};

TEST_P(LineLimit, FailsTheTableBeyondIt) {
    const std::u16string text =
        CrLfLines({u"#A", u"h", u"first", std::u16string(GetParam().length, u'x'), u"last"});
    TableLoader loader;
    const TableRead read = ReadRows(
        loader, u"A", TableFile::FromBytes(GetParam().utf16 ? Utf16LittleEndian(text) : Windows1252(text)));
    EXPECT_EQ(read.openResult, S_OK);
    EXPECT_EQ(read.endResult, GetParam().endResult);
    if (GetParam().endResult == S_OK || GetParam().endResult == S_FALSE) {
        EXPECT_EQ(read.rows.size(), 3u);
        EXPECT_TRUE(loader.Messages().empty());
    } else {
        EXPECT_EQ(read.rows.size(), 1u);
        ASSERT_EQ(loader.Messages().size(), 1u);
        EXPECT_EQ(loader.Messages()[0].lineNumber, 4u);
        // A failed table stays failed.
    }
}

// The cases fit a limit of fewer than 4096 bytes per line in both encodings: 2047 UTF-16
// characters take 4094 bytes and pass, 2048 take 4096 and fail.
INSTANTIATE_TEST_SUITE_P(Cases, LineLimit,
                         ::testing::Values(LineLimitCase{"EightBitAtTheLimit", false, 4095, S_FALSE},
                                           LineLimitCase{"EightBitBeyond", false, 4096, E_FAIL},
                                           LineLimitCase{"Utf16AtTheLimit", true, 2047, S_FALSE},
                                           LineLimitCase{"Utf16Beyond", true, 2048, E_FAIL}),
                         [](const ::testing::TestParamInfo<LineLimitCase>& info) { return std::string(info.param.name); });

// The long line comes before the wanted header, so the search for #A has to pass over it without
// applying the limit.
TEST(LineLimitElsewhere, ALongLineInAnotherSectionDoesNotMatter) {
    const std::u16string text = CrLfLines({u"#B", u"h", std::u16string(10000, u'x'), u"#A", u"h", u"a1"});
    EXPECT_EQ(ReadRows(u"A", Windows1252(text)).rows, (std::vector<Row>{{u"a1"}}));
}

TEST(LineLimitElsewhere, ALongColumnNameLineFailsTheOpen) {
    const std::u16string text = CrLfLines({u"#A", std::u16string(5000, u'h'), u"a1"});
    TableLoader loader;
    EXPECT_EQ(ReadRows(loader, u"A", TableFile::FromBytes(Windows1252(text))).openResult, E_FAIL);
    ASSERT_EQ(loader.Messages().size(), 1u);
    EXPECT_EQ(loader.Messages()[0].lineNumber, 2u);
}

TEST(LineLimitElsewhere, AFailedTableStaysFailed) {
    TableLoader loader;
    ASSERT_EQ(loader.OpenFile(u"A", TableFile::FromBytes("#A\r\nh\r\n" + std::string(5000, 'x') + "\r\nok\r\n"),
                              u"f"),
              S_OK);
    // The second call must not move on to the good line ok. GetRow then has no row to give, yet
    // Close succeeds because the table is still open.
    EXPECT_EQ(loader.MoveNext(), E_FAIL);
    EXPECT_EQ(loader.MoveNext(), E_FAIL);
    std::span<const TableField> fields;
    EXPECT_EQ(loader.GetRow(fields), E_FAIL);
    EXPECT_EQ(loader.Close(), S_OK);
}

// ---- files on disk ----------------------------------------------------------------------

class FilesOnDisk : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no test sees another's loader. loader_ is
    // declared second and therefore destroyed first, while scratch_ still exists.
    ScratchDirectory scratch_;
    TableLoader loader_;
};

TEST_F(FilesOnDisk, AConfiguredNameIsReadWithTheExtensionTxt) {
    // The dot in v1.0 checks that a directory's dot is not taken for the extension, above all in
    // the second Open, whose file name has none.
    scratch_.Write("v1.0/plant.txt", "#A\r\nh\r\na1\r\n");
    ASSERT_EQ(loader_.Open(u"A", scratch_.Name("v1.0/plant.mdb")), S_OK);
    EXPECT_EQ(loader_.MoveNext(), S_OK);
    EXPECT_EQ(loader_.MoveNext(), S_FALSE);
    EXPECT_EQ(loader_.Close(), S_OK);
    ASSERT_EQ(loader_.Open(u"A", scratch_.Name("v1.0/plant")), S_OK);
    EXPECT_EQ(loader_.Close(), S_OK);
}

TEST_F(FilesOnDisk, BackslashesSeparateDirectories) {
    scratch_.Write("sub.d/plant.txt", "#A\r\nh\r\na1\r\n");
    // Only the last separator is a backslash, so the name mixes both kinds.
    std::u16string name = scratch_.Name("sub.d") + u"\\plant.mdb";
    EXPECT_EQ(loader_.Open(u"A", name), S_OK);
}

TEST_F(FilesOnDisk, AMissingFileIsAHandleFailureWithAMessage) {
    EXPECT_EQ(loader_.Open(u"A", scratch_.Name("absent.mdb")), E_HANDLE);
    ASSERT_EQ(loader_.Messages().size(), 1u);
    // The message names the file that was tried, with .txt, not the configured .mdb name.
    EXPECT_EQ(Narrow(loader_.Messages()[0].fileName), Narrow(scratch_.Name("absent.txt")));
    EXPECT_EQ(loader_.Messages()[0].tableName, u"A");
    EXPECT_FALSE(loader_.IsOpen());
    // A failed Open leaves nothing to close, so Close fails, unlike after a row that failed in an
    // open table.
    EXPECT_EQ(loader_.Close(), E_FAIL);
}

TEST_F(FilesOnDisk, ADirectoryIsAHandleFailure) {
    // The resolved name exists here, so a check for existence alone would not give this result.
    std::filesystem::create_directory(scratch_.Path() / "plant.txt");
    EXPECT_EQ(loader_.Open(u"A", scratch_.Name("plant.mdb")), E_HANDLE);
}

TEST_F(FilesOnDisk, AnEmptyFileNameReadsEachTableFromAFileOfItsOwnInTheCurrentDirectory) {
    const std::string commas(22, ',');  // the 23 columns of the table
    // The start 1,0,PLC1 already has two commas, and substr(2) adds the other 20, which makes the
    // 22 that separate 23 fields.
    scratch_.Write("Devices.txt", "1,0,PLC1" + commas.substr(2) + "\r\n2,0,PLC2" + commas.substr(2) + "\r\n");
    const std::filesystem::path previous = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it must be set back. Results are
    // collected first and checked only after that; an ASSERT in between could leave the test with
    // the directory changed.
    std::filesystem::current_path(scratch_.Path());
    const TableRead read = [&] {
        TableRead result;
        result.openResult = loader_.Open(u"Devices", u"");
        while (loader_.MoveNext() == S_OK) result.lineNumbers.push_back(loader_.LineNumber());
        loader_.Close();
        return result;
    }();
    // No Folders.txt was written, so this fails while the directory is still the scratch one.
    const HRESULT missing = loader_.Open(u"Folders", u"");
    std::filesystem::current_path(previous);
    EXPECT_EQ(read.openResult, S_OK);
    EXPECT_EQ(read.lineNumbers, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(missing, E_HANDLE);
}

TEST_F(FilesOnDisk, TheNextTableOfAnUnchangedFileReusesItsTextAndAChangedFileIsReadAgain) {
    scratch_.Write("plant.txt", "#A\r\nh\r\nold\r\n");
    const std::u16string name = scratch_.Name("plant.txt");
    ASSERT_EQ(loader_.Open(u"A", name), S_OK);
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    std::span<const TableField> fields;
    loader_.GetRow(fields);
    // The span owns no text, so it is read before Close and fetched again after the next MoveNext.
    EXPECT_EQ(fields[0].text, u"old");
    loader_.Close();

    const auto path = scratch_.Write("plant.txt", "#A\r\nh\r\nnewer\r\n");
    // Moves the time stamp on by five seconds, so the change shows even where the file system's
    // times are too coarse to tell two quick writes apart.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    ASSERT_EQ(loader_.Open(u"A", name), S_OK);
    ASSERT_EQ(loader_.MoveNext(), S_OK);
    loader_.GetRow(fields);
    EXPECT_EQ(fields[0].text, u"newer");
}

TEST_F(FilesOnDisk, ReadingStopsBeyondTheSizeLimit) {
    const auto path = scratch_.Write("big.txt", std::string(5000, 'x'));
    std::string bytes;
    // The limit itself is allowed: 5000 bytes pass with 5000 and fail with 4999. A file that is
    // too large leaves bytes empty, not partly filled.
    EXPECT_EQ(ReadWholeFile(path.string(), bytes, 4999), FileReadResult::TooLarge);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(ReadWholeFile(path.string(), bytes, 5000), FileReadResult::Read);
    EXPECT_EQ(bytes.size(), 5000u);
}

TEST_F(FilesOnDisk, OnlyRegularFilesAreRead) {
    std::string bytes;
    // This device never ends, so reading it would only stop at the limit with TooLarge;
    // NotReadable shows that it is turned away for its kind.
    EXPECT_EQ(ReadWholeFile("/dev/zero", bytes, 1u << 20), FileReadResult::NotReadable);
    EXPECT_EQ(ReadWholeFile(scratch_.Path().string(), bytes, 1u << 20), FileReadResult::NotReadable);
    const auto target = scratch_.Write("real.txt", "#A\r\nh\r\na1\r\n");
    // A symbolic link is followed, so what counts is that its target is a regular file.
    std::filesystem::create_symlink(target, scratch_.Path() / "link.txt");
    EXPECT_EQ(loader_.Open(u"A", scratch_.Name("link.mdb")), S_OK);
}

TEST_F(FilesOnDisk, UnusableTableNamesAreRefused) {
    EXPECT_EQ(loader_.Open(u"", scratch_.Name("plant.txt")), E_INVALIDARG);
    // With an empty file name the table name becomes the file's name, so a name with separators
    // would lead out of the current directory.
    EXPECT_EQ(loader_.Open(u"../etc/passwd", u""), E_INVALIDARG);
    // The length 3 keeps the zero character in the string; without it the name would be just A.
    EXPECT_EQ(loader_.Open(std::u16string(u"A\0B", 3), u""), E_INVALIDARG);
    // A zero character in the file name counts as a file that cannot be opened, hence E_HANDLE
    // here. The length 10 covers plant, the zero and .txt.
    EXPECT_EQ(loader_.Open(u"A", std::u16string(u"plant\0.txt", 10)), E_HANDLE);
}

}  // namespace
