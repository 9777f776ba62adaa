#include "config/table_record.h"

void TableRecord::Reset(const TableSchema& schema) {
    if (schema_ != &schema || columns_.size() != schema.columns.size()) {
        columns_.resize(schema.columns.size());
        for (std::size_t i = 0; i < columns_.size(); ++i) columns_[i].type = schema.columns[i].type;
        schema_ = &schema;
    }
    for (Column& column : columns_) {
        column.integer = 0;
        column.onOff = false;
        column.real = 0.0;
        column.text.clear();
    }
}

const TableRecord::Column* TableRecord::ColumnOf(std::size_t column, ColumnType type) const noexcept {
    if (column >= columns_.size() || columns_[column].type != type) return nullptr;
    return &columns_[column];
}

TableRecord::Column* TableRecord::ColumnOf(std::size_t column, ColumnType type) noexcept {
    if (column >= columns_.size() || columns_[column].type != type) return nullptr;
    return &columns_[column];
}

std::int32_t TableRecord::Integer(std::size_t column) const noexcept {
    const Column* found = ColumnOf(column, ColumnType::Integer);
    return found ? found->integer : 0;
}

bool TableRecord::OnOff(std::size_t column) const noexcept {
    const Column* found = ColumnOf(column, ColumnType::OnOff);
    return found ? found->onOff : false;
}

double TableRecord::Real(std::size_t column) const noexcept {
    const Column* found = ColumnOf(column, ColumnType::Real);
    return found ? found->real : 0.0;
}

std::u16string_view TableRecord::Text(std::size_t column) const noexcept {
    const Column* found = ColumnOf(column, ColumnType::Text);
    return found ? std::u16string_view(found->text) : std::u16string_view();
}

void TableRecord::SetInteger(std::size_t column, std::int32_t value) noexcept {
    if (Column* found = ColumnOf(column, ColumnType::Integer)) found->integer = value;
}

void TableRecord::SetOnOff(std::size_t column, bool value) noexcept {
    if (Column* found = ColumnOf(column, ColumnType::OnOff)) found->onOff = value;
}

void TableRecord::SetReal(std::size_t column, double value) noexcept {
    if (Column* found = ColumnOf(column, ColumnType::Real)) found->real = value;
}

void TableRecord::SetText(std::size_t column, std::u16string_view value) {
    if (Column* found = ColumnOf(column, ColumnType::Text)) found->text.assign(value);
}
