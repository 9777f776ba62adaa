/*
 * Turns one problem into one line of text and hands it to the virtual WriteLine, so the build's
 * own texts and the table loader's messages reach the same sink in the order of the calls.
 */
#include "config/build_error_report.h"

#include <climits>

#include "kestrace/kestrace.h"
#include "platform/win32/text.h"

std::string FormatBuildError(std::string_view text, std::u16string_view tableName, std::uint32_t lineNumber) {
    const std::string table = Utf16ToUtf8(tableName);
    std::string line;
    // An estimate: the fixed parts take at most 26 characters with a ten-digit line number. A name
    // that also fills the placeholder can exceed it, and append then grows the string.
    line.reserve(text.size() + table.size() + 32);
    const std::size_t placeholder = text.find("%s");
    if (placeholder == std::string_view::npos) {
        line.append(text);
    } else {
        line.append(text.substr(0, placeholder));
        line.append(table);
        line.append(text.substr(placeholder + 2));
    }
    if (!table.empty() || lineNumber != 0) {
        line.append(" (");
        if (!table.empty()) {
            line.append("table ");
            line.append(table);
        }
        if (lineNumber != 0) {
            if (!table.empty()) line.append(", ");
            line.append("line ");
            line.append(std::to_string(lineNumber));
        }
        line.append(")");
    }
    return line;
}

void BuildErrorReport::Report(std::string_view text, std::u16string_view tableName, std::uint32_t lineNumber) {
    WriteLine(FormatBuildError(text, tableName, lineNumber));
}

void BuildErrorReport::ReportLoaderMessages(std::span<const TableLoaderMessage> messages) {
    for (const TableLoaderMessage& message : messages) WriteLine(FormatTableLoaderMessage(message));
}

void TraceBuildErrorReport::WriteLine(std::string_view line) {
    // The trace library takes a mutable buffer and an int length; it copies what it writes.
    std::string buffer(line.substr(0, static_cast<std::size_t>(INT_MAX / 2)));
    // The cut to half of INT_MAX keeps this cast from overflowing.
    save_trace_msg(buffer.data(), static_cast<int>(buffer.size()));
}
