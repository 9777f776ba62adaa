// Quorvel35WinCEAdmin: the configuration-file chooser. It takes no arguments of its own (Qt's
// own, such as -platform, still work) and shows one dialog; see the README.
#include <QApplication>

#include "admin/chooser.h"
#include "admin/chooser_dialog.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setWindowIcon(ChooserIcon());
    return RunConfigurationChooser();
}
