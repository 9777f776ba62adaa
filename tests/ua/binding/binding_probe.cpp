// quorvel35_ua_probe.node: the binding's own parts without a server, for binding.test.mjs: the
// value conversions both ways, and a feed's hand-over to JavaScript driven by a thread of ours
// standing in for the core's delivery thread.
#include <napi.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "platform/win32/time.h"
#include "ua/addon/sinks.h"
#include "ua/addon/value_convert.h"

namespace {

// The value is digits divided by ten to the power of scale, so 12345 with scale 3 is 12.345 and 25
// with scale 1, negative, is -2.5. The upper 32 bits stay zero, which limits the digits to 64
// bits.
DECIMAL Decimal(ULONGLONG digits, BYTE scale, bool negative) {
    DECIMAL value{};
    value.scale = scale;
    value.sign = negative ? 0x80 : 0;
    value.Lo64 = digits;
    return value;
}

// A one-dimensional array of `type` holding `elements` (each a pointer to the element's storage).
Variant Array(VARTYPE type, const std::vector<const void*>& elements) {
    SAFEARRAY* array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(elements.size()));
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const LONG index = static_cast<LONG>(k);
        // SafeArrayPutElement copies the element, so the caller's storage need last only until
        // this function returns. For VT_BSTR it expects the string pointer itself, not the address
        // of a variable holding it.
        SafeArrayPutElement(array, &index, const_cast<void*>(elements[k]));
    }
    VARIANT raw;
    VariantInit(&raw);
    raw.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    raw.parray = array;
    Variant out;
    // The array passes to out with the raw VARIANT, so raw must not be cleared here.
    out.Attach(raw);
    return out;
}

// Relabels the double without converting it, so it fits only types that are stored as a double.
Variant Typed(VARTYPE type, double value) {
    Variant out(value);
    out.vt = type;  // DATE shares the double's storage
    return out;
}

