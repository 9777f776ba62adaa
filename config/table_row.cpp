#include "config/table_row.h"

#include "config/table_field.h"

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kSeparator = u',';

}  // namespace

inline void TableRowSplitter::Add(std::u16string_view text, bool isText, std::size_t fullLength) {
    if (fullLength > kMaxFieldLength) text = text.substr(0, FittingTextLength(text, kMaxFieldLength));
    fields_[count_++] = TableField{text, isText, fullLength};
}

std::span<const TableField> TableRowSplitter::Split(std::u16string_view line) {
    // Unquoting only removes characters, so the line's length is enough for all copied field
    // texts; sizing the buffer first keeps every view stable while the fields are collected.
    if (characters_.size() < line.size()) characters_.resize(line.size());
    // A line of n characters has at most n + 1 fields.
    if (fields_.size() < line.size() + 1) fields_.resize(line.size() + 1);
    count_ = 0;
    char16_t* const out = characters_.data();
    std::size_t written = 0;
    const char16_t* p = line.data();
    const char16_t* const end = p + line.size();

    for (;;) {
        // The two shapes that nearly every field of an export has are taken without copying:
        // plain text without quotes, and text in one pair of quotes followed by a separator.
        if (p < end && *p == kQuote) {
            const char16_t* close = p + 1;
            while (close < end && *close != kQuote) ++close;
            if (close < end && (close + 1 == end || close[1] == kSeparator)) {
                const std::size_t length = static_cast<std::size_t>(close - (p + 1));
                Add(std::u16string_view(p + 1, length), true, length);
                p = close + 1;
                if (p == end) break;
                ++p;
                continue;
            }
        } else {
            const char16_t* stop = p;
            while (stop < end && *stop != kSeparator && *stop != kQuote) ++stop;
            if (stop == end || *stop == kSeparator) {
                const std::size_t length = static_cast<std::size_t>(stop - p);
                Add(std::u16string_view(p, length), length > 0, length);
                p = stop;
                if (p == end) break;
                ++p;
                continue;
            }
        }

        // Any other field goes through the quoting rules one character at a time: a leading
        // quote starts the field quoted and is dropped; inside quotes a quote ends the quoting and
        // is dropped; outside quotes a quote is kept and starts quoting again; a separator ends
        // the field only outside quotes.
        const std::size_t fieldBegin = written;
        std::size_t fieldLength = 0;  // characters of the field, also those past the limit
        bool quoted = false;
        const bool beganQuoted = p < end && *p == kQuote;
        if (beganQuoted) {
            quoted = true;
            ++p;
        }
        for (; p < end; ++p) {
            const char16_t c = *p;
            if (c == kQuote) {
                quoted = !quoted;
                if (!quoted) continue;  // it was inside quotes: the quote ends them and is dropped
            } else if (c == kSeparator && !quoted) {
                break;
            }
            // One character beyond the limit is kept so that the cut can see whether it would
            // split a surrogate pair.
            if (fieldLength <= kMaxFieldLength) out[written++] = c;
            ++fieldLength;
        }
        Add(std::u16string_view(out + fieldBegin, written - fieldBegin), beganQuoted || fieldLength > 0, fieldLength);
        if (p == end) break;
        ++p;
    }
    return std::span<const TableField>(fields_.data(), count_);
}
