// Feeds and alarm feeds: the core's, each with a callback of JavaScript behind it.
#include <cmath>
#include <string>
#include <vector>

#include "ua/addon/bridge.h"
#include "ua/addon/js_values.h"

namespace ua {

namespace {

// 2^53 - 1: up to here a double holds each whole number exactly. Past it two feed ids could round
// to the same number.
constexpr double kLargestExactInteger = 9007199254740991.0;

// A handle of the caller's: a whole number that fits 32 bits.
bool HandleOf(const Napi::Value& value, std::uint32_t& handle) {
    if (!value.IsNumber()) return false;
    const double number = value.As<Napi::Number>().DoubleValue();
    // The range test is negated as a whole so that NaN, which fails both comparisons, is refused
    // too. 4294967295 passes, 4294967296 and 1.5 do not.
    if (!(number >= 0.0 && number <= 4294967295.0) || number != std::floor(number)) return false;
    handle = static_cast<std::uint32_t>(number);
    return true;
}

// The handles of an array or a Uint32Array; false when any is none (or there are too many).
bool HandlesOf(const Napi::Value& value, std::vector<std::uint32_t>& handles) {
    handles.clear();
    // The elements of a Uint32Array are 32-bit whole numbers by their type, so only the length is
    // checked and the block is copied at once.
    if (value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint32_array) {
        const Napi::Uint32Array array = value.As<Napi::Uint32Array>();
        if (array.ElementLength() > kMostArguments) return false;
        handles.assign(array.Data(), array.Data() + array.ElementLength());
        return true;
    }
    if (!value.IsArray()) return false;
    const Napi::Array array = value.As<Napi::Array>();
    // Tested before the resize, so that an array with a huge length costs no memory.
    if (array.Length() > kMostArguments) return false;
    handles.resize(array.Length());
    for (uint32_t k = 0; k < array.Length(); ++k) {
        // On the first bad element the vector keeps its full size with the rest zero, so callers
        // use it only after true.
        if (!HandleOf(array.Get(k), handles[k])) return false;
    }
    return true;
}

// The answer of both open calls. Failures carry feed 0, which is also what FeedIdOf returns for no
// feed.
Napi::Object Opened(Napi::Env env, HRESULT hr, std::uint64_t feed) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("error", HResult(env, hr));
    out.Set("feed", Napi::Number::New(env, static_cast<double>(feed)));
    return out;
}

Napi::Value Count(Napi::Env env, std::uint64_t count) { return Napi::Number::New(env, static_cast<double>(count)); }

}  // namespace

// Reads a feed id, with 0 for anything that is none: 7 gives 7, while -1, 7.5, NaN and the string
// "7" give 0. Callers test for 0 or look the id up in a map.
std::uint64_t FeedIdOf(const Napi::Value& value) {
    if (!value.IsNumber()) return 0;
    const double number = value.As<Napi::Number>().DoubleValue();
    if (!(number >= 1.0 && number <= kLargestExactInteger) || number != std::floor(number)) return 0;
    return static_cast<std::uint64_t>(number);
}

// openFeed(rateMs, percentDeadband, onChanges) -> {error, feed}
Napi::Value Bridge::OpenFeed(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!info[2].IsFunction()) {
        Napi::TypeError::New(env, "openFeed(rateMs, percentDeadband, onChanges) needs a function").ThrowAsJavaScriptException();
        return env.Undefined();
    }
    // A missing or non-numeric argument becomes -1 and fails the range check below, so there is no
    // default rate or deadband.
    const double rate = info[0].IsNumber() ? info[0].As<Napi::Number>().DoubleValue() : -1.0;
    const double deadband = info[1].IsNumber() ? info[1].As<Napi::Number>().DoubleValue() : -1.0;
    if (!(rate >= 0.0 && rate <= 4294967295.0) || !(deadband >= 0.0 && deadband <= 100.0))
        return Opened(env, E_INVALIDARG, 0);
    auto sink = std::make_shared<FeedSink>();
    // The sink is begun before the core gets it, so it is ready for changes that come as soon as
    // the feed is open.
    if (!sink->Begin(env, info[2].As<Napi::Function>(), "quorvel35 feed")) return Opened(env, E_FAIL, 0);
    service::FeedId feed = 0;
    const HRESULT hr = core_->OpenFeed({static_cast<DWORD>(rate), static_cast<float>(deadband)}, sink, feed);
    if (FAILED(hr)) {
        // No entry in feeds_ will ever lead to this sink, so what Begin set up has to be closed
        // here.
        sink->Close();
        return Opened(env, hr, 0);
    }
    feeds_.emplace(feed, std::move(sink));
    return Opened(env, hr, feed);
}

// addFeedItems(feed, itemIds, handles) -> {error, errors}
Napi::Value Bridge::AddFeedItems(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Napi::Object out = Napi::Object::New(env);
    const std::vector<std::string> itemIds = StringArray(info[1]);
    std::vector<std::uint32_t> handles;
    const std::uint64_t feed = FeedIdOf(info[0]);
    std::vector<HRESULT> errors;
    HRESULT hr = E_INVALIDARG;
    // Item k goes with handle k, so both lists must be equally long. The order of the tests
    // matters: HandlesOf fills the vector before its size is compared. A refused call answers
    // E_INVALIDARG with an empty error list.
    if (feed != 0 && info[1].IsArray() && HandlesOf(info[2], handles) && handles.size() == itemIds.size()) {
        std::vector<service::FeedItem> items(itemIds.size());
        for (std::size_t k = 0; k < items.size(); ++k) items[k] = service::FeedItem{itemIds[k], handles[k]};
        hr = core_->AddFeedItems(feed, items, errors);
    }
    out.Set("error", HResult(env, hr));
    Napi::Array results = Napi::Array::New(env, errors.size());
    for (std::size_t k = 0; k < errors.size(); ++k) results.Set(static_cast<uint32_t>(k), HResult(env, errors[k]));
    out.Set("errors", results);
    return out;
}

