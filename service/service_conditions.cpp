// The conditions and limits calls of the service core, beside the other alarm calls: they ask
// the run's AE session and never wait for a reload's swap.
#include "service/service_core.h"

namespace service {

HRESULT ServiceCore::Conditions(std::span<const std::string> sources, std::vector<ConditionInfo>& out) {
    out.clear();
    const auto ae = Ae();
    if (!ae) return CO_E_SERVER_STOPPING;
    const HRESULT hr = ae->Conditions(sources, out);
    // The session closed under the call: the run has ended.
    return hr == E_UNEXPECTED ? CO_E_SERVER_STOPPING : hr;
}

HRESULT ServiceCore::Limits(std::span<const std::string> sources, std::vector<ConditionLimits>& out) {
    out.clear();
    const auto ae = Ae();
    HRESULT hr = ae ? ae->Limits(sources, out) : CO_E_SERVER_STOPPING;
    if (hr == E_UNEXPECTED) hr = CO_E_SERVER_STOPPING;
    if (FAILED(hr) && hr != E_OUTOFMEMORY && sources.size() <= AeSession::kMostSources) {
        try {
            out.assign(sources.size(), ConditionLimits{});
            for (std::size_t k = 0; k < sources.size(); ++k) {
                out[k].source = sources[k];
                out[k].error = hr;
            }
        } catch (const std::bad_alloc&) {
            out.clear();
        }
    }
    return hr;
}

}  // namespace service
