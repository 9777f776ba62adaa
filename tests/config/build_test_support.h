// Helpers of the configuration build tests: configuration files written row by row into a
// scratch directory, a build whose error report keeps its lines, and lookups of the tree by
// item identifier.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "addrspace/address_space_server.h"
#include "config/config_build.h"
#include "config/data_item_definition.h"
#include "config/table_schema.h"
#include "platform/win32/text.h"

namespace build_test {

// A directory of the test's own, removed with everything in it at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "quorvel35-build-" + std::to_string(::getpid()) + "-";
        if (info != nullptr) name += std::string(info->test_suite_name()) + "-" + info->name();
        name += "-" + std::to_string(counter++);
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One row of `table`: every column its empty value ("0" for numbers and switches, nothing for
// texts) unless `values` gives it; text columns are written quoted.
inline std::string Row(std::u16string_view table, const std::map<int, std::string>& values) {
    const TableSchema* schema = FindTableSchema(table);
    EXPECT_NE(schema, nullptr);
    if (schema == nullptr) return {};
    std::string row;
    for (std::size_t column = 0; column < schema->columns.size(); ++column) {
        if (column != 0) row += ',';
        const auto given = values.find(static_cast<int>(column));
        const bool text = schema->columns[column].type == ColumnType::Text;
        if (given == values.end()) {
            if (!text) row += '0';
        } else if (text) {
            row += '"' + given->second + '"';
        } else {
            row += given->second;
        }
    }
    return row;
}

// A configuration file's text: sections of rows, each line ended by CR LF.
class ConfigText {
public:
    ConfigText& Section(std::u16string_view table, const std::vector<std::string>& rows) {
        text_ += "#" + Utf16ToUtf8(table) + "\r\n";
        text_ += "column names\r\n";
        for (const std::string& row : rows) text_ += row + "\r\n";
        return *this;
    }
    // The five driver sections, empty, so that a test of the tree needs to name none of them.
    ConfigText& EmptyDriverSections() {
        for (std::u16string_view table : {table_names::kConversions, table_names::kSimulationSignals,
                                          table_names::kDigitalAlarmDefinitions,
                                          table_names::kLimitAlarmDefinitions, table_names::kDeviceParameters})
            Section(table, {});
        return *this;
    }
    // Every section not named yet, empty: the load then reads to its end.
    ConfigText& RemainingSectionsEmpty() {
        for (const TableSchema& schema : ConfigurationTables())
            if (text_.find("#" + Utf16ToUtf8(schema.name) + "\r\n") == std::string::npos) Section(schema.name, {});
        return *this;
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Keeps every line the build reports.
class CapturingReport final : public BuildErrorReport {
public:
    explicit CapturingReport(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// A server with a build as its loader, loaded from a file.
struct LoadedConfiguration {
    ComPtr<COPCAddressSpaceServer> server;
    ComPtr<ConfigurationBuild> build;
    std::shared_ptr<std::vector<std::string>> reported = std::make_shared<std::vector<std::string>>();
    HRESULT result = E_UNEXPECTED;

    // The lines reported, joined for failure messages.
    std::string ReportText() const {
        std::string all;
        for (const std::string& line : *reported) all += line + "\n";
        return all;
    }
    bool Reported(std::string_view text) const {
        for (const std::string& line : *reported)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    ComPtr<COPCMemoryNode> Node(std::u16string_view itemId) const {
        ComPtr<COPCMemoryNode> node;
        if (FAILED(server->ResolveItemID(itemId, node))) return nullptr;
        return node;
    }
    ComPtr<COPCMemoryLeaf> Leaf(std::u16string_view itemId) const {
        ComPtr<COPCMemoryLeaf> leaf;
        if (FAILED(server->ResolveLeaf(itemId, leaf))) return nullptr;
        return leaf;
    }
    // The data-item definition the build attached to the leaf of `itemId`.
    ComPtr<DataItemDefinition> Item(std::u16string_view itemId) const {
        ComPtr<COPCMemoryLeaf> leaf = Leaf(itemId);
        if (!leaf) return nullptr;
        ComPtr<IDataItemDefinition> definition;
        if (ComPtr<IUnknown> attached = leaf->Definition(); !attached || FAILED(attached.As(definition)))
            return nullptr;
        return ComPtr<DataItemDefinition>(static_cast<DataItemDefinition*>(definition.Get()));
    }
};

inline LoadedConfiguration LoadFile(const std::u16string& fileName) {
    LoadedConfiguration loaded;
    EXPECT_EQ(MakeComObject(loaded.server), S_OK);
    EXPECT_EQ(MakeComObject(loaded.build, std::make_unique<CapturingReport>(loaded.reported)), S_OK);
    loaded.server->SetConfigurationLoader(ComPtr<IConfigurationLoader>(loaded.build.Get()));
    loaded.result = loaded.server->Load(fileName.c_str(), STGM_READ);
    return loaded;
}

// Writes `text` as config.txt into `directory` and loads it.
inline LoadedConfiguration LoadText(const ScratchDirectory& directory, const std::string& text) {
    const std::filesystem::path file = directory.Path() / "config.txt";
    std::ofstream(file, std::ios::binary) << text;
    return LoadFile(Utf8ToUtf16(file.string()));
}

// The examples folder of the source tree, whose path the build passes in.
inline std::filesystem::path ExamplesDirectory() {
    return std::filesystem::path(QUORVEL35_SOURCE_DIR) / "examples";
}

}  // namespace build_test