// variants() -> [[name, value]]: one VARIANT of every kind the server hands out, converted.
Napi::Value Variants(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<std::pair<std::string, Variant>> table;
    table.emplace_back("EMPTY", Variant());
    // Kinds such as this one are made by setting the type tag on an empty Variant, which is then
    // moved into the table.
    Variant null;
    null.vt = VT_NULL;
    table.emplace_back("NULL", std::move(null));
    table.emplace_back("I1", Variant(static_cast<signed char>(-5)));
    table.emplace_back("UI1", Variant(static_cast<unsigned char>(200)));
    table.emplace_back("I2", Variant(static_cast<short>(-30000)));
    table.emplace_back("UI2", Variant(static_cast<unsigned short>(60000)));
    table.emplace_back("I4", Variant(-2000000000));
    table.emplace_back("UI4", Variant(4000000000u));
    table.emplace_back("I8", Variant(static_cast<long long>(-4611686018427387904LL)));
    // The largest unsigned 64-bit integer, 2^64 - 1, which a JavaScript Number cannot hold
    // exactly.
    table.emplace_back("UI8", Variant(static_cast<unsigned long long>(18446744073709551615ULL)));
    table.emplace_back("R4", Variant(1.5f));
    table.emplace_back("R8", Variant(-2.25));
    table.emplace_back("BOOL", Variant(true));
    Variant error;
    error.vt = VT_ERROR;
    error.scode = static_cast<SCODE>(0x80004005);
    table.emplace_back("ERROR", std::move(error));
    table.emplace_back("BSTR", Variant(std::u16string_view(u"Gr\u00fc\u00dfe \u2713")));
    // By convention a null BSTR is equal to an empty string, so it gets a row of its own beside
    // the ordinary text.
    Variant nullText;
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    table.emplace_back("BSTR null", std::move(nullText));
    // A DATE counts days from 30 December 1899 with the time of day as the fraction: 45000.5 is
    // noon on 15 March 2023.
    table.emplace_back("DATE", Typed(VT_DATE, 45000.5));
    CY money;
    // CY is a whole number of ten-thousandths, so this is 1234.5678, and the array further down
    // holds -1.5 and 1.
    money.int64 = 12345678;
    table.emplace_back("CY", Variant(money));
    table.emplace_back("DECIMAL", Variant(Decimal(12345, 3, false)));
    table.emplace_back("DECIMAL negative", Variant(Decimal(25, 1, true)));
    const short shorts[] = {1, -2, 3};
    table.emplace_back("I2 array", Array(VT_I2, {&shorts[0], &shorts[1], &shorts[2]}));
    // Both strings must outlive the call to Array, which copies them.
    Bstr first(std::u16string_view(u"a"));
    Bstr second(std::u16string_view(u""));
    table.emplace_back("BSTR array", Array(VT_BSTR, {first.Get(), second.Get()}));
    const VARIANT_BOOL flags[] = {VARIANT_TRUE, VARIANT_FALSE};
    table.emplace_back("BOOL array", Array(VT_BOOL, {&flags[0], &flags[1]}));
    const double days[] = {1.0, 45000.25};
    table.emplace_back("DATE array", Array(VT_DATE, {&days[0], &days[1]}));
    CY amounts[2];
    amounts[0].int64 = -15000;
    amounts[1].int64 = 10000;
    table.emplace_back("CY array", Array(VT_CY, {&amounts[0], &amounts[1]}));
    const DECIMAL decimals[] = {Decimal(5, 1, false), Decimal(125, 2, true)};
    table.emplace_back("DECIMAL array", Array(VT_DECIMAL, {&decimals[0], &decimals[1]}));
    // 9007199254740993 is 2^53 + 1, the first positive integer that a double cannot represent, so
    // a conversion through Number would change it.
    const LONGLONG bigs[] = {9007199254740993LL, -1};
    table.emplace_back("I8 array", Array(VT_I8, {&bigs[0], &bigs[1]}));
    Variant one(1);
    Variant word(std::u16string_view(u"x"));
    // The casts to the base matter: the pointers travel on as void pointers and are read as
    // VARIANT by the array call.
    table.emplace_back("VARIANT array", Array(VT_VARIANT, {static_cast<VARIANT*>(&one), static_cast<VARIANT*>(&word)}));
    // With no elements the loop in Array does nothing, and the result is an array of length zero,
    // not an empty VARIANT.
    table.emplace_back("empty array", Array(VT_R8, {}));
    // Two dimensions: nothing a client could take as the value.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    VARIANT square;
    VariantInit(&square);
    square.vt = VT_ARRAY | VT_I4;
    // Two elements in each dimension, both counted from 0.
    square.parray = SafeArrayCreate(VT_I4, 2, bounds);
    Variant matrix;
    matrix.Attach(square);
    table.emplace_back("2-D array", std::move(matrix));
    Variant object;
    object.vt = VT_UNKNOWN;
    // A null pointer means that no object has to exist or be released for this row.
    object.punkVal = nullptr;
    table.emplace_back("UNKNOWN", std::move(object));

    Napi::Array out = Napi::Array::New(env, table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
        Napi::Array row = Napi::Array::New(env, 2);
        row.Set(0u, table[k].first);
        row.Set(1u, ua::VariantToJs(env, table[k].second));
        out.Set(static_cast<uint32_t>(k), row);
    }
    return out;
}

// roundTrip(vt, value) -> {error, vt, value}: JavaScript to a VARIANT of vt and back.
Napi::Value RoundTrip(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const VARTYPE type = static_cast<VARTYPE>(info[0].As<Napi::Number>().Uint32Value());
    Variant value;
    // A failed conversion is not thrown but returned as data, along with whatever value then
    // holds.
    const HRESULT hr = ua::JsToVariant(info[1], type, value);
    Napi::Object out = Napi::Object::New(env);
    // The cast to unsigned keeps failure codes positive in JavaScript: 0x80004005 arrives as
    // 2147500037.
    out.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
    out.Set("vt", Napi::Number::New(env, value.vt));
    out.Set("value", ua::VariantToJs(env, value));
    return out;
}

