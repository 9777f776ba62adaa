// VARIANT to JavaScript and back, for the addon. Scalars become numbers, booleans, strings or
// BigInts (64-bit integers); one-dimensional arrays become JavaScript arrays; a DATE stays a
// number of days (the JavaScript side makes the Date), a CY its scaled number, a DECIMAL the
// nearest Number.
#pragma once

#include <napi.h>

#include "platform/automation/variant.h"

namespace ua {

Napi::Value VariantToJs(Napi::Env env, const VARIANT& value);

// Builds a VARIANT of `type` from a JavaScript value, converting with the platform's rules.
// DISP_E_TYPEMISMATCH for a value that has no such conversion, DISP_E_OVERFLOW for one out of
// the type's range, E_INVALIDARG for an array where a scalar is wanted or the other way.
// VT_EMPTY as `type` takes a scalar as it comes.
HRESULT JsToVariant(const Napi::Value& value, VARTYPE type, Variant& out);

// FILETIME units to JavaScript milliseconds since 1970 (through the platform's clock helper);
// 0 stays 0 (no time).
double FileTimeToJsMilliseconds(uint64_t fileTime);

}  // namespace ua
