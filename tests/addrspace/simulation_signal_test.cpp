/*
 * Runs simulated signals end to end: a configuration row goes in through ApplySimulationSignalRow
 * and values come back through ReadSource. The waves follow the clock, so their tests shift the
 * seam clock with MoveToCyclePosition and read straight after, while the two counters depend on
 * how often they are read or written. The Simulation fixture holds the clock seam for each test,
 * and small helpers wrap the data source calls so that a test names only the value and property it
 * cares about. Later tests cover refused rows, rows applied again to a living signal, and the
 * generator reached through its own interfaces.
 */
#include "addrspace/simulation_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "addrspace/quality.h"
#include "platform/win32/time.h"

namespace {

// Moves the seam clock so that "now" sits at `fraction` of a cycle of `period` seconds. The
// real clock goes on running, so the tests stay clear of the edges of every shape by far more
// than the time a read takes.
void MoveToCyclePosition(double period, double fraction) {
    // Cycles are counted from file time zero, so the position is the time modulo the period. A
    // period of 0 would divide by zero in the next step.
    const auto periodUnits = static_cast<LONGLONG>(std::llround(period * kFileTimeUnitsPerSecond));
    const auto position = static_cast<LONGLONG>(GetSystemFileTime() % static_cast<ULONGLONG>(periodUnits));
    LONGLONG delta = static_cast<LONGLONG>(std::llround(fraction * static_cast<double>(periodUnits))) - position;
    // The clock is only moved forward here. With a period of 10 s, a position of 7 s and a
    // fraction of 0.3, delta is 3 - 7 = -4 s and becomes 6 s, which lands at 3 s of the next
    // cycle.
    if (delta < 0) delta += periodUnits;
    TimeSeam::MoveClock(delta);
}

struct Reading {
    HRESULT result;
    ULONGLONG timestamp;
    WORD quality;
    Variant value;
};

Reading Read(IDataSource& source, DWORD property = 0) {
    // The outputs start at fixed values, so one that a source leaves unset shows up as zero or an
    // empty Variant instead of leftover memory.
    Reading reading{E_UNEXPECTED, 0, 0, Variant()};
    reading.result = source.ReadSource(property, &reading.timestamp, &reading.quality, &reading.value);
    return reading;
}

// The checks are EXPECTs because ASSERT cannot be used in a function that returns a value. After a
// failed check the returned number means nothing, but the test is already marked as failed.
double ReadNumber(IDataSource& source) {
    Reading reading = Read(source);
    EXPECT_EQ(reading.result, S_OK);
    EXPECT_EQ(reading.value.vt, VT_R8);
    return reading.value.dblVal;
}

// On a read counter this call is itself a read, so it moves the number it reports. On a write
// counter it changes nothing.
LONG ReadCounter(IDataSource& source) {
    Reading reading = Read(source);
    EXPECT_EQ(reading.result, S_OK);
    EXPECT_EQ(reading.value.vt, VT_I4);
    return reading.value.lVal;
}

// Sends the present time and good quality with every write, so only the value and the property
// differ between tests.
HRESULT Write(IDataSource& source, const Variant& value, DWORD property = 0) {
    return source.WriteSource(property, GetSystemFileTime(), kQualityGood, &value);
}

class Simulation : public ::testing::Test {
protected:
    // Starts from an empty pointer, which makes ApplySimulationSignalRow create the object. If
    // that fails the pointer can come back empty, so a caller that wants to stop cleanly asserts
    // on it before use.
    ComPtr<SimulationSignal> Signal(const SimulationSignalRow& row) {
        ComPtr<SimulationSignal> signal;
        EXPECT_EQ(ApplySimulationSignalRow(signal, row), S_OK);
        return signal;
    }

