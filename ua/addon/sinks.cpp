/*
 * Turns a batch from the service core into the argument list of one JavaScript callback: a feed
 * batch becomes six parallel columns, an alarm batch a single object. Both clear a pending
 * JavaScript exception and return an empty list, so a batch is given up whole.
 */
#include "ua/addon/sinks.h"

#include "ua/addon/js_values.h"
#include "ua/addon/value_convert.h"

namespace ua {

std::vector<napi_value> FeedSink::Arguments(Napi::Env env, const std::span<const service::FeedChange>& changes) {
    const std::size_t count = changes.size();
    Napi::Uint32Array handles = Napi::Uint32Array::New(env, count);
    Napi::Array values = Napi::Array::New(env, count);
    Napi::Uint16Array qualities = Napi::Uint16Array::New(env, count);
    Napi::Float64Array timestamps = Napi::Float64Array::New(env, count);
    Napi::Uint32Array errors = Napi::Uint32Array::New(env, count);
    Napi::Uint16Array types = Napi::Uint16Array::New(env, count);
    if (env.IsExceptionPending()) {
        env.GetAndClearPendingException();
        return {};
    }
    for (std::size_t k = 0; k < count; ++k) {
        const service::FeedChange& change = changes[k];
        handles[k] = change.handle;
        if (!change.value) {
            // The numeric columns start zeroed, so quality, timestamp and type stay 0 here, and
            // the values array keeps a hole that reads as undefined. Index k still means the same
            // change in all six.
            errors[k] = static_cast<uint32_t>(E_POINTER);
            continue;
        }
        const service::ItemValue& value = *change.value;
        qualities[k] = value.quality;
        timestamps[k] = FileTimeToJsMilliseconds(value.timestamp);
        errors[k] = static_cast<uint32_t>(value.error);
        types[k] = value.value.vt;
        values.Set(static_cast<uint32_t>(k), VariantToJs(env, value.value));
        // Checked on each turn, because calls into the API fail while an exception is pending.
        if (env.IsExceptionPending()) {
            env.GetAndClearPendingException();
            return {};
        }
    }
    return {handles, values, qualities, timestamps, errors, types};
}

std::vector<napi_value> AlarmSink::Arguments(Napi::Env env, const service::AlarmBatch& batch) {
    Napi::Object out = AlarmBatchObject(env, batch);
    if (env.IsExceptionPending()) {
        env.GetAndClearPendingException();
        return {};
    }
    return {out};
}

}  // namespace ua
