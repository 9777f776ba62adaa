// The chooser from start to end, as the operator goes through it: the dialogs open modally and
// the test acts on each in turn (ModalScript), then looks at the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "admin/chooser.h"
#include "admin/chooser_dialog.h"
#include "tests/admin/modal_script.h"
#include "tests/support/configuration_choice_cases.h"
#include "tests/support/settings_registry.h"

namespace {

using choice_cases::ChoiceCase;
using choice_cases::List;
using choice_cases::Sz;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// Used on both sides of a comparison, so that only the names and their number count here, not the
// order in which the box lists them.
QStringList SortedForComparison(QStringList names) {
    std::sort(names.begin(), names.end());
    return names;
}

QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
    return items;
}

void Type(ChooserDialog& dialog, const QString& name) {
    QLineEdit* field = dialog.FileNameBox()->lineEdit();
    field->selectAll();
    // Typing replaces the selected text, but an empty name sends no keys and would leave the old
    // text standing, so Delete clears it.
    if (name.isEmpty()) QTest::keyClick(field, Qt::Key_Delete);
    else QTest::keyClicks(field, name);
}

void PickFromList(ChooserDialog& dialog, const QString& name) {
    QComboBox* box = dialog.FileNameBox();
    // Names that differ only in letter case are separate entries, so the search has to respect
    // case to pick the right one.
    const int index = box->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(index, 0) << name.toStdString();
    box->setCurrentIndex(index);
}

// Reads in binary so that line endings count in before-and-after comparisons. A file that cannot
// be opened gives an empty string, not an error.
std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ChooserFlow : public ::testing::Test {
protected:
    // Runs the chooser with the script acting on its dialogs; the script must have gone through.
    void Run(ModalScript& script) {
        // The script has to be started first: RunConfigurationChooser returns only after its modal
        // dialogs are closed, so nothing after that call could act on them. The result is 0 for a
        // cancelled run as well as for a stored choice.
        script.Start();
        EXPECT_EQ(RunConfigurationChooser(), 0);
        EXPECT_TRUE(script.Done()) << script.Failure();
    }

    ScratchRegistry scratch_;
};

// Joins the fixture's Run and scratch registry with a ChoiceCase parameter, so one test body
// serves the whole table of cases.
class ChooserCase : public ChooserFlow, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChooserCase, ShowsWhatTheRegistryHoldsAndStoresTheChoice) {
    const ChoiceCase& choice = GetParam();
    choice_cases::Arrange(choice);
    ModalScript script;
    script.On<ChooserDialog>([&](ChooserDialog& dialog) {
        // A case without a shownName expects an empty field.
        EXPECT_EQ(dialog.FileNameBox()->currentText(), Q(choice.shownName.value_or(u"")));
        QStringList listed;
        for (const std::u16string& name : choice.listedNames) listed.push_back(Q(name));
        EXPECT_EQ(SortedForComparison(Items(dialog.FileNameBox())), SortedForComparison(listed));
        if (choice.pickedFromList) PickFromList(dialog, Q(choice.chosen));
        else Type(dialog, Q(choice.chosen));
        // Checked before OK, so that a name which never reached the field is told apart from one
        // that was stored wrongly.
        EXPECT_EQ(dialog.FileNameBox()->currentText(), Q(choice.chosen));
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    });
    Run(script);
    choice_cases::ExpectStored(choice);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooserCase, ::testing::ValuesIn(choice_cases::Cases()), choice_cases::CaseName);

class ChooserBrowse : public ChooserFlow {
protected:
    void SetUp() override {
        SetSettingString(u"FileName", u"/p/a.txt", true);
        SetSettingString(u"RecentFileNames", List({u"/p/a.txt"}), true);
        // Taken after both settings are written, so a later comparison with before_ shows changes
        // made by the chooser, not by this setup.
        before_ = FileBytes(scratch_.RegistryFile());
        chosenFile_ = scratch_.Directory() / "chosen plant.txt";
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a dialog looks for it.
        std::ofstream(chosenFile_) << "#Devices\r\n\r\n";
    }

