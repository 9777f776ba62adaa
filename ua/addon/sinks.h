// The consumers the binding gives the service core: each hands the core's batches to one
// JavaScript callback (js_handoff.h), one call per batch.
#pragma once

#include <napi.h>

#include <span>

#include "service/alarm_feed.h"
#include "service/feed.h"
#include "ua/addon/js_handoff.h"

namespace ua {

// onChanges(handles, values, qualities, timestamps, errors, vts): one change per index, as
// columns (typed arrays for the numbers, one array for the values): an object per change made
// about as much garbage as the values themselves, and every property set is a call across the
// API.
class FeedSink final : public service::IFeedConsumer, public JsHandoff<std::span<const service::FeedChange>> {
public:
    void OnChanges(std::span<const service::FeedChange> changes) override { Hand(changes); }

private:
    std::vector<napi_value> Arguments(Napi::Env env, const std::span<const service::FeedChange>& changes) override;
};

// onAlarms({refresh, lastRefresh, restarted, lostBefore, events}).
class AlarmSink final : public service::IAlarmConsumer, public JsHandoff<service::AlarmBatch> {
public:
    void OnAlarms(const service::AlarmBatch& batch) override { Hand(batch); }

private:
    std::vector<napi_value> Arguments(Napi::Env env, const service::AlarmBatch& batch) override;
};

}  // namespace ua