// removeFeedItems(feed, handles) -> HRESULT
Napi::Value Bridge::RemoveFeedItems(const Napi::CallbackInfo& info) {
    std::vector<std::uint32_t> handles;
    const std::uint64_t feed = FeedIdOf(info[0]);
    if (feed == 0 || !HandlesOf(info[1], handles)) return HResult(info.Env(), E_INVALIDARG);
    return HResult(info.Env(), core_->RemoveFeedItems(feed, handles));
}

// closeFeed(feed) -> HRESULT; no call of its callback follows.
Napi::Value Bridge::CloseFeed(const Napi::CallbackInfo& info) {
    const auto found = feeds_.find(FeedIdOf(info[0]));
    if (found == feeds_.end()) return HResult(info.Env(), E_INVALIDARG);
    // The sink is closed before the core's feed, so that batches the core still hands over while
    // it closes no longer lead to the callback.
    found->second->Close();
    const HRESULT hr = core_->CloseFeed(found->first);
    // Erased whatever the core answered, and only after found->first was used. A second close of
    // the same id gets E_INVALIDARG.
    feeds_.erase(found);
    return HResult(info.Env(), hr);
}

// feedStatistics(feed) -> {delivered, batches, dropped, pending, delivering} | null
Napi::Value Bridge::FeedStatistics(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::uint64_t feed = FeedIdOf(info[0]);
    // An argument that is no id is not put to the core. It ends as null, like an empty answer of
    // the core.
    const auto statistics = feed != 0 ? core_->Statistics(feed) : std::nullopt;
    if (!statistics) return env.Null();
    Napi::Object out = Napi::Object::New(env);
    out.Set("delivered", Count(env, statistics->delivered));
    out.Set("batches", Count(env, statistics->batches));
    out.Set("dropped", Count(env, statistics->dropped));
    out.Set("pending", Count(env, statistics->pending));
    out.Set("delivering", statistics->delivering);
    return out;
}

// openAlarmFeed(onAlarms) -> {error, feed}
Napi::Value Bridge::OpenAlarmFeed(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!info[0].IsFunction()) {
        Napi::TypeError::New(env, "openAlarmFeed(onAlarms) needs a function").ThrowAsJavaScriptException();
        return env.Undefined();
    }
    // Same order as in OpenFeed: begin the sink, open, and close the sink again if the core
    // refuses.
    auto sink = std::make_shared<AlarmSink>();
    if (!sink->Begin(env, info[0].As<Napi::Function>(), "quorvel35 alarms")) return Opened(env, E_FAIL, 0);
    service::AlarmFeedId feed = 0;
    const HRESULT hr = core_->OpenAlarmFeed(sink, feed);
    if (FAILED(hr)) {
        sink->Close();
        return Opened(env, hr, 0);
    }
    // Alarm feeds have a map of their own, so an id has to go back to the calls of its own kind.
    alarmFeeds_.emplace(feed, std::move(sink));
    return Opened(env, hr, feed);
}

// Closes an alarm feed in the order CloseFeed uses: sink, core, map entry. An id not in
// alarmFeeds_ gets E_INVALIDARG.
Napi::Value Bridge::CloseAlarmFeed(const Napi::CallbackInfo& info) {
    const auto found = alarmFeeds_.find(FeedIdOf(info[0]));
    if (found == alarmFeeds_.end()) return HResult(info.Env(), E_INVALIDARG);
    found->second->Close();
    const HRESULT hr = core_->CloseAlarmFeed(found->first);
    alarmFeeds_.erase(found);
    return HResult(info.Env(), hr);
}

// refreshAlarms(feed) -> HRESULT: the feed's callback gets every active or unacknowledged
// condition again, the last batch marked.
Napi::Value Bridge::RefreshAlarms(const Napi::CallbackInfo& info) {
    const std::uint64_t feed = FeedIdOf(info[0]);
    return HResult(info.Env(), feed != 0 ? core_->RefreshAlarms(feed) : E_INVALIDARG);
}

Napi::Value Bridge::AlarmStatistics(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::uint64_t feed = FeedIdOf(info[0]);
    const auto statistics = feed != 0 ? core_->AlarmStatistics(feed) : std::nullopt;
    if (!statistics) return env.Null();
    Napi::Object out = Napi::Object::New(env);
    out.Set("delivered", Count(env, statistics->delivered));
    out.Set("lost", Count(env, statistics->lost));
    out.Set("pending", Count(env, statistics->pending));
    return out;
}

// acknowledge(source, condition, comment, activeTime (BigInt), cookie, caller) -> HRESULT
Napi::Value Bridge::Acknowledge(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    uint64_t activeTime = 0;
    bool lossless = info[3].IsBigInt();
    // Uint64Value clears the flag when the value does not fit 64 unsigned bits, as with -1n or 2n
    // ** 64n, so one flag covers wrong type and wrong range. A Number could round values past
    // 2^53.
    if (lossless) activeTime = info[3].As<Napi::BigInt>().Uint64Value(&lossless);
    double cookie = info[4].IsNumber() ? info[4].As<Napi::Number>().DoubleValue() : -1.0;
    if (!lossless || !(cookie >= 0.0 && cookie <= 4294967295.0) || cookie != std::floor(cookie))
        return HResult(env, E_INVALIDARG);
    return HResult(env, core_->Acknowledge(StringOf(info[0]), StringOf(info[1]), StringOf(info[2]), activeTime,
                                           static_cast<DWORD>(cookie), CallerOf(info[5])));
}

}  // namespace ua
