#include "comclient/data_sink.h"

#include <new>

namespace comclient {

HRESULT DataSink::OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT, HRESULT, DWORD count,
                               OPCHANDLE* clientItems, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                               HRESULT* errors) {
    if (count == 0) return S_OK;
    if (clientItems == nullptr || values == nullptr || qualities == nullptr || timeStamps == nullptr ||
        errors == nullptr)
        return E_POINTER;
    if (!receiver_) return S_OK;
    try {
        receiver_(DataChangeView{transactionId, clientGroup, count, clientItems, values, qualities, timeStamps, errors});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace comclient
