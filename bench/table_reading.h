// The configuration benchmarks' baseline: the table loader alone, reading every row of all
// seventeen tables of a file, splitting it into fields and, if asked, converting it into a
// typed record, with nothing built from it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <string>

#include "config/table_loader.h"
#include "config/table_schema.h"

namespace bench_support {

// The rows read through `loader` (into `record` with `convert`); 0 when a table cannot be
// opened.
inline std::size_t ReadAllTables(TableLoader& loader, const std::u16string& fileName, bool convert,
                                 TableRecord& record) {
    std::size_t rows = 0;
    for (const TableSchema& schema : ConfigurationTables()) {
        if (loader.Open(schema.name, fileName) != S_OK) return 0;
        while (loader.MoveNext() == S_OK) {
            std::span<const TableField> fields;
            loader.GetRow(fields);
            benchmark::DoNotOptimize(fields.data());
            if (convert) loader.GetRecord(record);
            ++rows;
        }
        loader.Close();
    }
    return rows;
}

}  // namespace bench_support
