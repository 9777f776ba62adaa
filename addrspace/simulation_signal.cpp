/*
 * Produces the values of simulated signals from the clock, a counter or a random sequence, and
 * lets them be retuned while they are in use. ApplySimulationSignalRow builds or retunes a
 * generator from a configuration row and places it in a SimulationSignal; ReadSource and
 * WriteSource then pass the value property on to that generator, which computes its value at the
 * moment of the read. Two locks nest on this path, first the signal's around its generator
 * pointer, then the generator's around parameters, counter and random state, so they must not be
 * taken in the opposite order.
 */
#include "addrspace/simulation_signal.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include "addrspace/cached_value.h"
#include "addrspace/quality.h"
#include "platform/win32/time.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kRandomMaximum = 32767;

// Generators made in the same instant still get different sequences.
std::minstd_rand::result_type NextSeed() noexcept {
    static std::atomic<ULONGLONG> generatorsMade{0};
    // An odd multiplier maps different running numbers to different 64-bit words, so equal clock
    // readings still give different mixed words.
    const ULONGLONG mixed = GetSystemFileTime() ^ (generatorsMade.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    // The remainder is 0 to 2147483645, so the seed is 1 to 2147483646, the range of states
    // minstd_rand can hold; it would replace a seed of 0 by 1.
    return static_cast<std::minstd_rand::result_type>(mixed % 0x7FFFFFFEull) + 1;
}

// The counter wraps at the 32-bit limit instead of overflowing.
LONG CountedUp(LONG counter) noexcept { return static_cast<LONG>(static_cast<DWORD>(counter) + 1u); }

// Clearing first frees what the destination owned, so it must already hold a valid VARIANT. If
// that fails, the new type and value are not written.
HRESULT ReplaceValue(VARIANT* destination, VARTYPE type, LONG integer, double real) noexcept {
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) return hr;
    destination->vt = type;
    if (type == VT_I4)
        destination->lVal = integer;
    else
        destination->dblVal = real;
    return S_OK;
}

// Both pointers are checked before either is written, so one null pointer leaves the other output
// untouched.
HRESULT GetPair(double first, double second, double* a, double* b) noexcept {
    if (a == nullptr || b == nullptr) return E_POINTER;
    *a = first;
    *b = second;
    return S_OK;
}

template <class Interface>
HRESULT QueryParameters(ISignalGenerator& generator, ComPtr<Interface>& parameters) noexcept {
    return generator.QueryInterface(Interface::kIid, parameters.ReleaseAndGetVoidAddress());
}

// Relies on the numeric order of the signal types: from random upwards all have a level, from ramp
// upwards all have timing as well. A square (5) thus gets level, timing and duty, a staircase (7)
// level, timing and steps, and the two counters nothing.
HRESULT SetRowParameters(ISignalGenerator& generator, const SimulationSignalRow& row) noexcept {
    const LONG type = row.signalType;
    if (type >= kSignalRandom) {
        ComPtr<ISignalLevel> level;
        HRESULT hr = QueryParameters(generator, level);
        if (FAILED(hr)) return hr;
        level->SetLevel(row.offset, row.amplitude);
    }
    if (type >= kSignalRamp) {
        ComPtr<ISignalTiming> timing;
        HRESULT hr = QueryParameters(generator, timing);
        if (FAILED(hr)) return hr;
        timing->SetTiming(row.period, row.phase);
    }
    if (type == kSignalSquare || type == kSignalTriangle) {
        ComPtr<ISignalDuty> duty;
        HRESULT hr = QueryParameters(generator, duty);
        if (FAILED(hr)) return hr;
        duty->SetDuty(row.duty);
    }
    if (type == kSignalStaircase) {
        ComPtr<ISignalSteps> steps;
        HRESULT hr = QueryParameters(generator, steps);
        if (FAILED(hr)) return hr;
        steps->SetSteps(row.steps);
    }
    return S_OK;
}

}  // namespace

SignalGenerator::SignalGenerator(LONG type) noexcept : type_(type), random_(NextSeed()) {}

