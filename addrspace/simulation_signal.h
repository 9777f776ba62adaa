// Simulation signals: generators that stand in for a PLC register, so that a configuration
// runs without the plant. A SimulationSignal is the data source of every simulated item that
// names its row; it forwards reads and writes of the value property to its generator.
//
// All time comes from GetSystemFileTime(), so tests move the clock through the time seam.
// With t the current time in seconds since 1601 and
//     frac = fmod(t + phase / (2 pi), period) / period       (position in the cycle, 0 to 1)
// the generators read:
//   0 read counter   VT_I4, counting up by one on every read (the first read gives 1)
//   1 write counter  VT_I4, counting up by one on every write, whatever is written
//   2 random         offset + amplitude * r / 32767, r uniform in 0..32767
//   3 ramp           offset + amplitude * frac
//   4 sine           offset + amplitude * sin(2 pi t / period + phase)
//   5 square         offset + amplitude * (frac < duty ? 0 : 1)
//   6 triangle       offset + amplitude * (frac <= duty ? frac / duty : (1 - frac) / (1 - duty))
//   7 staircase      offset + amplitude * floor(frac * steps) / (steps - 1)
// Types 2 to 7 are VT_R8. Every read has quality good and the time of the read as timestamp.
// Parameters that make a division meaningless (period 0, duty 0, steps 1) give an infinite or
// NaN value, returned as it is: the configuration asked for it.
#pragma once

#include <random>

#include "addrspace/data_source.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/win32/sync.h"

inline constexpr LONG kSignalReadCounter = 0;
inline constexpr LONG kSignalWriteCounter = 1;
inline constexpr LONG kSignalRandom = 2;
inline constexpr LONG kSignalRamp = 3;
inline constexpr LONG kSignalSine = 4;
inline constexpr LONG kSignalSquare = 5;
inline constexpr LONG kSignalTriangle = 6;
inline constexpr LONG kSignalStaircase = 7;

constexpr bool IsValidSignalType(LONG type) noexcept { return type >= kSignalReadCounter && type <= kSignalStaircase; }

struct ISignalGenerator : IUnknown {
    static constexpr IID kIid = MakeGuid("D5D00FD3-D371-42B0-A237-8A18C676EB31");
    using BaseInterface = IUnknown;

    // The current value; `value` must hold a valid VARIANT and is replaced.
    virtual HRESULT ReadValue(ULONGLONG* timestamp, WORD* quality, VARIANT* value) = 0;
    // A value written to the signal (its write rule decides what it does).
    virtual HRESULT WriteValue(ULONGLONG timestamp, WORD quality, const VARIANT* value) = 0;
    virtual HRESULT GetSignalType(LONG* type) = 0;

protected:
    ~ISignalGenerator() = default;
};

// The parameter sets of the generators; the setters store what they are given, unchecked.
struct ISignalLevel : IUnknown {
    static constexpr IID kIid = MakeGuid("C8FEE237-6118-4F1A-91BE-4FCEE65B6F13");
    using BaseInterface = IUnknown;
    virtual HRESULT SetLevel(double offset, double amplitude) = 0;
    virtual HRESULT GetLevel(double* offset, double* amplitude) = 0;

protected:
    ~ISignalLevel() = default;
};

struct ISignalTiming : IUnknown {
    static constexpr IID kIid = MakeGuid("4E8F3008-0F48-4EA8-9842-DD085E275CE6");
    using BaseInterface = IUnknown;
    // Period in seconds; phase in radians.
    virtual HRESULT SetTiming(double period, double phase) = 0;
    virtual HRESULT GetTiming(double* period, double* phase) = 0;

protected:
    ~ISignalTiming() = default;
};

struct ISignalDuty : IUnknown {
    static constexpr IID kIid = MakeGuid("05077CC1-6004-41F3-B978-2AF92C94CB44");
    using BaseInterface = IUnknown;
    // The fraction of the period spent low (square) or rising (triangle).
    virtual HRESULT SetDuty(double duty) = 0;
    virtual HRESULT GetDuty(double* duty) = 0;

protected:
    ~ISignalDuty() = default;
};

struct ISignalSteps : IUnknown {
    static constexpr IID kIid = MakeGuid("1E8AD8B8-0C5D-4583-95BF-3D7ECB0DB110");
    using BaseInterface = IUnknown;
    virtual HRESULT SetSteps(LONG steps) = 0;
    virtual HRESULT GetSteps(LONG* steps) = 0;

protected:
    ~ISignalSteps() = default;
};

