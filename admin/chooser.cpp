/*
 * Alternates between the dialog and the registry until a name is stored or the dialog is
 * dismissed. The starting name and the recent names are read once, before the first dialog. Each
 * accepted name goes to Store, and a failing result becomes a warning that names the most specific
 * cause found.
 */
#include "admin/chooser.h"

#include <QMessageBox>
#include <QStringList>

#include "admin/chooser_dialog.h"
#include "runtime/configuration_choice.h"
#include "platform/registry/registry.h"

namespace {

QString FromUtf16(const std::u16string& text) { return QString::fromStdU16String(text); }

}  // namespace

QString StoreFailureMessage(const QString& name, HRESULT result) {
    const std::u16string text = name.toStdU16String();
    QString why;
    if (const std::string reason = UnstorableFileNameReason(text); !reason.empty()) {
        why = QStringLiteral("The name cannot be stored: %1.").arg(QString::fromStdString(reason));
    } else {
        const std::string problem = RegistryLastProblem();
        // The unsigned cast keeps a failing HRESULT, which is negative, at its plain eight digits:
        // E_ACCESSDENIED shows as 0x80070005.
        why = problem.empty()
                  ? QStringLiteral("The registry refused the change (error 0x%1).")
                        .arg(QString::number(static_cast<quint32>(result), 16).toUpper())
                  : QStringLiteral("The registry file cannot be written: %1").arg(QString::fromStdString(problem));
    }
    return QStringLiteral("The configuration file name could not be stored, so the server would go on "
                          "loading its previous file.\n\n%1\n\nChoose the name again, or cancel.")
        .arg(why);
}

int RunConfigurationChooser() {
    const ConfigurationChoice choice = ConfigurationChoice::Read();
    QStringList recentNames;
    for (const std::u16string& name : choice.RecentNames()) recentNames.push_back(FromUtf16(name));
    QString name = FromUtf16(choice.FileName());
    for (;;) {
        // After a refusal `name` holds the refused text, so the new dialog lets the operator
        // correct it instead of retyping it.
        ChooserDialog dialog(name, recentNames);
        if (dialog.exec() != QDialog::Accepted) return 0;
        name = dialog.ChosenName();
        const HRESULT result = choice.Store(name.toStdU16String());
        if (SUCCEEDED(result)) return 0;
        QMessageBox::warning(nullptr, ChooserCaption(), StoreFailureMessage(name, result));
    }
}
