// Interprets registration scripts: a small tree language that says which registry keys and
// values a class needs, and which of them registration may remove again.
//
//   HKCR                                  root: HKCR / HKEY_CLASSES_ROOT, HKLM / HKEY_LOCAL_MACHINE
//   {
//       NoRemove CLSID                    kept on removal; only what it holds is removed
//       {
//           ForceRemove '%CLSID%' = s 'Text'    deleted with all it holds before it is written
//           {
//               LocalServer32 = s '%MODULE%'    key with a default value (s text, d number, b hex)
//               val AppID = s '%APPID%'         named value
//               Empty                           key without value
//           }
//       }
//   }
//
// Names are bare words or 'quoted' ('' stands for a quote inside). %NAME% is replaced from
// the substitution table everywhere, %% gives a percent sign; an unknown %NAME% is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/win32/winerror.h"

class Registrar {
public:
    void AddReplacement(std::u16string name, std::u16string value);

    // Writes what the script describes. Stops at the first failing step and returns its error;
    // a script that cannot be parsed changes nothing and gives
    // HResultFromWin32(ERROR_BAD_FORMAT), with the reason in LastError().
    HRESULT Register(std::string_view script);
    // Removes what the script created: every key not marked NoRemove, with all it holds, and
    // the named values of kept keys. Keys and values already gone are no error.
    HRESULT Unregister(std::string_view script);

    const std::string& LastError() const noexcept { return lastError_; }

private:
    HRESULT Run(std::string_view script, bool registering);

    std::map<std::u16string, std::u16string> replacements_;
    std::string lastError_;
};
