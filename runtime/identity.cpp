/*
 * Builds a new string on each call from version data constants.
 */
#include "runtime/identity.h"

namespace identity {

std::u16string VendorInformation() {
    std::u16string text(kVendorName);
    text += u' ';
    text += kApplicationName;
    return text;
}

}  // namespace identity
