/*
 * Shared steps for answering IDispatch calls: matching member names, checking the raw arguments,
 * picking the kind of call, and converting the arguments to a member's declared types.
 * CheckInvokeArguments has to succeed before PrepareArguments runs, because the latter reads the
 * argument arrays without testing them for null. ChooseKind supplies the single kind that
 * PrepareArguments expects.
 */
#include "platform/automation/dispatch.h"

#include <algorithm>

#include "platform/automation/varconv.h"

namespace dispatch_detail {

namespace {

// Folds a to z only; other letters must match exactly.
constexpr char16_t FoldAscii(char16_t c) noexcept { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool IsPut(WORD kind) noexcept { return kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF; }

bool IsOmittedArgument(const VARIANT& argument) noexcept {
    VARIANT view;
    // An argument whose reference cannot be resolved counts as given, so the conversion reports
    // the error.
    if (FAILED(BorrowReferencedValue(&argument, &view))) return false;
    return view.vt == VT_ERROR && view.scode == DISP_E_PARAMNOTFOUND;
}

}  // namespace

bool NamesMatch(std::u16string_view tableName, const OLECHAR* clientName) noexcept {
    if (clientName == nullptr) return false;
    for (std::size_t i = 0; i < tableName.size(); ++i) {
        // A client name that ends early stops here, before reading past its terminator.
        if (clientName[i] == 0 || FoldAscii(clientName[i]) != FoldAscii(tableName[i])) return false;
    }
    return clientName[tableName.size()] == 0;
}

HRESULT CheckInvokeArguments(REFIID iid, const DISPPARAMS* parameters) noexcept {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (parameters == nullptr) return E_INVALIDARG;
    if (parameters->cNamedArgs > parameters->cArgs) return E_INVALIDARG;
    if (parameters->cArgs > 0 && parameters->rgvarg == nullptr) return E_INVALIDARG;
    if (parameters->cNamedArgs > 0 && parameters->rgdispidNamedArgs == nullptr) return E_INVALIDARG;
    return S_OK;
}

HRESULT CheckLookupArguments(REFIID iid, LPOLESTR* names, UINT nameCount, DISPID* dispids) noexcept {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || dispids == nullptr || nameCount == 0) return E_INVALIDARG;
    return S_OK;
}

WORD ChooseKind(WORD supported, WORD requested) noexcept {
    const WORD common = supported & requested;
    // The list order is the priority: a request for method or property get picks the method if the
    // member supports both. 0 means nothing in common.
    for (const WORD kind : {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT, DISPATCH_PROPERTYPUTREF})
        if (common & kind) return kind;
    return 0;
}

// The slots of `converted` must be initialized and own nothing on entry. After a failure
// convertedCount is 0, yet earlier slots may hold converted values that the caller still has to
// clear.
HRESULT PrepareArguments(const MemberShape& member, WORD kind, const DISPPARAMS& parameters,
                         std::span<VARIANT> converted, UINT& convertedCount, UINT* argumentError) noexcept {
    convertedCount = 0;
    const UINT declared = static_cast<UINT>(member.parameters.size());
    if (declared > converted.size()) return DISP_E_BADPARAMCOUNT;
    const UINT given = parameters.cArgs;

    // Named arguments: a put carries exactly one, the assigned value; nothing else takes any.
    if (IsPut(kind)) {
        if (parameters.cNamedArgs != 1 || parameters.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
            if (argumentError != nullptr) *argumentError = 0;
            return DISP_E_PARAMNOTFOUND;
        }
    } else if (parameters.cNamedArgs > 0) {
        if (argumentError != nullptr) *argumentError = 0;
        return DISP_E_PARAMNOTFOUND;
    }

    // The cap keeps the unsigned subtraction below from wrapping. With 3 declared and 1 optional,
    // 2 or 3 arguments are accepted; a put needs all of them.
    const UINT optional = IsPut(kind) ? 0 : std::min(member.optionalParameters, declared);
    if (given > declared || given < declared - optional) return DISP_E_BADPARAMCOUNT;

    for (UINT position = 0; position < given; ++position) {
        // rgvarg is reversed: the leftmost argument is the last entry (and a put's value,
        // the named argument, is entry 0, which makes it the last parameter).
        const UINT index = given - 1 - position;
        // With 3 arguments, position 0 reads rgvarg[2] and position 2 reads rgvarg[0].
        const VARIANT& source = parameters.rgvarg[index];
        const VARTYPE type = member.parameters[position];
        HRESULT hr = S_OK;
        if (type == VT_VARIANT || (position >= declared - optional && IsOmittedArgument(source)))
            hr = VariantCopyInd(&converted[position], &source);
        else
            hr = VariantChangeType(&converted[position], &source, 0, type);
        if (FAILED(hr)) {
            // Reports the index within rgvarg, not the declared position.
            if (argumentError != nullptr) *argumentError = index;
            if (hr == E_OUTOFMEMORY || hr == DISP_E_OVERFLOW) return hr;
            return DISP_E_TYPEMISMATCH;
        }
    }
    // Missing trailing arguments get the same marker as explicitly omitted ones, so the member
    // tests for just one form.
    for (UINT position = given; position < declared; ++position) {
        converted[position].vt = VT_ERROR;
        converted[position].scode = DISP_E_PARAMNOTFOUND;
    }
    convertedCount = declared;
    return S_OK;
}

}  // namespace dispatch_detail
