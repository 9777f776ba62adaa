// Fuzzes the OPC wildcard matching that clients' browse filters and event subscriptions' area
// and source filters run: any pattern against any name must answer what a plain dynamic-
// programming matcher over the same tokens answers (the fast matcher backtracks only to its
// last '*'), in both letter-case rules, and ignoring the letter case may only ever widen a
// match. An event subscription's filter built from the same strings must pass exactly the
// events whose source matches one of its sources and one of whose areas matches one of its
// areas.
//
// Input: three fields separated by 0xFF bytes: the pattern, the name, and the event's areas
// (separated by 0xFE); characters are single bytes, or UTF-16LE pairs when the first byte is odd.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "addrspace/name_compare.h"
#include "addrspace/name_filter.h"
#include "opcae/event_filter.h"
#include "opcae/event_record.h"

namespace {

constexpr std::size_t kMaxCharacters = 300;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Token {
    enum Kind { Star, Any, Digit, List, Literal } kind;
    std::u16string_view list;  // List: the characters between the brackets
    char16_t literal = 0;
};

// The tokens of a pattern: a "[" without a closing "]" is a literal.
std::vector<Token> Tokens(std::u16string_view pattern) {
    std::vector<Token> tokens;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char16_t c = pattern[at];
        if (c == u'*') tokens.push_back({Token::Star, {}, 0});
        else if (c == u'?') tokens.push_back({Token::Any, {}, 0});
        else if (c == u'#') tokens.push_back({Token::Digit, {}, 0});
        else if (c == u'[' && pattern.find(u']', at + 1) != std::u16string_view::npos) {
            const std::size_t close = pattern.find(u']', at + 1);
            tokens.push_back({Token::List, pattern.substr(at + 1, close - at - 1), 0});
            at = close;
        } else tokens.push_back({Token::Literal, {}, c});
    }
    return tokens;
}

bool Same(char16_t a, char16_t b, bool caseSensitive) {
    return a == b || (!caseSensitive && FoldNameCharacter(a) == FoldNameCharacter(b));
}

bool InList(std::u16string_view list, char16_t c, bool caseSensitive) {
    bool negated = !list.empty() && list.front() == u'!';
    if (negated) list.remove_prefix(1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + 2 < list.size() && list[i + 1] == u'-') {
            const char16_t low = list[i], high = list[i + 2];
            const bool inRange = (c >= low && c <= high) ||
                                 (!caseSensitive && FoldNameCharacter(c) >= FoldNameCharacter(low) &&
                                  FoldNameCharacter(c) <= FoldNameCharacter(high));
            if (inRange) return !negated;
            i += 2;
        } else if (Same(c, list[i], caseSensitive)) {
            return !negated;
        }
    }
    return negated;
}

bool TokenMatches(const Token& token, char16_t c, bool caseSensitive) {
    switch (token.kind) {
    case Token::Any: return true;
    case Token::Digit: return c >= u'0' && c <= u'9';
    case Token::List: return InList(token.list, c, caseSensitive);
    case Token::Literal: return Same(c, token.literal, caseSensitive);
    default: return false;
    }
}

// matched[j]: the name so far matches the first j tokens (the classic table, one row at a time).
bool ReferenceMatch(std::u16string_view name, std::u16string_view pattern, bool caseSensitive) {
    if (pattern.empty()) return true;
    const std::vector<Token> tokens = Tokens(pattern);
    std::vector<char> matched(tokens.size() + 1, 0), next(tokens.size() + 1, 0);
    matched[0] = 1;
    for (std::size_t j = 1; j <= tokens.size(); ++j)
        matched[j] = matched[j - 1] && tokens[j - 1].kind == Token::Star;
    for (const char16_t c : name) {
        next[0] = 0;
        for (std::size_t j = 1; j <= tokens.size(); ++j) {
            const Token& token = tokens[j - 1];
            next[j] = token.kind == Token::Star ? (next[j - 1] || matched[j])
                                                : (matched[j - 1] && TokenMatches(token, c, caseSensitive));
        }
        matched.swap(next);
    }
    return matched[tokens.size()] != 0;
}

std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
    std::vector<std::u16string> parts(1);
    for (const char16_t c : text) {
        if (c == separator) parts.emplace_back();
        else parts.back().push_back(c);
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool wide = (data[0] & 1) != 0;
    std::u16string text;
    for (std::size_t i = 1; i < size && text.size() < 3 * kMaxCharacters;) {
        if (wide && i + 1 < size) {
            const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            text.push_back(c == 0x00FF ? 0xFFFF : c == 0x00FE ? 0xFFFE : c);
            i += 2;
        } else {
            text.push_back(data[i] == 0xFF ? 0xFFFF : data[i] == 0xFE ? 0xFFFE : data[i]);
            ++i;
        }
    }
    std::vector<std::u16string> fields = Split(text, 0xFFFF);
    fields.resize(3);
    const std::u16string& pattern = fields[0];
    const std::u16string& name = fields[1];
    std::vector<std::u16string> areas = Split(fields[2], 0xFFFE);
    if (fields[2].empty()) areas.clear();

    for (const bool caseSensitive : {true, false}) {
        const bool fast = MatchNameFilter(name, pattern, caseSensitive);
        if (fast != ReferenceMatch(name, pattern, caseSensitive)) {
            std::fprintf(stderr, "the matcher and the reference disagree (case %s): %d\n",
                         caseSensitive ? "sensitive" : "ignored", fast);
            std::abort();
        }
    }
    // Without a negated list, ignoring the letter case can only widen a match.
    if (pattern.find(u"[!") == std::u16string::npos)
        Require(!MatchNameFilter(name, pattern, true) || MatchNameFilter(name, pattern, false),
                "ignoring the letter case narrowed a match");
    Require(MatchNameFilter(name, u"*", true) && MatchNameFilter(name, u"", true), "a filter of all names refused one");

    // The same strings as an event subscription's area and source filter.
    // A client's strings end at their first zero.
    std::vector<std::u16string> patterns = Split(pattern, 0xFFFE);
    for (std::u16string& p : patterns) p.resize(std::u16string_view(p.c_str()).size());
    std::vector<LPWSTR> pointers;
    for (std::u16string& p : patterns) pointers.push_back(p.data());
    EventFilter filter;
    const HRESULT hr = MakeEventFilter(7, 0, nullptr, 1, 1000, static_cast<DWORD>(pointers.size()), pointers.data(),
                                       static_cast<DWORD>(pointers.size()), pointers.data(), filter);
    Require(hr == S_OK, "a filter of areas and sources was refused");
    EventRecord record;
    record.eventType = 1;
    record.severity = 500;
    record.source = name;
    record.areas = areas;
    auto anyMatches = [&](const std::u16string& candidate) {
        for (const std::u16string& p : patterns)
            if (MatchNameFilter(candidate, p)) return true;
        return false;
    };
    bool areaPasses = false;
    for (const std::u16string& area : areas) areaPasses = areaPasses || anyMatches(area);
    Require(filter.Passes(record) == (areaPasses && anyMatches(name)), "an event passed otherwise than its filter says");
    return 0;
}
