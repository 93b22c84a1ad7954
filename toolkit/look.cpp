// The design look: the style, the font and its bold face, colours.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QRawFont>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>

#include "toolkit/toolkit.h"

namespace vcl {

namespace {

// Fusion puts a group box's title above its frame; the window wants it on the
// frame's top line, 8 pixels in, with the line broken behind the text.
class DesignStyle : public QProxyStyle {
public:
    DesignStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || box == nullptr || box->text.isEmpty() || (box->subControls & SC_GroupBoxCheckBox))
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QFontMetrics& metrics = box->fontMetrics;
        const QRect label(box->rect.left() + kTitleIndent, box->rect.top(),
                          metrics.size(Qt::TextShowMnemonic, box->text).width(), metrics.height());
        switch (sub) {
            case SC_GroupBoxLabel:
                return label;
            case SC_GroupBoxFrame:
            case SC_GroupBoxContents:
                return box->rect.adjusted(0, metrics.height() / 2, 0, 0);
            default:
                return QProxyStyle::subControlRect(control, option, sub, widget);
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || box == nullptr || box->text.isEmpty() ||
            (box->subControls & SC_GroupBoxCheckBox)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // An etched frame (a shadow line with a highlight inside it), broken
        // where the title sits.
        const QRect label = subControlRect(control, option, SC_GroupBoxLabel, widget);
        const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
        painter->save();
        painter->setClipRegion(QRegion(box->rect).subtracted(label.adjusted(-kTitleGap, 0, kTitleGap, 0)));
        painter->setPen(box->palette.color(QPalette::Mid));
        painter->drawRect(frame.adjusted(0, 0, -2, -2));
        painter->setPen(box->palette.color(QPalette::Light));
        painter->drawRect(frame.adjusted(1, 1, -1, -1));
        painter->restore();
        proxy()->drawItemText(painter, label, Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, box->palette,
                              box->state & State_Enabled, box->text, QPalette::WindowText);
    }

private:
    static constexpr int kTitleIndent = 8;
    static constexpr int kTitleGap = 2;
};

// Tahoma itself, else its metric twin shipped by fonts-wine (not registered
// with fontconfig, so it is loaded from its file), else the nearest in width.
QString ChooseDesignFamily() {
    const QString tahoma = QStringLiteral("Tahoma");
    if (QFontDatabase::hasFamily(tahoma)) return tahoma;
    for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(QString::fromLatin1(file))) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    if (QFontDatabase::hasFamily(tahoma)) return tahoma;
    for (const char* family : {"Liberation Sans", "Arimo", "DejaVu Sans Condensed"})
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) return QString::fromLatin1(family);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// True when the bold face in use is a face of its own that draws the same
// outlines as the regular one (a face Qt emboldens itself shares the regular
// style name and is left alone). Compared well above the sizes of any bitmap
// strike, and relative to each outline's first point: FreeType keeps the last
// sub-pixel offset Qt drew with in the face, which shifts the outlines.
bool BoldOutlinesAreRegular(const QFont& boldFont) {
    constexpr int kPixels = 200;
    constexpr qreal kTolerance = 1.0;  // pixels; bold stems are several wider here
    QFont bold = boldFont;
    bold.setPixelSize(kPixels);
    QFont regular = bold;
    regular.setBold(false);
    const QRawFont b = QRawFont::fromFont(bold);
    const QRawFont r = QRawFont::fromFont(regular);
    if (!b.isValid() || !r.isValid() || b.styleName() == r.styleName()) return false;
    const QString probe = QStringLiteral("Eab");
    const QList<quint32> bg = b.glyphIndexesForString(probe);
    const QList<quint32> rg = r.glyphIndexesForString(probe);
    if (bg.size() != probe.size() || rg.size() != probe.size()) return false;
    for (qsizetype i = 0; i < probe.size(); ++i) {
        const QPainterPath bp = b.pathForGlyph(bg[i]);
        const QPainterPath rp = r.pathForGlyph(rg[i]);
        if (bg[i] == 0 || bp.isEmpty() || bp.elementCount() != rp.elementCount()) return false;
        const QPointF bo = bp.elementAt(0), ro = rp.elementAt(0);
        for (int k = 0; k < bp.elementCount(); ++k)
            if (QLineF(QPointF(bp.elementAt(k)) - bo, QPointF(rp.elementAt(k)) - ro).length() > kTolerance)
                return false;
    }
    return true;
}

}  // namespace

QFont DesignBoldFont(QFont font) {
    font.setBold(true);
    if (BoldOutlinesAreRegular(font))
        font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoAntialias));
    return font;
}

QString UseDesignLook() {
    QApplication::setStyle(new DesignStyle);
    QFont font(ChooseDesignFamily());
    font.setStyleHint(QFont::SansSerif);
    // Pixels, not points: the size must not follow the screen's dpi setting;
    // Qt's high-dpi scaling enlarges the whole window in proportion instead.
    font.setPixelSize(DesignFontPixels);
    QApplication::setFont(font);
    return font.family();
}

QColor FromBGR(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

}  // namespace vcl
