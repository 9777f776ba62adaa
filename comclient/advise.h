// One connection of a client's sink to a server object's connection point, held for as long
// as the object lives and taken back before it goes. Unadvise waits for a call of the sink
// that is under way, so the holder must not be released from inside that sink's own call.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"

namespace comclient {

class AdviseHolder {
public:
    AdviseHolder() = default;
    ~AdviseHolder() { Disconnect(); }
    AdviseHolder(const AdviseHolder&) = delete;
    AdviseHolder& operator=(const AdviseHolder&) = delete;

    // Finds the connection point for `sinkIid` on `object` and advises `sink` on it. On
    // failure nothing stays connected and the holder is as before.
    HRESULT Connect(IUnknown* object, REFIID sinkIid, IUnknown* sink);
    // Unadvise, once; safe when never connected.
    void Disconnect();
    bool Connected() const { return point_ != nullptr; }
    DWORD Cookie() const { return cookie_; }

private:
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace comclient
