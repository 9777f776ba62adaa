// Rates of the conversions every value delivered to a client may pass through. The
// number-to-number rows must stay allocation-free; the text rows show the cost of one BSTR.
#include <benchmark/benchmark.h>

#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"

namespace {

// Shared loop of the rows below. A temporary passed as the source lives until the call returns, so
// it is built once, outside the timing, and stays valid for the whole loop.
void Convert(benchmark::State& state, const Variant& source, VARTYPE target, USHORT flags = 0) {
    Variant destination;
    for (auto _ : state) {
        const HRESULT hr = VariantChangeType(&destination, &source, flags, target);
        benchmark::DoNotOptimize(hr);
        benchmark::ClobberMemory();  // the result counts as read, without reading it back
    }
    state.SetItemsProcessed(state.iterations());
}

void I4ToR8(benchmark::State& state) { Convert(state, Variant(123456), VT_R8); }
// 12345.5 lies halfway between two integers, so the conversion has to round.
void R8ToI4(benchmark::State& state) { Convert(state, Variant(12345.5), VT_I4); }
void R8ToR4(benchmark::State& state) { Convert(state, Variant(1234.5678), VT_R4); }
void I2ToBool(benchmark::State& state) { Convert(state, Variant(static_cast<short>(3)), VT_BOOL); }
void R8ToCurrency(benchmark::State& state) { Convert(state, Variant(1234.5678), VT_CY); }
void R8ToDecimal(benchmark::State& state) { Convert(state, Variant(1234.5678), VT_DECIMAL); }
void R8ToBstr(benchmark::State& state) { Convert(state, Variant(1234.56789012345), VT_BSTR); }
void I4ToBstr(benchmark::State& state) { Convert(state, Variant(-1234567), VT_BSTR); }
// The flag asks for the words instead of the number a boolean otherwise becomes as text.
void BoolToBstrWords(benchmark::State& state) { Convert(state, Variant(true), VT_BSTR, VARIANT_ALPHABOOL); }
// Day 45000 counted from 30 December 1899 is 15 March 2023, and 0.5123 of a day is a little over
// 12:17:42, the moment that BstrToDate parses.
void DateToBstr(benchmark::State& state) { Convert(state, Variant::FromDate(45000.5123), VT_BSTR); }
void BstrToR8(benchmark::State& state) { Convert(state, Variant(u"1234.56789012345"), VT_R8); }
// The blanks on both sides make the parser skip them before and after the digits.
void BstrToI4(benchmark::State& state) { Convert(state, Variant(u" -1234567 "), VT_I4); }
void BstrToDate(benchmark::State& state) { Convert(state, Variant(u"03/15/2023 12:17:42"), VT_DATE); }

// In place, as a server converting a cached value to the client's requested type does.
void R8ToI4InPlace(benchmark::State& state) {
    Variant value;
    for (auto _ : state) {
        // The conversion leaves the variant as VT_I4, so type and value are set again on each
        // pass; otherwise later passes would convert VT_I4 to itself. Overwriting vt directly
        // leaks nothing, as neither type owns memory.
        value.vt = VT_R8;
        value.dblVal = 12345.5;
        benchmark::DoNotOptimize(VariantChangeType(&value, &value, 0, VT_I4));
    }
    state.SetItemsProcessed(state.iterations());
}

void CopyBstrVariant(benchmark::State& state) {
    const Variant source(u"Line1.Tank4.Level");
    Variant destination;
    // Each copy needs its own BSTR, and from the second pass on the one from the pass before is
    // released too.
    for (auto _ : state) benchmark::DoNotOptimize(VariantCopy(&destination, &source));
    state.SetItemsProcessed(state.iterations());
}

void CopyR8ArrayOf100(benchmark::State& state) {
    Variant source;
    source.vt = VT_ARRAY | VT_R8;
    source.parray = SafeArrayCreateVector(VT_R8, 0, 100);
    Variant destination;
    for (auto _ : state) benchmark::DoNotOptimize(VariantCopy(&destination, &source));
    // One item is a whole array of 100 doubles, 800 bytes of data, not one element.
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(I4ToR8);
BENCHMARK(R8ToI4);
BENCHMARK(R8ToI4InPlace);
BENCHMARK(R8ToR4);
BENCHMARK(I2ToBool);
BENCHMARK(R8ToCurrency);
BENCHMARK(R8ToDecimal);
BENCHMARK(R8ToBstr);
BENCHMARK(I4ToBstr);
BENCHMARK(BoolToBstrWords);
BENCHMARK(DateToBstr);
BENCHMARK(BstrToR8);
BENCHMARK(BstrToI4);
BENCHMARK(BstrToDate);
BENCHMARK(CopyBstrVariant);
BENCHMARK(CopyR8ArrayOf100);

BENCHMARK_MAIN();
