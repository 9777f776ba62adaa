// The configuration build's error report: every text that the build passes to it, and every
// message of the table loader, becomes one line of the trace file, naming the table and the
// line of the file where they are known. Nothing else is done with the texts; the load result
// is what the host acts on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/table_messages.h"

// The build's own texts. "%s" in the first stands for the table name.
namespace build_texts {
inline constexpr std::string_view kFailedOpeningLoader = "Failed opening loader for \"%s\" in RIVavidiva.";
inline constexpr std::string_view kFailedLoadingRows = "Failed loading rows in RIVavidiva.";
inline constexpr std::string_view kFailedCreatingNode = "Failed creating node in RIVavidiva.";
inline constexpr std::string_view kFailedAddingNode = "Failed adding node in RIVavidiva.";
inline constexpr std::string_view kFailedRecursiveParent = "Failed to find recursive parent in RIVavidiva.";
inline constexpr std::string_view kFailedParent = "Failed to find parent or recursive parent in RIVavidiva.";
}  // namespace build_texts

class BuildErrorReport {
public:
    virtual ~BuildErrorReport() = default;

    // One finished line (8-bit, UTF-8).
    virtual void WriteLine(std::string_view line) = 0;

    // A text of the build, about `tableName` (empty: none) at `lineNumber` of the file (0: not
    // known). A "%s" in the text is replaced by the table name.
    void Report(std::string_view text, std::u16string_view tableName, std::uint32_t lineNumber);
    void ReportLoaderMessages(std::span<const TableLoaderMessage> messages);
};

// The text as it goes to the trace:
//   <text> (table <table>, line <n>)
// leaving out what is not known.
std::string FormatBuildError(std::string_view text, std::u16string_view tableName, std::uint32_t lineNumber);

// Writes each line to the trace file through the trace library.
class TraceBuildErrorReport final : public BuildErrorReport {
public:
    void WriteLine(std::string_view line) override;
};
