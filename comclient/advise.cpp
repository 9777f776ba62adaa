#include "comclient/advise.h"

namespace comclient {

HRESULT AdviseHolder::Connect(IUnknown* object, REFIID sinkIid, IUnknown* sink) {
    if (object == nullptr || sink == nullptr) return E_POINTER;
    Disconnect();
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = object->QueryInterface(IConnectionPointContainer::kIid, container.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    if (!container) return E_NOINTERFACE;
    ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(sinkIid, point.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = point->Advise(sink, &cookie);
    if (FAILED(hr)) return hr;
    point_ = std::move(point);
    cookie_ = cookie;
    return S_OK;
}

void AdviseHolder::Disconnect() {
    if (!point_) return;
    point_->Unadvise(cookie_);
    point_.Reset();
    cookie_ = 0;
}

}  // namespace comclient
