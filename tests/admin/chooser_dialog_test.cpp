/*
 * Drives one chooser dialog through real key and mouse events and checks its geometry, texts, list
 * order and result. Show builds the dialog and waits until its window is active; the tests then
 * reach its controls through dialog_ and Field(), so Show has to come first in each test. The
 * dialog stays owned by the fixture after it closes, which is why result() and ChosenName() can
 * still be read then.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin/chooser_dialog.h"

namespace {

QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
    return items;
}

class ChooserDialogTest : public ::testing::Test {
protected:
    // The dialog as the chooser shows it, though not modal: the test goes on while it is open.
    void Show(const QString& fileName, const QStringList& recentNames) {
        // A second Show in one test replaces the dialog: the new one is built first, then the
        // assignment destroys the old one, so widget pointers taken before are dead.
        dialog_ = std::make_unique<ChooserDialog>(fileName, recentNames);
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        // A widget reports hasFocus() only while its window is the active one, so being exposed is
        // not enough for the focus check.
        dialog_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
    }
    // lineEdit() is null for a box that is not editable, so the callers depend on the box being
    // editable.
    QLineEdit* Field() const { return dialog_->FileNameBox()->lineEdit(); }

    std::unique_ptr<ChooserDialog> dialog_;
};

TEST_F(ChooserDialogTest, ControlsStandWhereTheDialogUnitsPutThemWithTheDialogsFont) {
    Show(QStringLiteral("/opt/plant/plant.txt"), {});
    using namespace chooser_layout;
    const DialogBaseUnits base = DialogBaseUnitsOf(dialog_->font());
    // Base units of zero would leave the expected rectangles without meaning, so the test stops
    // here rather than compare them.
    ASSERT_GT(base.averageCharWidth, 0);
    ASSERT_GT(base.charHeight, 0);
    EXPECT_EQ(dialog_->size(), MapDialogRect(kClientArea, base).size());
    // The static text keeps its place and height; it is widened when the machine's font needs
    // more than the template's width, but never past the right margin.
    const QRect label = MapDialogRect(kLabel, base);
    EXPECT_EQ(dialog_->Label()->geometry().topLeft(), label.topLeft());
    EXPECT_EQ(dialog_->Label()->height(), label.height());
    EXPECT_GE(dialog_->Label()->width(), label.width());
    // The right margin is taken to equal the left one. With a dialog 300 wide and a label at x 10,
    // right() may be at most 290.
    EXPECT_LE(dialog_->Label()->geometry().right(), dialog_->width() - label.x());
    EXPECT_EQ(dialog_->BrowseButton()->geometry(), MapDialogRect(kBrowseButton, base));
    EXPECT_EQ(dialog_->OkButton()->geometry(), MapDialogRect(kOkButton, base));
    EXPECT_EQ(dialog_->CancelButton()->geometry(), MapDialogRect(kCancelButton, base));
    // The closed box: the template's place and width, the height its font needs; the open list
    // reaches no further down than the template's height.
    const QRect box = MapDialogRect(kFileNameBox, base);
    const QRect closed = dialog_->FileNameBox()->geometry();
    EXPECT_EQ(closed.topLeft(), box.topLeft());
    EXPECT_EQ(closed.width(), box.width());
    EXPECT_EQ(closed.height(), dialog_->FileNameBox()->sizeHint().height());
    EXPECT_LT(closed.bottom(), dialog_->BrowseButton()->geometry().top());
    const int rowHeight = dialog_->FileNameBox()->fontMetrics().height();
    // One row of tolerance, because the list shows whole rows only. With a template height of 100,
    // a closed height of 24 and rows of 16, five rows give 104, within 116; six give 120 and fail.
    EXPECT_LE(closed.height() + dialog_->FileNameBox()->maxVisibleItems() * rowHeight, box.height() + rowHeight);
}

TEST_F(ChooserDialogTest, EveryTextFitsItsControl) {
    Show(QString(), {});
    const QFontMetrics metrics(dialog_->font());
    const auto fits = [&](QWidget* control, const QString& text) {
        // The ampersand marks the shortcut letter and is not drawn, so it is taken out before the
        // text is measured.
        EXPECT_LE(metrics.horizontalAdvance(QString(text).remove(QLatin1Char('&'))), control->width())
            << text.toStdString();
    };
    fits(dialog_->Label(), dialog_->Label()->text());
    fits(dialog_->BrowseButton(), dialog_->BrowseButton()->text());
    fits(dialog_->OkButton(), dialog_->OkButton()->text());
    fits(dialog_->CancelButton(), dialog_->CancelButton()->text());
}

TEST_F(ChooserDialogTest, ShowsTheTemplatesTextsIconAndDefaultButton) {
    Show(QString(), {});
    EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Tervane Quorvel35 WinCEAdmin"));
    EXPECT_EQ(dialog_->Label()->text(), QStringLiteral("&Configuration file name:"));
    // The buddy is what makes the label's shortcut move the focus to the box, since a label takes
    // no input itself.
    EXPECT_EQ(dialog_->Label()->buddy(), dialog_->FileNameBox());
    EXPECT_EQ(dialog_->BrowseButton()->text(), QStringLiteral("&Browse..."));
    EXPECT_EQ(dialog_->OkButton()->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog_->CancelButton()->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(dialog_->OkButton()->isDefault());
    EXPECT_TRUE(dialog_->FileNameBox()->isEditable());
    EXPECT_TRUE(dialog_->FileNameBox()->hasFocus());
    const QIcon icon = dialog_->windowIcon();
    EXPECT_FALSE(icon.pixmap(32, 32).isNull());
    EXPECT_FALSE(icon.pixmap(16, 16).isNull());
    // actualSize never exceeds the size asked for but may be smaller. An icon with only a 16 pixel
    // image would pass here and fail at 32.
    EXPECT_EQ(icon.actualSize(QSize(16, 16)), QSize(16, 16));
    EXPECT_EQ(icon.actualSize(QSize(32, 32)), QSize(32, 32));
}

TEST_F(ChooserDialogTest, ListsTheNamesSortedWhateverTheirStoredOrder) {
    Show(QStringLiteral("/p/b.txt"), {QStringLiteral("zeta.txt"), QStringLiteral("Beta.txt"), QStringLiteral("alpha.txt"),
                                      QStringLiteral("beta.txt"), QStringLiteral("Alpha.txt")});
    // Letter case decides only between names that are otherwise equal, capitals first. A plain
    // comparison by character code would put Beta.txt before alpha.txt.
    EXPECT_EQ(Items(dialog_->FileNameBox()),
              (QStringList{QStringLiteral("Alpha.txt"), QStringLiteral("alpha.txt"), QStringLiteral("Beta.txt"),
                           QStringLiteral("beta.txt"), QStringLiteral("zeta.txt")}));
    // The field shows the current name, not the first of the list.
    EXPECT_EQ(Field()->text(), QStringLiteral("/p/b.txt"));
}

TEST_F(ChooserDialogTest, EnterInTheFieldIsOkWithTheTypedNameInItsOwnLetterCase) {
    // The listed and the typed name differ only in the letter P, so completion or matching that
    // ignores case would show up as the listed spelling in ChosenName.
    Show(QStringLiteral("/p/Plant.txt"), {QStringLiteral("/p/Plant.txt")});
    Field()->selectAll();
    QTest::keyClicks(Field(), QStringLiteral("/p/plant.txt"));
    QTest::keyClick(Field(), Qt::Key_Return);
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    EXPECT_EQ(dialog_->ChosenName(), QStringLiteral("/p/plant.txt"));
    // The list shows the registry's names only; typing adds none.
    EXPECT_EQ(Items(dialog_->FileNameBox()), QStringList{QStringLiteral("/p/Plant.txt")});
}

TEST_F(ChooserDialogTest, ANameChosenFromTheListGoesIntoTheField) {
    Show(QStringLiteral("/p/a.txt"), {QStringLiteral("/p/a.txt"), QStringLiteral("/p/b.txt")});
    QComboBox* box = dialog_->FileNameBox();
    // Down moves on from the current entry, so this also needs the box to start on /p/a.txt; with
    // no current entry it would land on that name instead of /p/b.txt.
    QTest::keyClick(box, Qt::Key_Down);  // the next name of the list, as the arrow key picks it
    EXPECT_EQ(Field()->text(), QStringLiteral("/p/b.txt"));
    QTest::mouseClick(dialog_->OkButton(), Qt::LeftButton);
    EXPECT_EQ(dialog_->ChosenName(), QStringLiteral("/p/b.txt"));
}

TEST_F(ChooserDialogTest, CancelAndEscapeLeaveWithoutAChoice) {
    Show(QStringLiteral("/p/a.txt"), {});
    QTest::mouseClick(dialog_->CancelButton(), Qt::LeftButton);
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    Show(QStringLiteral("/p/a.txt"), {});
    QTest::keyClick(Field(), Qt::Key_Escape);
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    // The field held /p/a.txt when Escape was pressed, so the empty answer shows that leaving does
    // not turn the field's text into a choice.
    EXPECT_TRUE(dialog_->ChosenName().isEmpty());
}

}  // namespace
