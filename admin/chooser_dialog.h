// Dialog 102 of the configuration-file chooser: a label, an editable drop-down list of the
// names chosen before, Browse, OK and Cancel, laid out in dialog units.
//
//   +--------------------------------------------------+
//   | Configuration file name:                         |
//   | [/opt/plant/plant.txt                        [v] |
//   |                                                  |
//   | [Browse...]           [   OK   ]  [ Cancel ]     |
//   +--------------------------------------------------+
#pragma once

#include <optional>

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>

#include "admin/dialog_units.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace chooser_layout {

// Control identifiers of the dialog template; IDOK and IDCANCEL are the platform's.
inline constexpr int kDialogId = 102;
inline constexpr int kFileNameBoxId = 1005;
inline constexpr int kBrowseButtonId = 1001;
inline constexpr int kOkButtonId = 1;
inline constexpr int kCancelButtonId = 2;
inline constexpr int kIconId = 128;

// The template gives the controls only; the client area is as wide and high as they reach, plus
// the 7 units of margin that they keep on the left and at the top.
inline constexpr DialogUnitRect kClientArea{0, 0, 162, 63};
inline constexpr DialogUnitRect kLabel{7, 7, 74, 8};
// For a drop-down box the height is that of the box with its list open; the closed box is as
// high as its font needs, as on the platform.
inline constexpr DialogUnitRect kFileNameBox{7, 18, 148, 97};
inline constexpr DialogUnitRect kBrowseButton{7, 43, 40, 13};
inline constexpr DialogUnitRect kOkButton{73, 43, 40, 13};
inline constexpr DialogUnitRect kCancelButton{115, 43, 40, 13};

}  // namespace chooser_layout

// The caption of the dialog and of the chooser's messages.
QString ChooserCaption();

// Icon 128: the chooser's own, in its large and small size.
QIcon ChooserIcon();

// The platform's file-open dialog as the chooser opens it: text files or all files, no initial
// name, no default extension. The full path of the file the operator confirmed, or nothing
// when they cancelled.
std::optional<QString> BrowseForConfigurationFile(QWidget* parent);

class ChooserDialog : public QDialog {
public:
    // `fileName` starts in the edit field; `recentNames` fill the list, which shows them sorted.
    ChooserDialog(const QString& fileName, const QStringList& recentNames, QWidget* parent = nullptr);

    // The edit field's text when the operator pressed OK.
    QString ChosenName() const { return chosenName_; }

    // The controls, for the tests and the picture of the dialog.
    QLabel* Label() const { return label_; }
    QComboBox* FileNameBox() const { return fileNameBox_; }
    QPushButton* BrowseButton() const { return browseButton_; }
    QPushButton* OkButton() const { return okButton_; }
    QPushButton* CancelButton() const { return cancelButton_; }

    void accept() override;

private:
    void LayOut();
    void Browse();

    QLabel* label_;
    QComboBox* fileNameBox_;
    QPushButton* browseButton_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QString chosenName_;
};

// The order in which the list shows names: alphabetical without regard to letter case, as the
// platform's sorted list does; names that differ in case only keep a fixed order among them.
bool ListsBefore(const QString& left, const QString& right);
