// IDispatch, late-bound calls by DISPID, and DispatchObject, the helper that implements it
// from a table of members.
//
// Invoke's conventions, as on the platform: the arguments arrive in reverse order (rgvarg[0]
// is the rightmost argument); a property put passes its value as the one named argument
// DISPID_PROPERTYPUT; an argument that cannot be converted is reported with its index in
// rgvarg through puArgErr. Invoke never takes ownership of the arguments; the result is an
// out parameter the callee fills and the caller clears.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/automation/variant.h"
#include "platform/com/unknown.h"

using DISPID = LONG;
using MEMBERID = DISPID;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr IID IID_NULL = GUID_NULL;

struct ITypeInfo;

struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct IDispatch : IUnknown {
    static constexpr IID kIid = MakeGuid("00020400-0000-0000-C000-000000000046");
    using BaseInterface = IUnknown;

    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** typeInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT nameCount, LCID lcid, DISPID* dispids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* parameters,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = IDispatch::kIid;

// Most parameters a table member may declare; Invoke refuses longer argument lists.
inline constexpr UINT kMaxDispatchParameters = 16;

// One call as the member's handler sees it: the arguments in declaration order (leftmost
// first), each already converted to the declared type (VT_VARIANT: copied as given, references
// resolved). An omitted optional argument is VT_ERROR DISP_E_PARAMNOTFOUND, as the platform
// passes it. The handler writes its result (if any) into `result`, which starts VT_EMPTY, and
// may fill `exception` (possibly null) when it returns DISP_E_EXCEPTION.
struct DispatchCall {
    std::span<VARIANT> arguments;
    VARIANT* result;
    WORD kind;  // the one DISPATCH_* flag the member is invoked as
    LCID lcid;
    EXCEPINFO* exception;
};

// One member of an automation object. A property with both get and put is two entries with
// the same name and DISPID; a put entry declares the assigned value as its last parameter.
template <class Object>
struct DispatchMember {
    std::u16string_view name;
    DISPID dispid;
    WORD kinds;                          // DISPATCH_METHOD / PROPERTYGET / PROPERTYPUT / PROPERTYPUTREF
    std::span<const VARTYPE> parameters;  // declared types, leftmost first
    UINT optionalParameters;             // how many trailing parameters may be omitted
    HRESULT (Object::*handler)(DispatchCall& call);
};

// The table-independent work of the helper, shared by every DispatchObject.
namespace dispatch_detail {

struct MemberShape {
    std::u16string_view name;
    DISPID dispid;
    WORD kinds;
    std::span<const VARTYPE> parameters;
    UINT optionalParameters;
};

// Case-insensitive (ASCII letters) name comparison, bounded by the table name's length.
bool NamesMatch(std::u16string_view tableName, const OLECHAR* clientName) noexcept;

HRESULT CheckInvokeArguments(REFIID iid, const DISPPARAMS* parameters) noexcept;
HRESULT CheckLookupArguments(REFIID iid, LPOLESTR* names, UINT nameCount, DISPID* dispids) noexcept;

// Converts the caller's arguments to the member's declared types into `converted`
// (leftmost first; empty VARIANTs on entry). Fails with the platform's codes and sets
// *argumentError (an index into rgvarg) where it applies. A put member takes all its
// parameters; others may omit their trailing optional ones.
HRESULT PrepareArguments(const MemberShape& member, WORD kind, const DISPPARAMS& parameters,
                         std::span<VARIANT> converted, UINT& convertedCount, UINT* argumentError) noexcept;

// The DISPATCH_* flag of `requested` that the member supports, 0 when none.
WORD ChooseKind(WORD supported, WORD requested) noexcept;

// Clears converted arguments whatever way Invoke leaves.
class ArgumentsGuard {
public:
    explicit ArgumentsGuard(std::span<VARIANT> arguments) noexcept : arguments_(arguments) {}
    ArgumentsGuard(const ArgumentsGuard&) = delete;
    ArgumentsGuard& operator=(const ArgumentsGuard&) = delete;
    ~ArgumentsGuard() {
        for (VARIANT& argument : arguments_) VariantClear(&argument);
    }

private:
    std::span<VARIANT> arguments_;
};

}  // namespace dispatch_detail

// Implements IDispatch (or an interface derived from it) for `Derived`, whose static member
// function `DispatchMembers()` returns the member table (a span over static storage):
//
//   class CThing : public ComObject<CThing, DispatchObject<CThing>> {
//   public:
//       static std::span<const DispatchMember<CThing>> DispatchMembers();
//       HRESULT GetLevel(DispatchCall& call);
//   };
//
// GetTypeInfoCount gives 0 and GetTypeInfo E_NOTIMPL: the table is the only description.
template <class Derived, class Interface = IDispatch>
class DispatchObject : public Interface {
public:
    static constexpr IID kIid = Interface::kIid;
    using BaseInterface = Interface;

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }

    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) override {
        if (typeInfo != nullptr) *typeInfo = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT nameCount, LCID, DISPID* dispids) override {
        const HRESULT hr = dispatch_detail::CheckLookupArguments(iid, names, nameCount, dispids);
        if (FAILED(hr)) return hr;
        for (UINT i = 0; i < nameCount; ++i) dispids[i] = DISPID_UNKNOWN;
        bool found = false;
        for (const auto& member : Derived::DispatchMembers()) {
            if (dispatch_detail::NamesMatch(member.name, names[0])) {
                dispids[0] = member.dispid;
                found = true;
                break;
            }
        }
        // Parameter names (names[1..]) are not supported: named arguments are not either.
        return found && nameCount == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }

    HRESULT Invoke(DISPID dispid, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override {
        HRESULT hr = dispatch_detail::CheckInvokeArguments(iid, parameters);
        if (FAILED(hr)) return hr;
        const DispatchMember<Derived>* chosen = nullptr;
        WORD kind = 0;
        for (const auto& member : Derived::DispatchMembers()) {
            if (member.dispid != dispid) continue;
            kind = dispatch_detail::ChooseKind(member.kinds, flags);
            if (kind != 0) {
                chosen = &member;
                break;
            }
        }
        if (chosen == nullptr) return DISP_E_MEMBERNOTFOUND;

        // Raw VARIANTs so that the handler gets a plain span; the guard clears them.
        std::array<VARIANT, kMaxDispatchParameters> converted{};
        const dispatch_detail::ArgumentsGuard guard(converted);
        UINT convertedCount = 0;
        const dispatch_detail::MemberShape shape{chosen->name, chosen->dispid, chosen->kinds, chosen->parameters,
                                                 chosen->optionalParameters};
        hr = dispatch_detail::PrepareArguments(shape, kind, *parameters, converted, convertedCount, argumentError);
        if (FAILED(hr)) return hr;

        if (result != nullptr) VariantInit(result);
        Variant output;
        DispatchCall call{std::span<VARIANT>(converted.data(), convertedCount), &output, kind, lcid, exception};
        hr = (static_cast<Derived*>(this)->*(chosen->handler))(call);
        if (SUCCEEDED(hr) && result != nullptr) output.Detach(result);
        return hr;
    }
};
