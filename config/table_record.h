// One row of a table converted to its columns' types. The loader fills it (TableLoader::
// GetRecord); the build reads the values by column number. Reading a column by the wrong type,
// or a column the table does not have, gives the empty value of that type (0, off, 0.0, empty
// text), never undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/table_schema.h"

class TableRecord {
public:
    // Gives the record the columns of `schema`, every value empty. Text buffers keep their
    // capacity, so a record reused for every row of a table allocates nothing after the first.
    void Reset(const TableSchema& schema);

    std::size_t ColumnCount() const noexcept { return columns_.size(); }
    const TableSchema* Schema() const noexcept { return schema_; }

    std::int32_t Integer(std::size_t column) const noexcept;
    bool OnOff(std::size_t column) const noexcept;
    double Real(std::size_t column) const noexcept;
    std::u16string_view Text(std::size_t column) const noexcept;

    // Set a value of a column of that type; calls for another type or column are ignored.
    void SetInteger(std::size_t column, std::int32_t value) noexcept;
    void SetOnOff(std::size_t column, bool value) noexcept;
    void SetReal(std::size_t column, double value) noexcept;
    void SetText(std::size_t column, std::u16string_view value);

private:
    struct Column {
        ColumnType type = ColumnType::Integer;
        std::int32_t integer = 0;
        bool onOff = false;
        double real = 0.0;
        std::u16string text;
    };

    const Column* ColumnOf(std::size_t column, ColumnType type) const noexcept;
    Column* ColumnOf(std::size_t column, ColumnType type) noexcept;

    const TableSchema* schema_ = nullptr;
    std::vector<Column> columns_;
};
