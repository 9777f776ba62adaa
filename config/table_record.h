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
private:
    struct Column {
        ColumnType type = ColumnType::Integer;
        std::int32_t integer = 0;
        bool onOff = false;
        double real = 0.0;
        std::u16string text;
    };

public:
    // Gives the record the columns of `schema`, every value empty. Text buffers keep their
    // capacity, so a record reused for every row of a table allocates nothing after the first.
    void Reset(const TableSchema& schema);

    std::size_t ColumnCount() const noexcept { return columns_.size(); }
    const TableSchema* Schema() const noexcept { return schema_; }

    std::int32_t Integer(std::size_t column) const noexcept {
        const Column* found = ColumnOf(column, ColumnType::Integer);
        return found ? found->integer : 0;
    }
    bool OnOff(std::size_t column) const noexcept {
        const Column* found = ColumnOf(column, ColumnType::OnOff);
        return found ? found->onOff : false;
    }
    double Real(std::size_t column) const noexcept {
        const Column* found = ColumnOf(column, ColumnType::Real);
        return found ? found->real : 0.0;
    }
    std::u16string_view Text(std::size_t column) const noexcept {
        const Column* found = ColumnOf(column, ColumnType::Text);
        return found ? std::u16string_view(found->text) : std::u16string_view();
    }

    // Set a value of a column of that type; calls for another type or column are ignored.
    void SetInteger(std::size_t column, std::int32_t value) noexcept {
        if (Column* found = ColumnOf(column, ColumnType::Integer)) found->integer = value;
    }
    void SetOnOff(std::size_t column, bool value) noexcept {
        if (Column* found = ColumnOf(column, ColumnType::OnOff)) found->onOff = value;
    }
    void SetReal(std::size_t column, double value) noexcept {
        if (Column* found = ColumnOf(column, ColumnType::Real)) found->real = value;
    }
    void SetText(std::size_t column, std::u16string_view value) {
        if (Column* found = ColumnOf(column, ColumnType::Text)) found->text.assign(value);
    }

private:
    const Column* ColumnOf(std::size_t column, ColumnType type) const noexcept {
        return column < columns_.size() && columns_[column].type == type ? &columns_[column] : nullptr;
    }
    Column* ColumnOf(std::size_t column, ColumnType type) noexcept {
        return column < columns_.size() && columns_[column].type == type ? &columns_[column] : nullptr;
    }

    const TableSchema* schema_ = nullptr;
    std::vector<Column> columns_;
};
