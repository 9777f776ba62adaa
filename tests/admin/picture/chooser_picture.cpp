// Draws the chooser's dialog into a PNG file, for the README: the dialog as the operator sees
// it, with a plain window frame around it (the offscreen platform draws none), filled with
// sample names instead of a registry's.
//
//   QT_QPA_PLATFORM=offscreen chooser_picture OUTPUT.png     (scripts/chooser-picture.sh)
#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPainter>

#include "admin/chooser_dialog.h"

namespace {

constexpr int kBorder = 3;
constexpr int kTitleHeight = 22;

QImage Framed(ChooserDialog& dialog) {
    const QImage client = dialog.grab().toImage();
    const qreal scale = client.devicePixelRatio();
    const QSize logical(dialog.width() + 2 * kBorder, dialog.height() + kTitleHeight + 2 * kBorder);
    QImage picture(logical * scale, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(scale);
    picture.fill(QColor(0xD4, 0xD0, 0xC8));
    QPainter painter(&picture);
    painter.setPen(QColor(0x40, 0x40, 0x40));
    painter.drawRect(QRect(QPoint(0, 0), logical).adjusted(0, 0, -1, -1));
    const QRect title(kBorder, kBorder, dialog.width(), kTitleHeight - 1);
    painter.fillRect(title, QColor(0x0A, 0x24, 0x6A));
    painter.drawPixmap(title.left() + 3, title.top() + (title.height() - 16) / 2, dialog.windowIcon().pixmap(16, 16));
    QFont font = dialog.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(title.adjusted(23, 0, -24, 0), Qt::AlignVCenter | Qt::AlignLeft, dialog.windowTitle());
    // The close box of the caption.
    const QRect close(title.right() - 19, title.top() + 3, 16, title.height() - 6);
    painter.fillRect(close, QColor(0xD4, 0xD0, 0xC8));
    painter.setPen(QPen(Qt::black, 1.5));
    painter.drawLine(close.topLeft() + QPoint(4, 3), close.bottomRight() - QPoint(4, 3));
    painter.drawLine(close.topRight() + QPoint(-4, 3), close.bottomLeft() + QPoint(4, -3));
    painter.drawImage(kBorder, kBorder + kTitleHeight, client);
    return picture;
}

}  // namespace

int main(int argc, char** argv) {
    // Drawn at twice the size, so the small dialog reads well beside the README's text.
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: chooser_picture OUTPUT.png\n");
        return 2;
    }
    ChooserDialog dialog(QStringLiteral("/opt/quorvel35/plant.txt"),
                         {QStringLiteral("/opt/quorvel35/test-bench.txt"), QStringLiteral("/opt/quorvel35/plant.txt"),
                          QStringLiteral("/home/operator/plant-2025.txt")});
    dialog.show();
    QApplication::processEvents();
    if (!Framed(dialog).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "chooser_picture: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
