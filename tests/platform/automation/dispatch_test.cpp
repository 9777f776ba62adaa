/*
 * Drives late-bound calls through an object whose member table ties names and DISPIDs to handlers,
 * and checks what Invoke and GetIDsOfNames return. The fixture makes a fresh object for each test,
 * and its helper packs arguments into DISPPARAMS, runs Invoke and leaves the result and the
 * failing argument's index in the fixture. A call passes through a choice of member by DISPID and
 * kind, a check of its arguments, their conversion to the declared types and then the handler.
 * Callers list arguments last first, while handlers index them in declared order.
 */
#include "platform/automation/dispatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/automation/varconv.h"
#include "platform/com/comobject.h"
#include "tests/platform/automation/variant_test_support.h"

namespace {

using automation_test::Hex;

constexpr DISPID kLevel = 1;
constexpr DISPID kName = 2;
constexpr DISPID kSubtract = 3;
constexpr DISPID kEcho = 4;
constexpr DISPID kFail = 5;

// A small automation object: a read/write property, a read-only one, a method with an
// optional argument whose order matters, one taking any VARIANT and one that raises.
class CMeter : public ComObject<CMeter, DispatchObject<CMeter>> {
public:
    // Each row holds a name, DISPID, kind, parameter types, number of trailing optional parameters
    // and handler. Level has two rows under one DISPID, so the kind flags choose between getter
    // and putter. The table is static because the returned span only points at it.
    static std::span<const DispatchMember<CMeter>> DispatchMembers() {
        static constexpr VARTYPE kLong[] = {VT_I4};
        static constexpr VARTYPE kTwoLongs[] = {VT_I4, VT_I4};
        static constexpr VARTYPE kAny[] = {VT_VARIANT};
        static const DispatchMember<CMeter> kMembers[] = {
            {u"Level", kLevel, DISPATCH_PROPERTYGET, {}, 0, &CMeter::GetLevel},
            {u"Level", kLevel, DISPATCH_PROPERTYPUT, kLong, 0, &CMeter::PutLevel},
            {u"Name", kName, DISPATCH_PROPERTYGET, {}, 0, &CMeter::GetName},
            {u"Subtract", kSubtract, DISPATCH_METHOD, kTwoLongs, 1, &CMeter::Subtract},
            {u"Echo", kEcho, DISPATCH_METHOD, kAny, 0, &CMeter::Echo},
            {u"Fail", kFail, DISPATCH_METHOD, {}, 0, &CMeter::Fail},
        };
        return kMembers;
    }

    // Handlers write through call.result without a null check, so Invoke has to supply a result
    // even when its caller passed none.
    HRESULT GetLevel(DispatchCall& call) {
        call.result->vt = VT_I4;
        call.result->lVal = level_;
        return S_OK;
    }
    // The declared VT_I4 has been applied by now, so lVal can be read without looking at vt.
    HRESULT PutLevel(DispatchCall& call) {
        level_ = call.arguments[0].lVal;
        return S_OK;
    }
    HRESULT GetName(DispatchCall& call) {
        call.result->vt = VT_BSTR;
        // The string passes to the result, and whoever clears that VARIANT frees it.
        call.result->bstrVal = SysAllocString(u"meter");
        return S_OK;
    }
    // An omitted optional argument still fills its slot, as a VT_ERROR value, so arguments[1] can
    // be read after a one-argument call. Left 10 with right 3 gives 7, and left 10 alone gives 9.
    HRESULT Subtract(DispatchCall& call) {
        const VARIANT& right = call.arguments[1];
        const LONG subtrahend = right.vt == VT_ERROR ? 1 : right.lVal;  // omitted: 1
        call.result->vt = VT_I4;
        call.result->lVal = call.arguments[0].lVal - subtrahend;
        return S_OK;
    }
    // The copy gives the result its own string or reference, so the caller can free the argument
    // and the result separately.
    HRESULT Echo(DispatchCall& call) { return VariantCopy(call.result, &call.arguments[0]); }
    HRESULT Fail(DispatchCall& call) {
        // A caller may want no details; the return code still reports the failure.
        if (call.exception != nullptr) {
            call.exception->scode = E_FAIL;
            call.exception->bstrDescription = SysAllocString(u"broken");
        }
        return DISP_E_EXCEPTION;
    }

