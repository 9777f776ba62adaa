// Reads and writes: on the worker pool, since a device read or a write waits for the PLC.
#include <cmath>
#include <string>
#include <vector>

#include "ua/addon/bridge.h"
#include "ua/addon/js_values.h"
#include "ua/addon/value_convert.h"

namespace ua {

namespace {

class ReadWorker final : public Napi::AsyncWorker {
public:
    ReadWorker(Napi::Env env, std::shared_ptr<service::ServiceCore> core, std::vector<std::string> itemIds, DWORD maxAge)
        : Napi::AsyncWorker(env), core_(std::move(core)), itemIds_(std::move(itemIds)), maxAge_(maxAge),
          deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise Promise() const { return deferred_.Promise(); }
    void Execute() override { core_->Read(itemIds_, maxAge_, values_); }
    void OnOK() override {
        Napi::Env env = Env();
        Napi::Array out = Napi::Array::New(env, values_.size());
        for (std::size_t k = 0; k < values_.size(); ++k) out.Set(static_cast<uint32_t>(k), ValueObject(env, values_[k]));
        deferred_.Resolve(out);
    }

private:
    std::shared_ptr<service::ServiceCore> core_;
    std::vector<std::string> itemIds_;
    DWORD maxAge_;
    std::vector<service::ItemValue> values_;
    Napi::Promise::Deferred deferred_;
};

class WriteWorker final : public Napi::AsyncWorker {
public:
    WriteWorker(Napi::Env env, std::shared_ptr<service::ServiceCore> core, std::string itemId, Variant value,
                service::Caller caller)
        : Napi::AsyncWorker(env), core_(std::move(core)), itemId_(std::move(itemId)), value_(std::move(value)),
          caller_(std::move(caller)), deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise Promise() const { return deferred_.Promise(); }
    void Execute() override { result_ = core_->Write(itemId_, value_, caller_); }
    void OnOK() override { deferred_.Resolve(HResult(Env(), result_)); }

private:
    std::shared_ptr<service::ServiceCore> core_;
    std::string itemId_;
    Variant value_;
    service::Caller caller_;
    HRESULT result_ = E_FAIL;
    Napi::Promise::Deferred deferred_;
};

Napi::Promise Answered(Napi::Env env, HRESULT hr) {
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    deferred.Resolve(HResult(env, hr));
    return deferred.Promise();
}

// The max age of a read: milliseconds; 0 (and anything that is no age) from the device; an age
// past what the server can tell, and `false`, the cache as it is; `true` the device.
DWORD MaxAgeOf(const Napi::Value& value) {
    if (value.IsBoolean()) return value.As<Napi::Boolean>().Value() ? 0 : service::ServiceCore::kMaxAgeCache;
    if (!value.IsNumber()) return 0;
    const double age = value.As<Napi::Number>().DoubleValue();
    if (!(age > 0.0)) return 0;
    if (age >= static_cast<double>(service::ServiceCore::kMaxAgeCache)) return service::ServiceCore::kMaxAgeCache;
    return static_cast<DWORD>(age);
}

}  // namespace

// read(itemIds, maxAge) -> Promise<[{error, quality, timestamp, vt, value}]>
Napi::Value Bridge::Read(const Napi::CallbackInfo& info) {
    auto* worker = new ReadWorker(info.Env(), core_, StringArray(info[0]), MaxAgeOf(info[1]));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// write(itemId, value, caller?) -> Promise<HRESULT>. The value is converted to the item's
// canonical type here, as the server tells it, so that a conversion failure answers at once;
// an item without one (VT_EMPTY) gets the value as it comes.
Napi::Value Bridge::Write(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string itemId = StringOf(info[0]);
    if (itemId.empty()) return Answered(env, OPC_E_INVALIDITEMID);
    VARTYPE type = VT_EMPTY;
    if (const HRESULT hr = core_->CanonicalType(itemId, type); FAILED(hr)) return Answered(env, hr);
    Variant value;
    if (const HRESULT converted = JsToVariant(info[1], type, value); FAILED(converted))
        return Answered(env, converted);
    auto* worker = new WriteWorker(env, core_, itemId, std::move(value), CallerOf(info[2]));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

}  // namespace ua
