#!/usr/bin/env bash
# Draws the README's picture of the configuration-file chooser (docs/chooser-dialog.png) on Qt's
# offscreen platform: no display needed. Builds what it needs in the normal build first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target chooser_picture
mkdir -p docs
QT_QPA_PLATFORM=offscreen build/default/tests/admin/chooser_picture docs/chooser-dialog.png
echo "docs/chooser-dialog.png"