    // Opens Browse from the dialog and checks what the file dialog offers.
    void BrowseThen(ModalScript& script, std::function<void(QFileDialog&)> inFileDialog) {
        // Browse opens a modal dialog, so a direct click would not return until that dialog
        // closed. ClickLater lets this handler end, leaving the file dialog to the next step.
        script.On<ChooserDialog>([](ChooserDialog& dialog) { ModalScript::ClickLater(dialog.BrowseButton()); })
            .On<QFileDialog>([inFileDialog](QFileDialog& files) {
                EXPECT_EQ(files.nameFilters(),
                          (QStringList{QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")}));
                // With no default suffix, a name typed without an extension is taken as it stands
                // and gets no .txt added.
                EXPECT_TRUE(files.defaultSuffix().isEmpty());
                EXPECT_EQ(files.acceptMode(), QFileDialog::AcceptOpen);
                // The callback must close the file dialog, by reject or accept, or the chooser
                // never gets back to its own dialog. It is captured by value because it runs
                // during Run, after BrowseThen has returned.
                inFileDialog(files);
            });
    }

    std::string before_;
    std::filesystem::path chosenFile_;
};

TEST_F(ChooserBrowse, CancelledBrowseLeavesTheFieldAndCancelWritesNothing) {
    ModalScript script;
    BrowseThen(script, [](QFileDialog& files) { files.reject(); });
    script.On<ChooserDialog>([](ChooserDialog& dialog) {
        EXPECT_EQ(dialog.FileNameBox()->currentText(), QStringLiteral("/p/a.txt"));
        QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    });
    Run(script);
    EXPECT_EQ(FileBytes(scratch_.RegistryFile()), before_);
}

TEST_F(ChooserBrowse, ConfirmedBrowsePutsTheFullPathInTheFieldAndCancelStillWritesNothing) {
    const QString path = QString::fromStdString(chosenFile_.string());
    ModalScript script;
    BrowseThen(script, [path](QFileDialog& files) {
        files.selectFile(path);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
        // going through the base still runs the file dialog's own version.
        static_cast<QDialog&>(files).accept();  // as the dialog's Open button does
    });
    script.On<ChooserDialog>([path](ChooserDialog& dialog) {
        EXPECT_EQ(dialog.FileNameBox()->currentText(), path);
        QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    });
    Run(script);
    EXPECT_EQ(FileBytes(scratch_.RegistryFile()), before_);
}

TEST_F(ChooserBrowse, ConfirmedBrowseAndOkStoreTheFullPath) {
    const QString path = QString::fromStdString(chosenFile_.string());
    ModalScript script;
    BrowseThen(script, [path](QFileDialog& files) {
        files.selectFile(path);
        static_cast<QDialog&>(files).accept();  // as the dialog's Open button does
    });
    script.On<ChooserDialog>([](ChooserDialog& dialog) { QTest::mouseClick(dialog.OkButton(), Qt::LeftButton); });
    Run(script);
    const std::u16string stored = path.toStdU16String();
    EXPECT_EQ(choice_cases::ReadStored(u"FileName"), Sz(stored));
    // The name already listed stays, and the chosen path follows it as a second entry.
    EXPECT_EQ(choice_cases::ReadStored(u"RecentFileNames"), Sz(List({u"/p/a.txt", stored})));
}

TEST_F(ChooserFlow, AFailedWriteSaysWhyAndShowsTheDialogAgainWithTheChosenName) {
    {
        // The inner block closes the stream, so the malformed text is on disk before the chooser
        // starts. Its last line is what makes the write fail.
        std::ofstream file(scratch_.RegistryFile(), std::ios::binary);
        file << "Windows Registry Editor Version 5.00\r\n\r\nthis line is no key\r\n";
    }
    ModalScript script;
    script
        .On<ChooserDialog>([](ChooserDialog& dialog) {
            Type(dialog, QStringLiteral("/p/new.txt"));
            QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        })
        .On<QMessageBox>([this](QMessageBox& message) {
            EXPECT_EQ(message.windowTitle(), ChooserCaption());
            EXPECT_EQ(message.icon(), QMessageBox::Warning);
            EXPECT_TRUE(message.text().contains(QStringLiteral("could not be stored"))) << message.text().toStdString();
            EXPECT_TRUE(message.text().contains(QString::fromStdString(scratch_.RegistryFile().string())))
                << message.text().toStdString();
            // The operator mends the file meanwhile.
            std::filesystem::remove(scratch_.RegistryFile());
            // The message is closed only after the file is gone, because closing it brings the
            // dialog back and the next OK has to find the obstacle removed.
            message.accept();
        })
        .On<ChooserDialog>([](ChooserDialog& dialog) {
            EXPECT_EQ(dialog.FileNameBox()->currentText(), QStringLiteral("/p/new.txt"));
            QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        });
    Run(script);
    EXPECT_EQ(choice_cases::ReadStored(u"FileName"), Sz(u"/p/new.txt"));
    // The name appears once although OK was pressed twice, so the failed attempt left no entry
    // behind.
    EXPECT_EQ(choice_cases::ReadStored(u"RecentFileNames"), Sz(List({u"/p/new.txt"})));
}

TEST_F(ChooserFlow, ANameTheServerCouldNotReadIsRefusedWithTheReason) {
    SetSettingString(u"FileName", u"/p/a.txt", true);
    const std::string before = FileBytes(scratch_.RegistryFile());
    // The slash and 259 letters make exactly 260 characters, so this pins the limit: a name of 260
    // is already refused.
    const QString overLong = QStringLiteral("/") + QString(259, QLatin1Char('a'));
    ModalScript script;
    script
        .On<ChooserDialog>([overLong](ChooserDialog& dialog) {
            Type(dialog, overLong);
            QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        })
        .On<QMessageBox>([](QMessageBox& message) {
            EXPECT_TRUE(message.text().contains(QStringLiteral("260 characters"))) << message.text().toStdString();
            message.accept();
        })
        .On<ChooserDialog>([overLong](ChooserDialog& dialog) {
            // The refused name is still in the field, so the operator can shorten it instead of
            // typing it again. Cancel then ends the run with the registry file unchanged.
            EXPECT_EQ(dialog.FileNameBox()->currentText(), overLong);
            QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
        });
    Run(script);
    EXPECT_EQ(FileBytes(scratch_.RegistryFile()), before);
}

}  // namespace
