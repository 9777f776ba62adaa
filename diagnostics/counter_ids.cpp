/*
 * Maps a counter identifier to its published name and branch through a table that the compiler
 * builds from the shared counter list. The lookups are plain array reads with a fallback for
 * identifiers outside the table.
 */
#include "diagnostics/counter_ids.h"

#include <array>

namespace {

struct CounterEntry {
    CounterGroup group;
    std::u16string_view name;
};

// Adjacent literals join, and the u"" in front makes the whole text UTF-16. An empty prefix
// becomes "", so ItemAddTotal yields "" "ItemAdd" "(Total)", that is ItemAdd(Total).
#define QUORVEL35_COUNTER_NAME_MEMBER_I(member, group, prefix, suffix, suffixText) \
    CounterEntry{CounterGroup::group, u"" #prefix #member suffixText},
// The extra APPLY step expands the unpacked tuple first, so that its four parts arrive as separate
// arguments.
#define QUORVEL35_COUNTER_NAME_MEMBER(fixed, member) \
    QUORVEL35_APPLY(QUORVEL35_COUNTER_NAME_MEMBER_I, (member, QUORVEL35_UNPACK fixed))
#define QUORVEL35_COUNTER_NAME_FAMILY(group, prefix, suffix, suffixText, ...) \
    QUORVEL35_FOR_EACH(QUORVEL35_COUNTER_NAME_MEMBER, (group, prefix, suffix, suffixText), __VA_ARGS__)
#define QUORVEL35_COUNTER_NAME_NAMED(group, token, text) CounterEntry{CounterGroup::group, u"" text},

// Indexed by identifier; generated from the same list as the CounterId constants.
constexpr std::array kCounters{QUORVEL35_COUNTER_LIST(QUORVEL35_COUNTER_NAME_FAMILY, QUORVEL35_COUNTER_NAME_NAMED)};
static_assert(kCounters.size() == kCounterIdCount);

#undef QUORVEL35_COUNTER_NAME_MEMBER_I
#undef QUORVEL35_COUNTER_NAME_MEMBER
#undef QUORVEL35_COUNTER_NAME_FAMILY
#undef QUORVEL35_COUNTER_NAME_NAMED

// Indexed by the CounterGroup value, so the names must follow the enumerators' order.
constexpr std::array<std::u16string_view, kCounterGroupCount> kGroupNames{
    u"__Counters", u"OPC_AE_calls", u"OPC_DA_calls", u"Performance_counters", u"Internal_counters",
    u"CPP_object_counters"};

}  // namespace

std::u16string_view CounterName(DWORD id) noexcept { return id < kCounters.size() ? kCounters[id].name : u""; }

CounterGroup CounterGroupOf(DWORD id) noexcept { return id < kCounters.size() ? kCounters[id].group : CounterGroup::Top; }

std::u16string_view CounterGroupName(CounterGroup group) noexcept {
    const auto index = static_cast<DWORD>(group);
    return index < kGroupNames.size() ? kGroupNames[index] : u"";
}
