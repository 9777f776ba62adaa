// Small interfaces and objects that the COM core tests build on.
#pragma once

#include "platform/com/com.h"

struct IAnimal : IUnknown {
    static constexpr IID kIid = MakeGuid("6A1D0001-0000-4000-8000-0000000000A1");
    using BaseInterface = IUnknown;
    virtual int Legs() = 0;
};

// BaseInterface links an interface to its parent, which lets an object that lists only IDog answer
// for IAnimal as well.
struct IDog : IAnimal {
    static constexpr IID kIid = MakeGuid("6A1D0002-0000-4000-8000-0000000000A1");
    using BaseInterface = IAnimal;
    virtual int Barks() = 0;
};

struct IOwner : IUnknown {
    static constexpr IID kIid = MakeGuid("6A1D0003-0000-4000-8000-0000000000A1");
    using BaseInterface = IUnknown;
    virtual int Dogs() = 0;
};

// The different results 4, 2 and 1 show which method a call reached, and kClassName is the key for
// looking up its ObjectCounter.
class CDog final : public ComObject<CDog, IDog, IOwner> {
public:
    static constexpr const char* kClassName = "CDogUnderTest";
    int Legs() override { return 4; }
    int Barks() override { return 2; }
    int Dogs() override { return 1; }
};