    // Tests compare against the starting 7 and read the field directly to see whether a put
    // reached the handler.
    LONG level_ = 7;
};

class DispatchHelper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MakeComObject(meter_), S_OK); }

    // Arguments come in rgvarg order, so Subtract(10, 3) is written {3, 10}. The VARIANT vector
    // holds plain copies that own nothing; reversedArguments keeps their strings alive until
    // Invoke returns.
    HRESULT Call(DISPID member, WORD flags, std::vector<Variant> reversedArguments, std::vector<DISPID> named = {}) {
        std::vector<VARIANT> arguments(reversedArguments.begin(), reversedArguments.end());
        // Named DISPIDs pair with the first entries of rgvarg, which is where a property put
        // carries its value.
        DISPPARAMS parameters{arguments.data(), named.data(), static_cast<UINT>(arguments.size()),
                              static_cast<UINT>(named.size())};
        result_.Clear();
        // No argument list here is long enough to have index 999, so a changed value shows that
        // Invoke wrote one.
        argumentError_ = 999;
        return meter_->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters, &result_, nullptr, &argumentError_);
    }

    ComPtr<CMeter> meter_;
    Variant result_;
    UINT argumentError_ = 999;
};

TEST_F(DispatchHelper, NamesAreFoundWhateverTheirCase) {
    for (const char16_t* spelled : {u"Level", u"level", u"LEVEL", u"lEvEl"}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(spelled)};
        DISPID dispid = 0;
        ASSERT_EQ(meter_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
        EXPECT_EQ(dispid, kLevel);
    }
}

TEST_F(DispatchHelper, UnknownNamesAreMarked) {
    // A prefix, a longer word and an empty name must all miss: the whole name has to match. dispid
    // starts at 0, so DISPID_UNKNOWN proves it was written.
    for (const char16_t* spelled : {u"Lev", u"Levels", u"", u"Nam"}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(spelled)};
        DISPID dispid = 0;
        EXPECT_EQ(meter_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(dispid, DISPID_UNKNOWN);
    }
    // Names after the first stand for parameters, which the table does not hold. The call as a
    // whole fails, yet the member's own DISPID is still filled in.
    LPOLESTR withParameter[] = {const_cast<LPOLESTR>(u"Subtract"), const_cast<LPOLESTR>(u"right")};
    DISPID dispids[2] = {0, 0};
    EXPECT_EQ(meter_->GetIDsOfNames(IID_NULL, withParameter, 2, LOCALE_USER_DEFAULT, dispids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(dispids[0], kSubtract);
    EXPECT_EQ(dispids[1], DISPID_UNKNOWN);
    EXPECT_EQ(meter_->GetIDsOfNames(IID_IUnknown, withParameter, 1, LOCALE_USER_DEFAULT, dispids), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(meter_->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, dispids), E_INVALIDARG);
}

TEST_F(DispatchHelper, NoTypeInformation) {
    UINT count = 5;
    EXPECT_EQ(meter_->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // Starts as a non-null pointer that is never followed, so the null afterwards proves that a
    // failing call clears it.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
    EXPECT_EQ(meter_->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    EXPECT_EQ(info, nullptr);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(meter_.As(dispatch), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(meter_.Get()), dispatch.Get());
}

TEST_F(DispatchHelper, PropertyGetAndPutConvertTheValue) {
    ASSERT_EQ(Call(kLevel, DISPATCH_PROPERTYGET, {}), S_OK);
    EXPECT_EQ(result_.vt, VT_I4);
    EXPECT_EQ(result_.lVal, 7);
    // Clients that do not know the member's kind ask for method-or-get.
    ASSERT_EQ(Call(kLevel, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}), S_OK);
    EXPECT_EQ(result_.lVal, 7);

    ASSERT_EQ(Call(kLevel, DISPATCH_PROPERTYPUT, {Variant(u" 42 ")}, {DISPID_PROPERTYPUT}), S_OK);
    EXPECT_EQ(meter_->level_, 42);
    // A half rounds to the even neighbour, so 2.5 is stored as 2.
    ASSERT_EQ(Call(kLevel, DISPATCH_PROPERTYPUT, {Variant(2.5)}, {DISPID_PROPERTYPUT}), S_OK);
    EXPECT_EQ(meter_->level_, 2);
}

TEST_F(DispatchHelper, PropertyPutNeedsItsNamedArgument) {
    // A put must label its value DISPID_PROPERTYPUT. No label, or a label of 0, is refused before
    // the handler runs, so the level stays 7.
    EXPECT_EQ(Hex(Call(kLevel, DISPATCH_PROPERTYPUT, {Variant(1)})), Hex(DISP_E_PARAMNOTFOUND));
    EXPECT_EQ(Hex(Call(kLevel, DISPATCH_PROPERTYPUT, {Variant(1)}, {0})), Hex(DISP_E_PARAMNOTFOUND));
    EXPECT_EQ(meter_->level_, 7);
}

TEST_F(DispatchHelper, ArgumentErrorsPointIntoRgvarg) {
    EXPECT_EQ(Hex(Call(kLevel, DISPATCH_PROPERTYPUT, {Variant(u"high")}, {DISPID_PROPERTYPUT})), Hex(DISP_E_TYPEMISMATCH));
    EXPECT_EQ(argumentError_, 0u);
    // Subtract(left, right) arrives as rgvarg = {right, left}: a bad left argument is index 1.
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {Variant(1), Variant(u"x")})), Hex(DISP_E_TYPEMISMATCH));
    EXPECT_EQ(argumentError_, 1u);
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {Variant(u"x"), Variant(1)})), Hex(DISP_E_TYPEMISMATCH));
    EXPECT_EQ(argumentError_, 0u);
    // 1e12 is a number but lies beyond a LONG's 2147483647, hence overflow and not a mismatch.
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {Variant(1), Variant(1e12)})), Hex(DISP_E_OVERFLOW));
    EXPECT_EQ(argumentError_, 1u);
}

