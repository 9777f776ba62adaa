#include "config/table_row.h"

#include "config/table_field.h"

std::span<const TableField> TableRowSplitter::Split(std::u16string_view line) {
    // Unquoting only removes characters, so the line's length is enough for all field texts;
    // sizing the buffer first keeps every view stable while the fields are collected.
    if (characters_.size() < line.size()) characters_.resize(line.size());
    fields_.clear();
    char16_t* const out = characters_.data();
    std::size_t written = 0;
    std::size_t fieldBegin = 0;
    std::size_t fieldLength = 0;  // characters seen for the current field, also past the limit
    bool quoted = false;
    bool atFieldStart = true;
    bool beganQuoted = false;

    const auto finishField = [&] {
        std::u16string_view text(out + fieldBegin, written - fieldBegin);
        if (fieldLength > kMaxFieldLength) text = text.substr(0, FittingTextLength(text, kMaxFieldLength));
        fields_.push_back(TableField{text, beganQuoted || fieldLength > 0, fieldLength});
    };
    const auto keep = [&](char16_t c) {
        // One character beyond the limit is kept so that a cut never splits a surrogate pair
        // blindly: FittingTextLength looks at the character after the cut.
        if (fieldLength <= kMaxFieldLength) out[written++] = c;
        ++fieldLength;
    };

    for (const char16_t c : line) {
        if (atFieldStart) {
            atFieldStart = false;
            if (c == u'"') {
                quoted = true;
                beganQuoted = true;
                continue;
            }
        }
        if (c == u'"') {
            if (!quoted) keep(c);
            quoted = !quoted;
        } else if (c == u',' && !quoted) {
            finishField();
            fieldBegin = written;
            fieldLength = 0;
            atFieldStart = true;
            beganQuoted = false;
        } else {
            keep(c);
        }
    }
    finishField();
    return fields_;
}