// fileTimeToMilliseconds(microseconds since 1970 as a Number) -> what a batch's timestamp says.
Napi::Value FileTimeToMilliseconds(const Napi::CallbackInfo& info) {
    const double microseconds = info[0].As<Napi::Number>().DoubleValue();
    // Zero is passed on as a FILETIME of 0, not as the start of 1970, which would be
    // 116444736000000000. That lets the script ask what an unset timestamp becomes.
    const ULONGLONG fileTime = microseconds == 0 ? 0 : FileTimeFromUnixMicroseconds(static_cast<LONGLONG>(microseconds));
    return Napi::Number::New(info.Env(), ua::FileTimeToJsMilliseconds(fileTime));
}

// A feed's sink with a thread of ours as the core's delivery thread.
class FeedProbe final : public Napi::ObjectWrap<FeedProbe> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "FeedProbe", {InstanceMethod("hand", &FeedProbe::HandBatch),
                                              InstanceMethod("join", &FeedProbe::Join),
                                              InstanceMethod("close", &FeedProbe::Close)});
    }

    explicit FeedProbe(const Napi::CallbackInfo& info) : Napi::ObjectWrap<FeedProbe>(info) {
        // Shared because a running thread keeps its own reference to the sink.
        sink_ = std::make_shared<ua::FeedSink>();
        sink_->Begin(info.Env(), info[0].As<Napi::Function>(), "quorvel35 probe");
    }
    ~FeedProbe() override {
        // The sink is closed before the join, so a hand-over still waiting meets a closed sink
        // before this thread blocks on it. The join itself is needed because destroying a joinable
        // std::thread ends the process.
        sink_->Close();
        if (thread_.joinable()) thread_.join();
    }

private:
    // hand(count, microseconds): a batch of `count` changes (handle k + 1, value k, quality 192,
    // the time given) from the probe's thread, which waits as the core's would.
    Napi::Value HandBatch(const Napi::CallbackInfo& info) {
        // Assigning to a std::thread that is still joinable would end the process, so the earlier
        // batch is waited for first. At most one hand-over runs at a time.
        if (thread_.joinable()) thread_.join();
        const uint32_t count = info[0].As<Napi::Number>().Uint32Value();
        const double microseconds = info[1].IsNumber() ? info[1].As<Napi::Number>().DoubleValue() : 0.0;
        std::vector<service::FeedChange> changes;
        for (uint32_t k = 0; k < count; ++k) {
            auto value = std::make_shared<service::ItemValue>();
            // The second change, handle 2, carries a failure code along with its value and
            // quality; a batch of one therefore has no failed change.
            value->error = k == 1 ? static_cast<HRESULT>(0xC0040007) : S_OK;
            value->quality = 192;
            value->timestamp = FileTimeFromUnixMicroseconds(static_cast<LONGLONG>(microseconds));
            value->value = Variant(static_cast<int>(k));
            changes.push_back(service::FeedChange{k + 1, std::move(value)});
        }
        // The thread owns the changes and a reference to the sink and touches nothing of this
        // object, so later calls on the probe do not race with it over the batch.
        thread_ = std::thread([sink = sink_, changes = std::move(changes)] { sink->OnChanges(changes); });
        return info.Env().Undefined();
    }

    // join(): waits for the thread's hand-over to have returned.
    Napi::Value Join(const Napi::CallbackInfo& info) {
        // After a join the thread is no longer joinable, so calling this again, or before any
        // batch, returns at once.
        if (thread_.joinable()) thread_.join();
        return info.Env().Undefined();
    }

    Napi::Value Close(const Napi::CallbackInfo& info) {
        // The thread is left alone here; join, the next batch or the destructor collects it. Since
        // the destructor closes too, the sink's Close has to bear being called twice.
        sink_->Close();
        return info.Env().Undefined();
    }

    std::shared_ptr<ua::FeedSink> sink_;
    std::thread thread_;
};

// The keys set here are the names the script uses, so renaming one breaks the test that loads the
// module.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("variants", Napi::Function::New(env, Variants));
    exports.Set("roundTrip", Napi::Function::New(env, RoundTrip));
    exports.Set("fileTimeToMilliseconds", Napi::Function::New(env, FileTimeToMilliseconds));
    exports.Set("FeedProbe", FeedProbe::Define(env));
    return exports;
}

}  // namespace

NODE_API_MODULE(quorvel35_ua_probe, Init)
