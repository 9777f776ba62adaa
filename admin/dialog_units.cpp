/*
 * Derives two base units from a font and scales rectangles by them in integer arithmetic, with
 * MulDiv rounding each coordinate.
 */
#include "admin/dialog_units.h"

#include <cstdint>
#include <limits>

#include <QFontMetrics>
#include <QString>

int MulDiv(int number, int numerator, int denominator) noexcept {
    if (denominator == 0) return -1;
    std::int64_t product = static_cast<std::int64_t>(number) * numerator;
    std::int64_t divisor = denominator;
    // With the sign moved into the product, the rounding below depends on one sign only: 7 * 6 / 4
    // gives (42 + 2) / 4 = 11, and -7 gives -11.
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    // Half the divisor is added away from zero before the truncating division.
    const std::int64_t result = product >= 0 ? (product + divisor / 2) / divisor : (product - divisor / 2) / divisor;
    if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min()) return -1;
    return static_cast<int>(result);
}

QRect MapDialogRect(const DialogUnitRect& units, const DialogBaseUnits& base) noexcept {
    return QRect(MulDiv(units.x, base.averageCharWidth, 4), MulDiv(units.y, base.charHeight, 8),
                 MulDiv(units.width, base.averageCharWidth, 4), MulDiv(units.height, base.charHeight, 8));
}

DialogBaseUnits DialogBaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average, and adding 1 before halving rounds it: 338 pixels
    // give 13, then 7.
    return DialogBaseUnits{(letters / 26 + 1) / 2, metrics.height()};
}
