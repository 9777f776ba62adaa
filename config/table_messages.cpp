/*
 * Renders the loader's messages as UTF-8 lines and hands them to the trace in the order given.
 */
#include "config/table_messages.h"

#include <climits>

#include "kestrace/kestrace.h"
#include "platform/win32/text.h"

std::string FormatTableLoaderMessage(const TableLoaderMessage& message) {
    std::string line = "Configuration file";
    if (!message.fileName.empty()) line += " \"" + Utf16ToUtf8(message.fileName) + "\"";
    if (!message.tableName.empty()) line += ", table " + Utf16ToUtf8(message.tableName);
    if (message.lineNumber != 0) line += ", line " + std::to_string(message.lineNumber);
    line += ": ";
    line += Utf16ToUtf8(message.text);
    return line;
}

void TraceTableLoaderMessages(std::span<const TableLoaderMessage> messages) {
    for (const TableLoaderMessage& message : messages) {
        std::string line = FormatTableLoaderMessage(message);
        // The length is passed as an int, so a longer line is cut first; otherwise the cast could
        // turn it negative.
        if (line.size() > INT_MAX) line.resize(INT_MAX);
        save_trace_msg(line.data(), static_cast<int>(line.size()));
    }
}
