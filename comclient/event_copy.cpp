#include "comclient/event_copy.h"

#include <algorithm>

#include "comclient/event_catalog.h"
#include "platform/win32/text.h"

namespace comclient {

std::string BoundedText(LPCWSTR text) {
    if (text == nullptr) return {};
    std::size_t length = 0;
    while (length < kMostTextCharacters && text[length] != 0) ++length;
    const bool cut = text[length] != 0;
    std::string utf8 = Utf16ToUtf8(std::u16string_view(text, length));
    if (cut) utf8 += "...";
    return utf8;
}

ClientEvent CopyEvent(const ONEVENTSTRUCT& event) {
    ClientEvent copy;
    copy.changeMask = event.wChangeMask;
    copy.newState = event.wNewState;
    copy.source = BoundedText(event.szSource);
    copy.time = FileTimeToUInt64(event.ftTime);
    copy.message = BoundedText(event.szMessage);
    copy.eventType = event.dwEventType;
    copy.category = event.dwEventCategory;
    copy.severity = event.dwSeverity;
    copy.conditionName = BoundedText(event.szConditionName);
    copy.subConditionName = BoundedText(event.szSubconditionName);
    copy.quality = event.wQuality;
    copy.ackRequired = event.bAckRequired != FALSE;
    copy.activeTime = FileTimeToUInt64(event.ftActiveTime);
    copy.cookie = event.dwCookie;
    copy.actor = BoundedText(event.szActorID);
    if (event.pEventAttributes != nullptr) {
        const CatalogCategory* category = FindCatalogCategory(event.dwEventCategory);
        const DWORD count = std::min(event.dwNumEventAttrs, kMostAttributes);
        for (DWORD k = 0; k < count; ++k) {
            // The values come in the order the client selected them for the category.
            std::string name;
            if (category != nullptr && k < category->attributes.size())
                name = std::string(AttributeNameOf(category->attributes[k]));
            if (name.empty()) name = "#" + std::to_string(k + 1);
            Variant value;
            value.CopyFrom(event.pEventAttributes[k]);
            copy.attributes.emplace_back(std::move(name), std::move(value));
        }
    }
    return copy;
}

}  // namespace comclient
