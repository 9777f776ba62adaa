// What one value costs on its way from the device to a client: the type change of a scalar
// and of a block of array elements, and the scaling of both.
#include <benchmark/benchmark.h>

#include "addrspace/scaling_conversion.h"
#include "addrspace/value_conversion.h"
#include "platform/automation/safearray.h"

namespace {

// The vector starts at index 0, so the loop index serves as both position and value: the elements
// are 0 to count - 1, at most 1023 for the sizes registered below, which fits a SHORT.
Variant MakeShortVector(ULONG count) {
    Variant value;
    value.parray = SafeArrayCreateVector(VT_I2, 0, count);
    value.vt = VT_ARRAY | VT_I2;
    for (LONG index = 0; index < static_cast<LONG>(count); ++index) {
        SHORT element = static_cast<SHORT>(index);
        SafeArrayPutElement(value.parray, &index, &element);
    }
    return value;
}

// Besides the type, sets only the high ends of the two ranges, 4000 raw and 100 engineering; the
// other fields keep the defaults of ScalingConversionRow.
ComPtr<ScalingConversion> LinearConversion() {
    ScalingConversionRow row;
    row.conversionType = kScalingLinear;
    row.engineeringHigh = 100;
    row.rawHigh = 4000;
    ComPtr<ScalingConversion> conversion;
    CreateScalingConversion(row, conversion);
    return conversion;
}

void ScalarToDouble(benchmark::State& state) {
    const Variant source(short{1234});
    // Declared outside the loop, so from the second pass on the conversion meets a destination
    // that already holds a result.
    Variant destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ChangeValueType(&destination, &source, 0, VT_R8));
    }
}
BENCHMARK(ScalarToDouble);

void ScalarToText(benchmark::State& state) {
    const Variant source(1234.5);
    Variant destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ChangeValueType(&destination, &source, 0, VT_BSTR));
    }
}
BENCHMARK(ScalarToText);

void ArrayToDoubles(benchmark::State& state) {
    const Variant source = MakeShortVector(static_cast<ULONG>(state.range(0)));
    Variant destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_R8));
    }
    // Counts elements rather than calls, so the reported rate is per element: 10 iterations over
    // 1024 elements make 10240 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Two lengths let the fixed cost of a call be told from the cost per element.
BENCHMARK(ArrayToDoubles)->Arg(16)->Arg(1024);

void ScaleScalar(benchmark::State& state) {
    // Built before the loop, so the time covers ConvertForward and not the creation of the
    // conversion.
    ComPtr<ScalingConversion> conversion = LinearConversion();
    const Variant source(short{2000});
    Variant destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(conversion->ConvertForward(&source, &destination));
    }
}
BENCHMARK(ScaleScalar);

void ScaleArray(benchmark::State& state) {
    ComPtr<ScalingConversion> conversion = LinearConversion();
    const Variant source = MakeShortVector(static_cast<ULONG>(state.range(0)));
    Variant destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(conversion->ConvertForward(&source, &destination));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ScaleArray)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
