// The configuration-file chooser from start to end: read the registry, show the dialog, store
// the choice. The server is not told: it reads the new name at its next start.
#pragma once

#include <QString>

#include "platform/win32/winerror.h"

// Runs one choice: the dialog again after every name that could not be stored (with a message
// saying why first), until a name is stored or the operator cancels. Needs a QApplication.
// Returns 0 either way; the tool has nothing else to report.
int RunConfigurationChooser();

// The message shown when `name` could not be stored with `result`.
QString StoreFailureMessage(const QString& name, HRESULT result);
