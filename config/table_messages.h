// What the table loader tells a person: each message names the file, the table and the line it
// concerns, and says what is wrong and what the server did about it. The loader collects them;
// the configuration build writes them to the trace file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct TableLoaderMessage {
    std::u16string fileName;   // the file as it was opened (may be empty for text from memory)
    std::u16string tableName;  // empty when the message concerns the whole file
    std::uint32_t lineNumber = 0;  // 1 for the first line of the file; 0 when no line is concerned
    std::u16string text;
};

// One trace line (8-bit, UTF-8):
//   Configuration file "<file>", table <table>, line <n>: <text>
// leaving out the parts that the message does not have.
std::string FormatTableLoaderMessage(const TableLoaderMessage& message);

// Writes each message as one line to the trace file.
void TraceTableLoaderMessages(std::span<const TableLoaderMessage> messages);
