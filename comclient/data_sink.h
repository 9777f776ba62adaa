// A DA group's data callback as a client writes it: checks what the server passes and hands
// the arrays on to a function, for the length of the call only (they are the server's). The
// function runs on the server's delivery thread; it must copy what it keeps and return soon,
// since the group's next delivery waits for it.
#pragma once

#include <functional>

#include "opc/opcda.h"
#include "platform/com/comobject.h"

namespace comclient {

// One OnDataChange call, as views of the server's arrays.
struct DataChangeView {
    DWORD transactionId = 0;
    OPCHANDLE clientGroup = 0;
    DWORD count = 0;
    const OPCHANDLE* clientItems = nullptr;
    const VARIANT* values = nullptr;
    const WORD* qualities = nullptr;
    const FILETIME* timeStamps = nullptr;
    const HRESULT* errors = nullptr;
};

class DataSink final : public ComObject<DataSink, IOPCDataCallback> {
public:
    using Receiver = std::function<void(const DataChangeView&)>;
    // The sink belongs to the client side: it must not keep the server process alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit DataSink(Receiver receiver) : receiver_(std::move(receiver)) {}

    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT, HRESULT, DWORD count,
                         OPCHANDLE* clientItems, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                         HRESULT* errors) override;
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

private:
    const Receiver receiver_;
};

}  // namespace comclient
