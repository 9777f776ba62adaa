// Splitting one line of a table into its fields, with the quoting rules of the export format:
// fields are separated by commas outside quotes; a field that begins with '"' starts quoted and
// that quote is dropped; inside quotes a '"' ends the quoting and is dropped; outside quotes a
// '"' is kept and starts quoting again. So "a""b" gives a"b, and "x,y" gives x,y.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TableField {
    std::u16string_view text;
    // The field began with a quote or holds characters: a text value. Otherwise it is an empty
    // value (an empty unquoted field), which converts to 0, off or the empty text.
    bool isText = false;
    // Characters the field had before it was cut to the field limit (equal to text.size() unless
    // the field was longer than TableRowSplitter::kMaxFieldLength).
    std::size_t fullLength = 0;
};

class TableRowSplitter {
public:
    // A field holds at most this many characters; the rest is dropped (fullLength tells how many
    // there were, so the caller can report it).
    static constexpr std::size_t kMaxFieldLength = 248;

    // Splits `line` (without its line end). The fields stay valid until the next call, and as
    // long as `line`'s characters do: most field texts point into the line itself, only fields
    // that need unquoting are copied. A row has at most line.size() + 1 fields, so the caller's
    // bound on the line length bounds everything here; nothing is allocated once the buffers
    // have grown to the longest line.
    std::span<const TableField> Split(std::u16string_view line);

private:
    void Add(std::u16string_view text, bool isText, std::size_t fullLength);

    std::u16string characters_;
    std::vector<TableField> fields_;  // sized for the longest line so far; count_ are in use
    std::size_t count_ = 0;
};