    ScopedTimeSeam seam_;
};

// Leaves phase, duty and steps at the defaults of the row; WithPhase, WithDuty and WithSteps set
// them on a copy. The type is a plain LONG so that a test can also pass a number that no signal
// has.
SimulationSignalRow Wave(LONG type, double offset, double amplitude, double period) {
    SimulationSignalRow row;
    row.signalType = type;
    row.offset = offset;
    row.amplitude = amplitude;
    row.period = period;
    return row;
}

// The fraction runs from 0 to 1 within one cycle, and the expected value already includes the
// offset.
struct WavePoint {
    double fraction;
    double expected;
};

struct WaveCase {
    const char* name;
    SimulationSignalRow row;
    std::vector<WavePoint> points;
    // Zero suits shapes that hold a level between jumps. Sloping shapes need room for the time
    // between moving the clock and reading: the 10-second sine of amplitude 50 climbs about 31 per
    // second at its steepest, so 1.0 allows about 30 ms.
    double tolerance;
};

// GoogleTest finds this by argument lookup and prints the case name in failures in place of the
// raw bytes of the struct.
void PrintTo(const WaveCase& c, std::ostream* out) { *out << c.name; }

class Waves : public Simulation, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(Waves, FollowTheirShapeAsTheClockMoves) {
    const WaveCase& c = GetParam();
    ComPtr<SimulationSignal> signal = Signal(c.row);
    ASSERT_TRUE(signal);
    // One signal serves all points, and they need not be in order: going from 0.95 back to 0.1
    // simply reaches the next cycle.
    for (const WavePoint& point : c.points) {
        MoveToCyclePosition(c.row.period, point.fraction);
        EXPECT_NEAR(ReadNumber(*signal), point.expected, c.tolerance) << "at " << point.fraction;
    }
}

SimulationSignalRow WithDuty(SimulationSignalRow row, double duty) {
    row.duty = duty;
    return row;
}

SimulationSignalRow WithSteps(SimulationSignalRow row, LONG steps) {
    row.steps = steps;
    return row;
}

SimulationSignalRow WithPhase(SimulationSignalRow row, double phase) {
    row.phase = phase;
    return row;
}

// The expected values follow from the parameters. Ramp at 0.3 is 5 + 10 * 0.3 = 8. The triangle
// with duty 0.8 climbs until 0.8, so 0.4 gives 0.4 / 0.8 = 0.5, and 0.9 is halfway down the
// remaining 0.2, again 0.5. The staircase at 0.6 is on step 2 of 0 to 3, which gives 1 + 3 * 2 / 3
// = 3. The ramp shifted by pi moves half a cycle, so 0.7 becomes 1.2 and wraps to 0.2.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Waves,
    ::testing::Values(
        WaveCase{"Ramp", Wave(kSignalRamp, 5, 10, 10), {{0.1, 6}, {0.3, 8}, {0.95, 14.5}}, 0.05},
        // Between 0 and 100 with a 10-second period.
        WaveCase{"Sine", Wave(kSignalSine, 50, 50, 10), {{0.0, 50}, {0.25, 100}, {0.5, 50}, {0.75, 0}}, 1.0},
        // Offset for the first quarter of every period, offset + amplitude for the rest.
        WaveCase{"Square",
                 WithDuty(Wave(kSignalSquare, 2, 3, 4), 0.25),
                 {{0.05, 2}, {0.2, 2}, {0.3, 5}, {0.6, 5}, {0.95, 5}, {0.1, 2}},
                 0.0},
        // Top at mid-period, bottom at the period boundaries.
        WaveCase{"Triangle",
                 WithDuty(Wave(kSignalTriangle, 10, 20, 10), 0.5),
                 {{0.0, 10}, {0.25, 20}, {0.5, 30}, {0.75, 20}, {0.999, 10}},
                 0.1},
        WaveCase{"TriangleRisingLonger",
                 WithDuty(Wave(kSignalTriangle, 0, 1, 10), 0.8),
                 {{0.4, 0.5}, {0.8, 1.0}, {0.9, 0.5}},
                 0.01},
        // Through offset, +1/3, +2/3 and +amplitude once per period.
        WaveCase{"Staircase",
                 WithSteps(Wave(kSignalStaircase, 1, 3, 8), 4),
                 {{0.1, 1}, {0.3, 2}, {0.6, 3}, {0.9, 4}},
                 0.0},
        // With a 1-second period the phase shifts ramp and sine alike, by phase / 2 pi cycles.
        WaveCase{"RampWithPhase", WithPhase(Wave(kSignalRamp, 0, 1, 1), std::numbers::pi), {{0.1, 0.6}, {0.7, 0.2}},
                 0.02},
        WaveCase{"SineWithPhase", WithPhase(Wave(kSignalSine, 0, 1, 1), std::numbers::pi / 2), {{0.0, 1}, {0.5, -1}},
                 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Simulation, WavesReadGoodWithTheTimeOfTheRead) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalRamp, 0, 1, 1));
    // With the seam one day behind, a timestamp taken from the real clock would lie far above the
    // upper bound checked below.
    TimeSeam::MoveClock(-86400ll * kFileTimeUnitsPerSecond);
    const ULONGLONG before = GetSystemFileTime();
    Reading reading = Read(*signal);
    ASSERT_EQ(reading.result, S_OK);
    EXPECT_EQ(reading.quality, kQualityGood);
    EXPECT_GE(reading.timestamp, before);
    EXPECT_LE(reading.timestamp, GetSystemFileTime());
}