TEST_F(DispatchHelper, ArgumentsArriveReversed) {
    ASSERT_EQ(Call(kSubtract, DISPATCH_METHOD, {Variant(3), Variant(10)}), S_OK);
    EXPECT_EQ(result_.lVal, 7);
    ASSERT_EQ(Call(kSubtract, DISPATCH_METHOD, {Variant(10)}), S_OK);  // right omitted
    EXPECT_EQ(result_.lVal, 9);
    // A caller can also omit an argument by passing this error value, which must reach the handler
    // unconverted.
    ASSERT_EQ(Call(kSubtract, DISPATCH_METHOD, {Variant::FromError(DISP_E_PARAMNOTFOUND), Variant(10)}), S_OK);
    EXPECT_EQ(result_.lVal, 9);
}

TEST_F(DispatchHelper, ArgumentCountsAreChecked) {
    // Two parameters with one optional allow one or two arguments, so none and three both fail.
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {})), Hex(DISP_E_BADPARAMCOUNT));
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {Variant(1), Variant(2), Variant(3)})), Hex(DISP_E_BADPARAMCOUNT));
    EXPECT_EQ(Hex(Call(kLevel, DISPATCH_PROPERTYGET, {Variant(1)})), Hex(DISP_E_BADPARAMCOUNT));
    // One argument is a valid count here; the unknown label 5 is what fails.
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_METHOD, {Variant(1)}, {5})), Hex(DISP_E_PARAMNOTFOUND));
}

TEST_F(DispatchHelper, UnknownMembersAndKinds) {
    EXPECT_EQ(Hex(Call(99, DISPATCH_METHOD, {})), Hex(DISP_E_MEMBERNOTFOUND));
    // The DISPID and the kind must both match one row. Name has no put row, a put row does not
    // serve PROPERTYPUTREF, and flags of 0 select nothing.
    EXPECT_EQ(Hex(Call(kName, DISPATCH_PROPERTYPUT, {Variant(u"x")}, {DISPID_PROPERTYPUT})), Hex(DISP_E_MEMBERNOTFOUND));
    EXPECT_EQ(Hex(Call(kLevel, DISPATCH_PROPERTYPUTREF, {Variant(1)}, {DISPID_PROPERTYPUT})), Hex(DISP_E_MEMBERNOTFOUND));
    EXPECT_EQ(Hex(Call(kSubtract, DISPATCH_PROPERTYGET, {Variant(1)})), Hex(DISP_E_MEMBERNOTFOUND));
    EXPECT_EQ(Hex(Call(kLevel, 0, {})), Hex(DISP_E_MEMBERNOTFOUND));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(meter_->Invoke(kLevel, IID_IUnknown, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(meter_->Invoke(kLevel, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(DispatchHelper, VariantParametersPassThroughAndResultsMayBeIgnored) {
    LONG referenced = 5;
    Variant reference;
    reference.vt = VT_BYREF | VT_I4;
    reference.plVal = &referenced;
    ASSERT_EQ(Call(kEcho, DISPATCH_METHOD, {reference}), S_OK);
    EXPECT_EQ(result_.vt, VT_I4);  // references are resolved before the handler runs
    EXPECT_EQ(result_.lVal, 5);
    // Drops the borrowed address before the destructor runs; this Variant never owned the LONG.
    reference.vt = VT_EMPTY;

    Variant text(u"kept");
    // A plain copy that shares text's string, so the check below would read freed memory if Invoke
    // had released its arguments.
    VARIANT argument = text;
    DISPPARAMS parameters{&argument, nullptr, 1, 0};
    EXPECT_EQ(meter_->Invoke(kEcho, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(argument.bstrVal), u"kept");  // arguments stay the caller's
}

TEST_F(DispatchHelper, HandlersRaiseThroughExcepinfo) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXCEPINFO exception{};
    EXPECT_EQ(meter_->Invoke(kFail, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &exception, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_FAIL);
    EXPECT_EQ(BstrView(exception.bstrDescription), u"broken");
    // The description belongs to the caller once Invoke returns.
    SysFreeString(exception.bstrDescription);
}

}  // namespace
