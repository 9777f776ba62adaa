#include "admin/chooser_dialog.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The template's font. Where it is not installed the font matching of the machine picks the
// closest sans-serif; the layout follows whichever font that is, through the base units.
QFont DialogFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

QString ChooserCaption() { return QStringLiteral("Tervane Quorvel35 WinCEAdmin"); }

QIcon ChooserIcon() {
    QIcon icon;
    icon.addFile(QStringLiteral(":/resources/128_chooser_32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/resources/128_chooser_16.png"), QSize(16, 16));
    return icon;
}

std::optional<QString> BrowseForConfigurationFile(QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The open dialog of the target does not insist that the file exists, and neither does the
    // chooser: a name for a file still to be copied there is a valid choice. Its overwrite
    // prompt concerns saving only, and an open dialog here has no read-only box to hide.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")});
    dialog.setDefaultSuffix(QString());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.front();
}

bool ListsBefore(const QString& left, const QString& right) {
    const int order = QString::compare(left, right, Qt::CaseInsensitive);
    if (order != 0) return order < 0;
    return QString::compare(left, right, Qt::CaseSensitive) < 0;
}

ChooserDialog::ChooserDialog(const QString& fileName, const QStringList& recentNames, QWidget* parent)
    : QDialog(parent),
      label_(new QLabel(QStringLiteral("&Configuration file name:"), this)),
      fileNameBox_(new QComboBox(this)),
      browseButton_(new QPushButton(QStringLiteral("&Browse..."), this)),
      okButton_(new QPushButton(QStringLiteral("OK"), this)),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)) {
    setWindowTitle(ChooserCaption());
    setWindowIcon(ChooserIcon());
    setFont(DialogFont());

    label_->setBuddy(fileNameBox_);
    // An editable box: its field scrolls sideways under the caret by itself, so a path longer
    // than the box can be typed whole.
    fileNameBox_->setEditable(true);
    // The list holds what the registry holds: typing a name and pressing Enter must not add it,
    // and no completion may put a listed name's letter case over what the operator typed.
    fileNameBox_->setInsertPolicy(QComboBox::NoInsert);
    fileNameBox_->setCompleter(nullptr);
    QStringList sorted = recentNames;
    std::stable_sort(sorted.begin(), sorted.end(), ListsBefore);
    fileNameBox_->addItems(sorted);
    // Adding items selects the first; the field shows the current name instead, as the listed
    // entry when there is one (exactly: not a longer name that merely starts with it), so that
    // the arrow keys move on from there.
    const int listed = fileNameBox_->findText(fileName, Qt::MatchExactly | Qt::MatchCaseSensitive);
    fileNameBox_->setCurrentIndex(listed);
    if (listed < 0) fileNameBox_->setEditText(fileName);
    okButton_->setDefault(true);

    connect(browseButton_, &QPushButton::clicked, this, [this] { Browse(); });
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    LayOut();
    fileNameBox_->setFocus();
}

void ChooserDialog::LayOut() {
    using namespace chooser_layout;
    const DialogBaseUnits base = DialogBaseUnitsOf(font());
    setFixedSize(MapDialogRect(kClientArea, base).size());
    // The template was drawn for MS Sans Serif. A substitute font may run wider than the 74
    // units of the static text; clipping would cut its colon off, so the text takes the room to
    // its right, which the template leaves empty, up to the right margin.
    QRect label = MapDialogRect(kLabel, base);
    const int rightEdge = MapDialogRect(kClientArea, base).width() - MulDiv(kLabel.x, base.averageCharWidth, 4);
    label.setWidth(std::clamp(label_->sizeHint().width(), label.width(), std::max(label.width(), rightEdge - label.x())));
    label_->setGeometry(label);
    browseButton_->setGeometry(MapDialogRect(kBrowseButton, base));
    okButton_->setGeometry(MapDialogRect(kOkButton, base));
    cancelButton_->setGeometry(MapDialogRect(kCancelButton, base));

    const QRect box = MapDialogRect(kFileNameBox, base);
    const int closedHeight = fileNameBox_->sizeHint().height();
    fileNameBox_->setGeometry(box.x(), box.y(), box.width(), closedHeight);
    // The open list takes the rest of the template's height.
    const int rowHeight = std::max(1, fileNameBox_->view()->sizeHintForRow(0) > 0
                                          ? fileNameBox_->view()->sizeHintForRow(0)
                                          : fileNameBox_->fontMetrics().height());
    fileNameBox_->setMaxVisibleItems(std::max(1, (box.height() - closedHeight) / rowHeight));
}

void ChooserDialog::Browse() {
    if (const std::optional<QString> path = BrowseForConfigurationFile(this)) fileNameBox_->setEditText(*path);
}

void ChooserDialog::accept() {
    chosenName_ = fileNameBox_->currentText();
    QDialog::accept();
}