// The band runs from the offset to offset + amplitude, here -10 to -10 + 4 = -6, and is not
// centred on the offset.
TEST_F(Simulation, RandomStaysInsideItsBand) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalRandom, -10, 4, 1));
    std::set<double> seen;
    for (int i = 0; i < 300; ++i) {
        const double value = ReadNumber(*signal);
        ASSERT_GE(value, -10.0);
        ASSERT_LE(value, -6.0);
        seen.insert(value);
    }
    // The clock is not moved between reads, so a generator that drew one number per 1-second
    // period would give only a few distinct values. More than 100 shows that reads draw their own.
    EXPECT_GT(seen.size(), 100u);
}

TEST_F(Simulation, MeaninglessParametersGiveNonFiniteValuesWithGoodQuality) {
    // A period of 0 leaves no position in the cycle to compute. The result is NaN, and the read
    // still reports good quality instead of failing.
    ComPtr<SimulationSignal> zeroPeriod = Signal(Wave(kSignalRamp, 0, 1, 0));
    Reading reading = Read(*zeroPeriod);
    EXPECT_EQ(reading.quality, kQualityGood);
    EXPECT_TRUE(std::isnan(reading.value.dblVal));

    // The amplitude is spread over steps - 1 rises, as the four-step case shows with its thirds.
    // One step leaves zero rises, so the level is not finite.
    ComPtr<SimulationSignal> oneStep = Signal(WithSteps(Wave(kSignalStaircase, 0, 1, 10), 1));
    MoveToCyclePosition(10, 0.5);
    EXPECT_FALSE(std::isfinite(ReadNumber(*oneStep)));
}

TEST_F(Simulation, ReadCounterCountsEveryReadOfEveryItem) {
    ComPtr<SimulationSignal> shared = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    // Two items naming the same signal read consecutive numbers.
    ComPtr<IDataSource> first = shared;
    ComPtr<IDataSource> second = shared;
    // The count goes up before it is returned, so the first read gives 1 and not 0.
    EXPECT_EQ(ReadCounter(*first), 1);
    EXPECT_EQ(ReadCounter(*second), 2);
    EXPECT_EQ(ReadCounter(*first), 3);
    Reading reading = Read(*first);
    EXPECT_EQ(reading.quality, kQualityGood);
}

TEST_F(Simulation, ReadCounterTakesOnlyAnI4Write) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    // The written value becomes the count and the next read adds to it before answering, hence 42.
    ASSERT_EQ(Write(*signal, Variant(41)), S_OK);
    EXPECT_EQ(ReadCounter(*signal), 42);
    // A double or a short is refused even though 41 would convert without loss. Neither refusal
    // touches the count, so the next read gives 43.
    EXPECT_EQ(Write(*signal, Variant(41.0)), E_FAIL);
    EXPECT_EQ(Write(*signal, Variant(short{41})), E_FAIL);
    EXPECT_EQ(ReadCounter(*signal), 43);
}

