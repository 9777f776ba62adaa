/*
 * Fits a reusable row record to a table's columns and empties its values.
 */
#include "config/table_record.h"

void TableRecord::Reset(const TableSchema& schema) {
    // Schemas are compared by address, so further rows of one table skip the layout.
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

