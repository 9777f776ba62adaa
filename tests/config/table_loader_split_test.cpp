// Splitting a row into fields: commas, quotes, doubled quotes, empty values and empty texts,
// and the field limit.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "config/table_row.h"
#include "tests/config/table_loader_test_support.h"

namespace {

using table_loader_test::kEmptyValue;
using table_loader_test::Narrow;
using table_loader_test::Row;

// `what` describes the case and also becomes its test name, through the generator at the end of
// the list.
struct SplitCase {
    const char* what;
    std::u16string line;
    Row fields;  // kEmptyValue marks an empty value
};

class SplitRow : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRow, GivesTheFields) {
    TableRowSplitter splitter;
    Row got;
    // isText is what separates an empty value from an empty text, as both have no characters.
    // Replacing the empty value by kEmptyValue keeps that difference in the comparison: the row
    // 1,,"" gives "1", "<empty>" and "".
    for (const TableField& field : splitter.Split(GetParam().line))
        got.emplace_back(field.isText ? field.text : kEmptyValue);
    // The sizes have to agree before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), GetParam().fields.size()) << Narrow(GetParam().line);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(Narrow(got[i]), Narrow(GetParam().fields[i])) << "field " << i << " of " << Narrow(GetParam().line);
}

// A string rather than the view itself, because a Row holds strings and a view does not convert to
// one implicitly inside the braces of a case.
const std::u16string E(kEmptyValue);

// A quote after other characters is kept and starts quoting, and the quote that ends the quoting
// is dropped: ab"c,d"e gives ab"c,de. Two quotes at the start of a field are the empty text, not a
// doubled quote, so in """,x the third quote is kept, starts quoting and takes the comma in: ",x.
// After a character inside quotes a pair does give one quote, so "a""" gives a".
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRow,
    ::testing::Values(
        SplitCase{"plain fields", u"1,2,Tank", {u"1", u"2", u"Tank"}},
        SplitCase{"an empty line is one empty value", u"", {E}},
        SplitCase{"empty fields between commas are empty values", u"1,,3,", {u"1", E, u"3", E}},
        SplitCase{"a quoted comma belongs to the field", u"1,2,\"a,b\",4", {u"1", u"2", u"a,b", u"4"}},
        SplitCase{"two quotes alone are the empty text", u"1,,\"\",4", {u"1", E, u"", u"4"}},
        SplitCase{"doubled quotes inside quotes give one quote", u"\"say \"\"hi\"\"\",x", {u"say \"hi\"", u"x"}},
        SplitCase{"a quote inside an unquoted field is kept and starts quoting",
                  u"ab\"c,d\"e,f", {u"ab\"c,de", u"f"}},
        SplitCase{"an unclosed quote runs to the end of the line", u"1,\"open,still", {u"1", u"open,still"}},
        SplitCase{"a quoted field may go on after its closing quote", u"\"a\"b,c", {u"ab", u"c"}},
        SplitCase{"blanks are part of the field", u" 1 , two ", {u" 1 ", u" two "}},
        SplitCase{"a lone quote is the empty text", u"\"", {u""}},
        SplitCase{"three quotes: the empty text, then a kept quote", u"\"\"\",x", {u"\",x"}},
        SplitCase{"a quoted field ending in a doubled quote", u"\"a\"\"\",b", {u"a\"", u"b"}},
        SplitCase{"quoted fields at the end of the line", u"\"a\",\"\"", {u"a", u""}},
        SplitCase{"a quote followed by text after the closing quote", u"\"x\"y\"z\",w", {u"xy\"z", u"w"}},
        SplitCase{"non-ASCII text passes unchanged", u"1,Kühlwasser – Vorlauf,€", {u"1", u"Kühlwasser – Vorlauf", u"€"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) {
        // GoogleTest allows only letters, digits and underscores here, so everything else becomes
        // an underscore. Two descriptions that differ only in punctuation would get the same name.
        // The cast is needed because isalnum is undefined for negative values.
        std::string name;
        for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(SplitRowLimit, CutsQuotedAndUnquotedFieldsAlike) {
    TableRowSplitter splitter;
    const std::u16string longText(300, u'q');
    // Three overlong fields: quoted, plain, and quoted with a doubled quote at the end. The
    // splitter has to read on past each cut to find the comma behind it, or the count of three
    // fails.
    const std::u16string line = u"\"" + longText + u"\"," + longText + u",\"" + longText + u"\"\"\"";
    const auto fields = splitter.Split(line);
    ASSERT_EQ(fields.size(), 3u);
    for (const TableField& field : fields) {
        EXPECT_EQ(field.text, longText.substr(0, 248));
        EXPECT_TRUE(field.isText);
    }
    EXPECT_EQ(fields[0].fullLength, 300u);
    EXPECT_EQ(fields[1].fullLength, 300u);
    EXPECT_EQ(fields[2].fullLength, 301u);  // the doubled quote at the end counts as one character
}

TEST(SplitRowLimit, CutsAFieldAt248CharactersAndTellsItsFullLength) {
    TableRowSplitter splitter;
    const std::u16string longText(300, u'x');
    const std::u16string line = u"1," + longText + u",3";
    const auto fields = splitter.Split(line);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].text, longText.substr(0, 248));
    // fullLength counts the characters before the cut, which is how a caller can tell that
    // something is missing. For a field that fits it is just the length, as with the "1" in front.
    EXPECT_EQ(fields[1].fullLength, 300u);
    EXPECT_EQ(fields[2].text, u"3");
    EXPECT_EQ(fields[0].fullLength, 1u);
}

TEST(SplitRowLimit, NeverCutsASurrogatePairInHalf) {
    TableRowSplitter splitter;
    // 247 characters, then U+1F600 as a surrogate pair straddling the limit.
    const std::u16string text = std::u16string(247, u'a') + u"\U0001F600" + u"tail";
    const auto fields = splitter.Split(text);
    ASSERT_EQ(fields.size(), 1u);
    // A plain cut at 248 would keep the first half of the pair. The field ends before the pair
    // instead, so a cut field can be 247 long.
    EXPECT_EQ(fields[0].text, std::u16string(247, u'a'));
}

TEST(SplitRowLimit, CopiedFieldsStayValidUntilTheNextSplit) {
    TableRowSplitter splitter;
    const auto first = splitter.Split(u"\"short\"\"\",row");
    // The texts are copied before the second Split, because those of the first are good only until
    // then.
    const std::vector<std::u16string> copied{std::u16string(first[0].text), std::u16string(first[1].text)};
    EXPECT_EQ(copied[0], u"short\"");
    // A thousand commas and a "z" give 1001 fields, far more than the two of the first split, so
    // the same splitter has to cope with a much larger row.
    const std::u16string commas = std::u16string(1000, u',') + u"z";
    const auto second = splitter.Split(commas);
    EXPECT_EQ(second.size(), 1001u);
    EXPECT_EQ(second.back().text, u"z");
}

}  // namespace