TEST_F(Simulation, CounterWrapsInsteadOfOverflowing) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    ASSERT_EQ(Write(*signal, Variant(0x7FFFFFFF)), S_OK);
    // The count goes from 2147483647 to -2147483648. A plain signed increment would be undefined
    // behaviour in C++ at this point.
    EXPECT_EQ(ReadCounter(*signal), static_cast<LONG>(0x80000000u));
}

// Reads leave this counter alone, so repeated reads stay at 0. A write adds one whatever its type,
// text included, and its value is not stored.
TEST_F(Simulation, WriteCounterCountsWritesNotValues) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalWriteCounter, 0, 1, 1));
    EXPECT_EQ(ReadCounter(*signal), 0);
    EXPECT_EQ(ReadCounter(*signal), 0);
    const LONG before = ReadCounter(*signal);
    ASSERT_EQ(Write(*signal, Variant(7)), S_OK);
    EXPECT_EQ(ReadCounter(*signal), before + 1);
    ASSERT_EQ(Write(*signal, Variant(u"anything")), S_OK);
    EXPECT_EQ(ReadCounter(*signal), before + 2);
}

TEST_F(Simulation, WavesIgnoreWrites) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalRamp, 0, 1, 10));
    // The write reports success although its value is dropped; the ramp at half its period still
    // reads 0 + 1 * 0.5.
    EXPECT_EQ(Write(*signal, Variant(1234.0)), S_OK);
    MoveToCyclePosition(10, 0.5);
    EXPECT_NEAR(ReadNumber(*signal), 0.5, 0.01);
}

TEST_F(Simulation, OnlyTheValuePropertyIsServed) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    // The value is property 0, the default of Read and Write. Other numbers must be turned away
    // before the counter is touched, or the last read here would give more than 1.
    EXPECT_EQ(Read(*signal, 5002).result, kDataSourceNotServed);
    EXPECT_EQ(Write(*signal, Variant(1), 1), kDataSourceNotServed);
    // Refused requests do not count.
    EXPECT_EQ(ReadCounter(*signal), 1);
}

TEST_F(Simulation, ConcurrentReadersShareOneCounter) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    constexpr int kReadsPerThread = 500;
    std::vector<LONG> seen[2];
    auto reader = [&](std::vector<LONG>& out) {
        for (int i = 0; i < kReadsPerThread; ++i) {
            ULONGLONG timestamp = 0;
            WORD quality = 0;
            Variant value;
            // A failed read is left out of the list and so shows up later as a set that is too
            // small.
            if (SUCCEEDED(signal->ReadSource(0, &timestamp, &quality, &value))) out.push_back(value.lVal);
        }
    };
    // Each thread fills its own vector, so only the signal is shared. std::ref is needed because
    // std::thread copies its arguments, and the reader takes its vector by reference.
    std::thread first(reader, std::ref(seen[0]));
    std::thread second(reader, std::ref(seen[1]));
    first.join();
    second.join();
    std::set<LONG> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    // Two readers given the same number would shrink the set below 1000. The highest number being
    // exactly 1000 adds that no count was skipped.
    EXPECT_EQ(all.size(), 2u * kReadsPerThread);
    EXPECT_EQ(*all.rbegin(), 2 * kReadsPerThread);
}

TEST_F(Simulation, RowWithAnUnknownTypeFails) {
    SimulationSignalRow row = Wave(8, 0, 1, 1);
    ComPtr<SimulationSignal> signal;
    // 8 is above the known types and -1 below them. Refusal happens without leaving a half-made
    // signal in the pointer.
    EXPECT_EQ(ApplySimulationSignalRow(signal, row), E_INVALIDARG);
    EXPECT_FALSE(signal);
    row.signalType = -1;
    EXPECT_EQ(ApplySimulationSignalRow(signal, row), E_INVALIDARG);

    // An existing signal stays as it was.
    signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    EXPECT_EQ(ReadCounter(*signal), 1);
    row.signalType = 9;
    EXPECT_EQ(ApplySimulationSignalRow(signal, row), E_INVALIDARG);
    // Reading 2 after 1 shows that the refused row neither replaced the generator nor reset its
    // count.
    EXPECT_EQ(ReadCounter(*signal), 2);
}