// With period 4 and phase 0, second 10 leaves a remainder of 2 and frac 0.5; a ramp with offset 10
// and amplitude 20 then returns 20.
double SignalGenerator::WaveAt(double seconds) {
    // The phase shifts the cycle position by phase / 2 pi seconds, and the sine by phase
    // radians; configurations are written against exactly these two rules.
    const double frac = std::fmod(seconds + phase_ / kTwoPi, period_) / period_;
    double shape = 0.0;
    switch (type_) {
    case kSignalRandom:
        // Each draw advances random_, which is one reason the caller must hold the lock.
        shape = static_cast<double>(std::uniform_int_distribution<int>(0, kRandomMaximum)(random_)) / kRandomMaximum;
        break;
    case kSignalRamp: shape = frac; break;
    case kSignalSine: shape = std::sin(kTwoPi * seconds / period_ + phase_); break;
    case kSignalSquare: shape = frac < duty_ ? 0.0 : 1.0; break;
    // At frac equal to duty the rising branch gives exactly 1, the peak; a square has already
    // switched to high at that point.
    case kSignalTriangle: shape = frac <= duty_ ? frac / duty_ : (1.0 - frac) / (1.0 - duty_); break;
    // With 3 steps, frac 0.5 gives floor(1.5) / 2 = 0.5. The levels are 0, 0.5 and 1; dividing by
    // one less than the steps lets the last reach full amplitude.
    case kSignalStaircase: shape = std::floor(frac * steps_) / (static_cast<double>(steps_) - 1.0); break;
    default: break;
    }
    return offset_ + amplitude_ * shape;
}

