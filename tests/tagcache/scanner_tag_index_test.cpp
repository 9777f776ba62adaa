// The scanner's tag index against a plain model: every tag is found under its name (in any
// case while names ignore case), under the spelling it was requested with, after any sequence
// of insertions and removals, through growth and through clusters of colliding slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "runtime/process_flags.h"
#include "tagcache/scanner_tag_index.h"

namespace {

// One row of the model. The key is the spelling handed to Insert, which may differ in case from
// the item ID the tag carries.
struct Entry {
    ComPtr<COPCTag> tag;
    std::u16string key;
};

ComPtr<COPCTag> MakeNamedTag(const std::u16string& name) {
    ComPtr<COPCTag> tag;
    EXPECT_EQ(MakeComObject(tag), S_OK);
    EXPECT_EQ(tag->SetItemID(name), S_OK);
    return tag;
}

std::u16string Name(unsigned n) {
    const std::string text = "PLC" + std::to_string(n % 7) + ".W" + std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    return text;
}

// Equal counts plus every model tag being found rule out both lost and surplus entries. The ASSERT
// leaves only this helper, so a caller carries on after a size mismatch.
void ExpectSameAsModel(const ScannerTagIndex& index, const std::vector<Entry>& model) {
    ASSERT_EQ(index.size(), model.size());
    std::size_t visited = 0;
    index.ForEach([&](COPCTag*) { ++visited; });
    EXPECT_EQ(visited, model.size());
    for (const Entry& entry : model) {
        EXPECT_TRUE(index.Contains(entry.tag.Get()));
        const COPCTag* wanted = entry.tag.Get();
        // Several tags may share a name, so the predicate picks by identity; accepting the first
        // match could return a namesake.
        EXPECT_EQ(index.FindUnder(entry.key, [&](COPCTag* tag) { return tag == wanted; }), wanted);
        EXPECT_EQ(index.FindUnder(Lower(entry.key), [&](COPCTag* tag) { return tag == wanted; }), wanted);
    }
}

// Seeds of the random sequences of insertions and removals.
class ScannerTagIndexTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ScannerTagIndexTest, FindsEveryTagThroughInsertionsAndRemovals) {
    // The lower-case lookups of the helper succeed only while names ignore case.
    ASSERT_FALSE(NamesCaseSensitive());
    std::mt19937 random(GetParam());
    ScannerTagIndex index;
    std::vector<Entry> model;
    std::vector<ComPtr<COPCTag>> gone;
    for (unsigned step = 0; step < 3000; ++step) {
        // An empty model forces an insertion, which keeps the modulo by model.size() below from
        // dividing by zero. Otherwise about two steps in three insert, so the table grows by
        // roughly a thousand tags over the run.
        const bool insert = model.empty() || random() % 3 != 0;
        if (insert) {
            const unsigned n = random() % 500;  // names repeat: several tags under one name
            Entry entry{MakeNamedTag(Name(n)), Name(n)};
            if (random() % 10 == 0) entry.key = Lower(entry.key);  // requested spelt otherwise
            index.Insert(entry.key, entry.tag);
            model.push_back(std::move(entry));
        } else {
            const std::size_t k = random() % model.size();
            ComPtr<COPCTag> taken = index.Erase(model[k].tag.Get());
            EXPECT_EQ(taken.Get(), model[k].tag.Get());
            // Keeping the reference stops a later tag from being allocated at the same address,
            // which would make the final checks on removed tags find a live one.
            gone.push_back(std::move(model[k].tag));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (step % 250 == 0) ExpectSameAsModel(index, model);
    }
    ExpectSameAsModel(index, model);
    // Almost everything leaves at once: the table shrinks under the survivors.
    while (model.size() > 3) {
        EXPECT_TRUE(index.Erase(model.back().tag.Get()));
        gone.push_back(std::move(model.back().tag));
        model.pop_back();
    }
    ExpectSameAsModel(index, model);
    for (const ComPtr<COPCTag>& tag : gone) {
        EXPECT_FALSE(index.Contains(tag.Get()));
        EXPECT_FALSE(index.Erase(tag.Get()));
    }

    std::vector<ComPtr<COPCTag>> released;
    released.reserve(index.size());
    index.Clear(released);
    EXPECT_EQ(released.size(), model.size());
    EXPECT_TRUE(index.empty());
    // The predicate accepts every tag, so null can only mean that nothing is left under the name.
    EXPECT_EQ(index.FindUnder(Name(1), [](COPCTag*) { return true; }), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScannerTagIndexTest, ::testing::Values(1u, 7u, 2027u));

TEST(ScannerTagIndexCaseTest, CaseSensitiveNamesFindOnlyTheirOwnSpelling) {
    // The setting outlives this test, and the seeded test asserts that it is off, so it is put
    // back at the end.
    const bool before = NamesCaseSensitive();
    SetNamesCaseSensitive(true);
    ScannerTagIndex index;
    const ComPtr<COPCTag> upper = MakeNamedTag(u"PLC1.W1");
    const ComPtr<COPCTag> lower = MakeNamedTag(u"plc1.w1");
    index.Insert(u"PLC1.W1", upper);
    index.Insert(u"plc1.w1", lower);
    const auto any = [](COPCTag*) { return true; };
    EXPECT_EQ(index.FindUnder(u"PLC1.W1", any), upper.Get());
    EXPECT_EQ(index.FindUnder(u"plc1.w1", any), lower.Get());
    EXPECT_EQ(index.FindUnder(u"Plc1.W1", any), nullptr);
    SetNamesCaseSensitive(false);
    // The entries went in while case mattered and must still be found after the switch, without
    // being inserted again. Either tag fits this spelling, so only a non-null answer is required.
    EXPECT_NE(index.FindUnder(u"Plc1.W1", any), nullptr);
    SetNamesCaseSensitive(before);
}

}  // namespace