TEST_F(Simulation, ReloadWithTheSameTypeKeepsTheCounter) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    ComPtr<SimulationSignal> sameObject = signal;
    EXPECT_EQ(ReadCounter(*signal), 1);
    // The row differs only in its parameters, so the generator is kept and the count goes on from
    // 1 to 2. The object must also stay the same, since others may hold references to it.
    ASSERT_EQ(ApplySimulationSignalRow(signal, Wave(kSignalReadCounter, 5, 5, 5)), S_OK);
    EXPECT_EQ(signal.Get(), sameObject.Get());
    EXPECT_EQ(ReadCounter(*signal), 2);
}

TEST_F(Simulation, ReloadWithAnotherTypeReplacesTheGeneratorInPlace) {
    ComPtr<SimulationSignal> signal = Signal(Wave(kSignalReadCounter, 0, 1, 1));
    // This second reference stands for a tag that was bound before the reload. It stays valid
    // because the signal object remains and only the generator inside it changes.
    ComPtr<IDataSource> heldByATag = signal;
    EXPECT_EQ(ReadCounter(*signal), 1);
    ASSERT_EQ(ApplySimulationSignalRow(signal, Wave(kSignalRamp, 100, 10, 10)), S_OK);
    MoveToCyclePosition(10, 0.5);
    // The tag's reference sees the new generator at its next read.
    EXPECT_NEAR(ReadNumber(*heldByATag), 105, 0.05);
    // And back to a counter: a new one, starting from 0.
    ASSERT_EQ(ApplySimulationSignalRow(signal, Wave(kSignalReadCounter, 0, 1, 1)), S_OK);
    EXPECT_EQ(ReadCounter(*heldByATag), 1);
}

TEST_F(Simulation, ReloadSetsOnlyTheParametersTheTypeUses) {
    // Sets phase, duty and steps together. A square wave uses the first two, so the 9 steps must
    // not reach the generator.
    SimulationSignalRow row = WithSteps(WithDuty(WithPhase(Wave(kSignalSquare, 3, 4, 5), 0.5), 0.2), 9);
    ComPtr<SimulationSignal> signal = Signal(row);
    LONG type = -1;
    ComPtr<ISignalGenerator> generator;
    ASSERT_EQ(signal->GetGenerator(&type, generator.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(type, kSignalSquare);
    double first = 0;
    double second = 0;
    // The two doubles are reused by the getters, so each pair is checked before the next call
    // overwrites it.
    generator.As<ISignalLevel>()->GetLevel(&first, &second);
    EXPECT_EQ(first, 3.0);
    EXPECT_EQ(second, 4.0);
    generator.As<ISignalTiming>()->GetTiming(&first, &second);
    EXPECT_EQ(first, 5.0);
    EXPECT_EQ(second, 0.5);
    generator.As<ISignalDuty>()->GetDuty(&first);
    EXPECT_EQ(first, 0.2);
    LONG steps = 0;
    generator.As<ISignalSteps>()->GetSteps(&steps);
    EXPECT_EQ(steps, 3);  // a square wave has no steps: the default stays
}

TEST(SignalGenerator, RefusesUnknownTypes) {
    ComPtr<SignalGenerator> generator;
    EXPECT_EQ(CreateSignalGenerator(8, generator), E_INVALIDARG);
    EXPECT_EQ(CreateSignalGenerator(kSignalStaircase, generator), S_OK);
    ComPtr<SimulationSignal> signal;
    // Makes a bare signal without a row, which is the way to get one that has no generator yet.
    ASSERT_EQ(MakeComObject(signal), S_OK);
    // Type and pointer are checked separately: first an unknown type with a valid generator, then
    // a known type with none. Both refusals leave the signal empty, which the failing read at the
    // end confirms.
    EXPECT_EQ(signal->SetGenerator(8, generator.Get()), E_INVALIDARG);
    EXPECT_EQ(signal->SetGenerator(kSignalStaircase, nullptr), E_INVALIDARG);
    // A signal without a generator serves nothing yet.
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    EXPECT_EQ(signal->ReadSource(0, &timestamp, &quality, &value), E_FAIL);
}

}  // namespace
