// Paints the window's pictures into PNG files: the settlement picture of
// Image1 (a card payment going into a settled report, with a pointer that
// says "click here") and the glyph of BitBtn1. The PNGs are kept in the Qt
// window's resources/, and as bitmaps at their shown sizes, on opaque ground,
// for the Win32 window in gatetally/window/win32/; run this to paint them again:
//   gatetally_paint_pictures gatetally/window/qt/resources gatetally/window/win32
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdio>

namespace {

const QColor kBlue(0x1f, 0x4e, 0xa8);
const QColor kGreen(0x1e, 0x9e, 0x4a);
const QColor kInk(0x22, 0x2b, 0x38);

void check_mark(QPainter &p, QPointF centre, qreal radius) {
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawEllipse(centre, radius, radius);
    QPen pen(Qt::white, radius * 0.28, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(centre + QPointF(-radius * 0.48, radius * 0.02));
    tick.lineTo(centre + QPointF(-radius * 0.12, radius * 0.38));
    tick.lineTo(centre + QPointF(radius * 0.52, -radius * 0.36));
    p.drawPath(tick);
}

// The settlement picture, painted at twice its shown size (250 x 134).
QImage settle_picture() {
    QImage image(500, 268, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // A raised button face, so the whole picture reads as something to press.
    p.setPen(QPen(QColor(0xb8, 0xc4, 0xd6), 3));
    p.setBrush(QColor(0xee, 0xf3, 0xfa));
    p.drawRoundedRect(QRectF(6, 6, 488, 256), 26, 26);

    // A prepaid card.
    p.save();
    p.translate(40, 44);
    p.rotate(-8);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(0, 0, 150, 96), 12, 12);
    p.setBrush(QColor(0xe8, 0xc5, 0x5a));
    p.drawRoundedRect(QRectF(18, 30, 30, 24), 4, 4);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawRoundedRect(QRectF(18, 68, 90, 8), 4, 4);
    p.restore();

    // The arrow from the payments to the report.
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawPolygon(QPolygonF(
        {{212, 86}, {252, 86}, {252, 70}, {284, 100}, {252, 130}, {252, 114}, {212, 114}}));

    // The report sheet, settled.
    p.setPen(QPen(kInk, 3));
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({{306, 28}, {402, 28}, {430, 56}, {430, 168}, {306, 168}}));
    p.setPen(QPen(QColor(0x8a, 0x96, 0xa8), 6, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(324, 66 + i * 20), QPointF(i == 0 ? 380 : 410, 66 + i * 20));
    check_mark(p, QPointF(424, 158), 34);

    // The pointer on the caption: click here.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(34);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kInk);
    p.drawText(QRectF(20, 196, 400, 56), Qt::AlignCenter, QStringLiteral("KLIK = SETTLEMENT"));
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::black);
    p.drawPolygon(QPolygonF(
        {{430, 200}, {430, 250}, {442, 239}, {451, 258}, {460, 254}, {451, 235}, {467, 234}}));
    return image;
}

// The button's glyph: a settled mark.
QImage glyph() {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    check_mark(p, QPointF(16, 16), 15);
    return image;
}

// The pictures as the Win32 window draws them: 24-bit bitmaps at their shown
// sizes, the glyph on the colour of a button's face.
bool save_bitmaps(const QDir &out) {
    const QImage settle =
        settle_picture().scaled(250, 134, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage glyph_on_face(16, 16, QImage::Format_RGB32);
    glyph_on_face.fill(QColor(0xf0, 0xf0, 0xf0));
    QPainter p(&glyph_on_face);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, 16, 16), glyph());
    p.end();
    return settle.convertToFormat(QImage::Format_RGB888)
               .save(out.filePath(QStringLiteral("settle.bmp")), "BMP") &&
           glyph_on_face.convertToFormat(QImage::Format_RGB888)
               .save(out.filePath(QStringLiteral("glyph.bmp")), "BMP");
}

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PNG_DIRECTORY BITMAP_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!settle_picture().save(out.filePath(QStringLiteral("settle.png"))) ||
        !glyph().save(out.filePath(QStringLiteral("glyph.png"))) ||
        !save_bitmaps(QDir(QString::fromLocal8Bit(argv[2])))) {
        std::fprintf(stderr, "%s: can't write the pictures into %s and %s\n", argv[0], argv[1],
                     argv[2]);
        return 1;
    }
    return 0;
}
