// Dialog units, as the target platform lays out its dialog templates: a horizontal unit is a
// quarter of the dialog font's average character width, a vertical unit an eighth of its
// character height. The chooser's dialog is given in these units and mapped to pixels here, so
// that it keeps its proportions with whatever font the machine has.
#pragma once

#include <QFont>
#include <QRect>

struct DialogUnitRect {
    int x;
    int y;
    int width;
    int height;
};

// The two numbers the mapping scales by, in pixels.
struct DialogBaseUnits {
    int averageCharWidth;
    int charHeight;
    bool operator==(const DialogBaseUnits&) const = default;
};

// number * numerator / denominator with a 64-bit product, rounded half away from zero, and -1
// when the denominator is 0 or the result does not fit: the platform's MulDiv, which its dialog
// manager uses for the mapping, rounding included.
int MulDiv(int number, int numerator, int denominator) noexcept;

// Each of the four numbers is mapped on its own, as the dialog manager creates controls:
// x and width by averageCharWidth / 4, y and height by charHeight / 8.
QRect MapDialogRect(const DialogUnitRect& units, const DialogBaseUnits& base) noexcept;

// The base units of a font as the platform measures them: the width of the 52 letters A-Z and
// a-z averaged and rounded, and the character height (ascent plus descent).
DialogBaseUnits DialogBaseUnitsOf(const QFont& font);
