// Quorvel35WinCEAdmin: the configuration-file chooser. It shows one dialog and takes no
// arguments of its own beyond --help and --version (Qt's own, such as -platform, still work);
// see the README.
#include <QApplication>

#include <cstdio>
#include <string_view>

#include "admin/chooser.h"
#include "admin/chooser_dialog.h"
#include "resources/version.h"

namespace {

constexpr const char* kHelp =
    "usage: Quorvel35WinCEAdmin [Qt options]\n"
    "\n"
    "The configuration-file chooser: one dialog in which the operator picks the configuration file\n"
    "that the server loads at its next start (the registry value FileName; the registry file is\n"
    "QUORVEL35_REGISTRY, else $XDG_STATE_HOME/quorvel35/registry.reg). Without a display,\n"
    "\"quorvel35 config set FILE\" makes the same choice.\n"
    "\n"
    "  --help, -h          this text\n"
    "  --version, -V       the program's name and version\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts, so that they work on a machine without a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (argument == "--version" || argument == "-V") {
            std::printf("%s\n", VersionLine("Quorvel35WinCEAdmin").c_str());
            return 0;
        }
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(ChooserIcon());
    return RunConfigurationChooser();
}