// One generator of any of the eight types. Each keeps its own parameters (defaults: offset 0,
// amplitude 1, period 1 s, phase 0, duty 0.5, steps 3) and counter (0 at creation), and offers
// every parameter set; a type simply ignores the parameters it does not use.
class SignalGenerator final
    : public ComObject<SignalGenerator, ISignalGenerator, ISignalLevel, ISignalTiming, ISignalDuty, ISignalSteps> {
public:
    static constexpr const char* kClassName = "SignalGenerator";

    explicit SignalGenerator(LONG type) noexcept;

    HRESULT ReadValue(ULONGLONG* timestamp, WORD* quality, VARIANT* value) override;
    // Read counter: a VT_I4 value becomes the counter, anything else is E_FAIL. Write
    // counter: counts one up. Other types accept and ignore the value.
    HRESULT WriteValue(ULONGLONG timestamp, WORD quality, const VARIANT* value) override;
    HRESULT GetSignalType(LONG* type) override;

    HRESULT SetLevel(double offset, double amplitude) override;
    HRESULT GetLevel(double* offset, double* amplitude) override;
    HRESULT SetTiming(double period, double phase) override;
    HRESULT GetTiming(double* period, double* phase) override;
    HRESULT SetDuty(double duty) override;
    HRESULT GetDuty(double* duty) override;
    HRESULT SetSteps(LONG steps) override;
    HRESULT GetSteps(LONG* steps) override;

private:
    double WaveAt(double seconds);  // types 2 to 7, with the lock held

    CriticalSection lock_;  // one read or write at a time, parameters included
    const LONG type_;
    double offset_ = 0.0;
    double amplitude_ = 1.0;
    double period_ = 1.0;
    double phase_ = 0.0;
    double duty_ = 0.5;
    LONG steps_ = 3;
    LONG counter_ = 0;
    std::minstd_rand random_;
};

// E_INVALIDARG for a type outside 0 to 7.
HRESULT CreateSignalGenerator(LONG type, ComPtr<SignalGenerator>& generator) noexcept;

struct ISimulationSignal : IUnknown {
    static constexpr IID kIid = MakeGuid("5F1C5035-45CA-4CDC-8281-5AB957B74B9E");
    using BaseInterface = IUnknown;

    // Replaces the generator (a new reference is kept). E_INVALIDARG for a null generator or
    // a type outside 0 to 7.
    virtual HRESULT SetGenerator(LONG type, ISignalGenerator* generator) = 0;
    // The type and a new reference to the generator; E_FAIL while there is none.
    virtual HRESULT GetGenerator(LONG* type, ISignalGenerator** generator) = 0;

protected:
    ~ISimulationSignal() = default;
};

// One row of the simulation signal table; shared by every item that names it, and changed in
// place by a reload, so running tags see the new parameters at their next read.
class SimulationSignal final : public ComObject<SimulationSignal, IDataSource, ISimulationSignal> {
public:
    static constexpr const char* kClassName = "SimulationSignal";

    // Property 0 goes to the generator; E_FAIL while the signal has none.
    HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) override;
    HRESULT WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) override;

    HRESULT SetGenerator(LONG type, ISignalGenerator* generator) override;
    HRESULT GetGenerator(LONG* type, ISignalGenerator** generator) override;

private:
    CriticalSection lock_;  // taken before the generator's own lock
    LONG type_ = -1;
    ComPtr<ISignalGenerator> generator_;
};

// One row of the simulation signal table, as the configuration reader delivers it.
struct SimulationSignalRow {
    LONG signalType = kSignalReadCounter;  // column 4
    double offset = 0.0;                   // column 5
    double amplitude = 1.0;                // column 6
    double period = 1.0;                   // column 7, seconds
    double phase = 0.0;                    // column 8
    double duty = 0.5;                     // column 9
    LONG steps = 3;                        // column 10
};

// Applies a row: with a null `signal` a new signal is made with a generator of the row's
// type; an existing signal whose type differs gets a new generator (defaults, counter 0),
// one of the same type keeps its generator and counter. Then the parameters the type uses
// are set from the row. E_INVALIDARG for a type outside 0 to 7 (the row fails; an existing
// signal is left as it was).
HRESULT ApplySimulationSignalRow(ComPtr<SimulationSignal>& signal, const SimulationSignalRow& row) noexcept;