HRESULT SignalGenerator::ReadValue(ULONGLONG* timestamp, WORD* quality, VARIANT* value) {
    if (timestamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
    // One reading of the clock serves both the value and its timestamp, so the two agree.
    const ULONGLONG now = GetSystemFileTime();
    CriticalSectionLock guard(lock_);
    HRESULT hr = S_OK;
    if (type_ == kSignalReadCounter || type_ == kSignalWriteCounter) {
        const LONG next = type_ == kSignalReadCounter ? CountedUp(counter_) : counter_;
        hr = ReplaceValue(value, VT_I4, next, 0.0);
        // The count is stored only once the value is delivered, so a failed read does not use up a
        // number.
        if (SUCCEEDED(hr)) counter_ = next;
    } else {
        const double seconds = static_cast<double>(now) / static_cast<double>(kFileTimeUnitsPerSecond);
        hr = ReplaceValue(value, VT_R8, 0, WaveAt(seconds));
    }
    if (FAILED(hr)) return hr;
    *timestamp = now;
    *quality = kQualityGood;
    return S_OK;
}

HRESULT SignalGenerator::WriteValue(ULONGLONG, WORD, const VARIANT* value) {
    CriticalSectionLock guard(lock_);
    if (type_ == kSignalReadCounter) {
        // The type must match exactly: a reference to a VT_I4 is refused too. After 10 is written,
        // the next read returns 11.
        if (value == nullptr || value->vt != VT_I4) return E_FAIL;
        counter_ = value->lVal;
    } else if (type_ == kSignalWriteCounter) {
        counter_ = CountedUp(counter_);
    }
    return S_OK;
}

// Needs no lock because type_ is const.
HRESULT SignalGenerator::GetSignalType(LONG* type) {
    if (type == nullptr) return E_POINTER;
    *type = type_;
    return S_OK;
}

HRESULT SignalGenerator::SetLevel(double offset, double amplitude) {
    CriticalSectionLock guard(lock_);
    offset_ = offset;
    amplitude_ = amplitude;
    return S_OK;
}

HRESULT SignalGenerator::GetLevel(double* offset, double* amplitude) {
    CriticalSectionLock guard(lock_);
    // Copied under the lock, so both numbers come from the same SetLevel call.
    return GetPair(offset_, amplitude_, offset, amplitude);
}

HRESULT SignalGenerator::SetTiming(double period, double phase) {
    CriticalSectionLock guard(lock_);
    period_ = period;
    phase_ = phase;
    return S_OK;
}

HRESULT SignalGenerator::GetTiming(double* period, double* phase) {
    CriticalSectionLock guard(lock_);
    return GetPair(period_, phase_, period, phase);
}

HRESULT SignalGenerator::SetDuty(double duty) {
    CriticalSectionLock guard(lock_);
    duty_ = duty;
    return S_OK;
}

HRESULT SignalGenerator::GetDuty(double* duty) {
    if (duty == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *duty = duty_;
    return S_OK;
}

HRESULT SignalGenerator::SetSteps(LONG steps) {
    CriticalSectionLock guard(lock_);
    steps_ = steps;
    return S_OK;
}

HRESULT SignalGenerator::GetSteps(LONG* steps) {
    if (steps == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *steps = steps_;
    return S_OK;
}

HRESULT CreateSignalGenerator(LONG type, ComPtr<SignalGenerator>& generator) noexcept {
    if (!IsValidSignalType(type)) return E_INVALIDARG;
    return MakeComObject(generator, type);
}

HRESULT SimulationSignal::ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) {
    if (property != kValuePropertyId) return kDataSourceNotServed;
    // Held until the generator has answered, so SetGenerator cannot swap it out during a read.
    CriticalSectionLock guard(lock_);
    if (!generator_) return E_FAIL;
    return generator_->ReadValue(timestamp, quality, value);
}

HRESULT SimulationSignal::WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) {
    if (property != kValuePropertyId) return kDataSourceNotServed;
    CriticalSectionLock guard(lock_);
    if (!generator_) return E_FAIL;
    return generator_->WriteValue(timestamp, quality, value);
}

HRESULT SimulationSignal::SetGenerator(LONG type, ISignalGenerator* generator) {
    if (generator == nullptr || !IsValidSignalType(type)) return E_INVALIDARG;
    // Must stay declared before the guard: locals end in reverse order, which puts the release
    // after the unlock.
    ComPtr<ISignalGenerator> kept(generator);
    CriticalSectionLock guard(lock_);
    // Stored as the caller gives it, without asking the generator; ApplySimulationSignalRow later
    // compares rows against this number.
    type_ = type;
    generator_.Swap(kept);
    return S_OK;  // the old generator is released after the lock, when `kept` ends
}

HRESULT SimulationSignal::GetGenerator(LONG* type, ISignalGenerator** generator) {
    if (type == nullptr || generator == nullptr) return E_POINTER;
    *generator = nullptr;
    CriticalSectionLock guard(lock_);
    if (!generator_) return E_FAIL;
    *type = type_;
    return generator_.CopyTo(generator);
}

HRESULT ApplySimulationSignalRow(ComPtr<SimulationSignal>& signal, const SimulationSignalRow& row) noexcept {
    if (!IsValidSignalType(row.signalType)) return E_INVALIDARG;
    // Work goes through a local pointer, so if a step fails for a new signal, the caller's pointer
    // stays null.
    ComPtr<SimulationSignal> target = signal;
    HRESULT hr = S_OK;
    if (!target) {
        hr = MakeComObject(target);
        if (FAILED(hr)) return hr;
    }
    LONG currentType = -1;
    ComPtr<ISignalGenerator> generator;
    // A signal just made has no generator, so GetGenerator fails and the other branch creates one.
    if (SUCCEEDED(target->GetGenerator(&currentType, generator.ReleaseAndGetAddressOf())) &&
        currentType == row.signalType) {
        // Same type: the generator stays, counter included; a reload only retunes it.
        hr = SetRowParameters(*generator, row);
        if (FAILED(hr)) return hr;
    } else {
        // A new generator is tuned before it is put in, so no read sees its defaults.
        ComPtr<SignalGenerator> created;
        hr = CreateSignalGenerator(row.signalType, created);
        if (FAILED(hr)) return hr;
        hr = SetRowParameters(*created, row);
        if (FAILED(hr)) return hr;
        hr = target->SetGenerator(row.signalType, created.Get());
        if (FAILED(hr)) return hr;
    }
    signal = std::move(target);
    return S_OK;
}
