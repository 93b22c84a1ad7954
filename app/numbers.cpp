/*
 * Writes numbers with a point as the decimal mark and reads typed ones by trying the default
 * locale, then the C locale, then the text with its comma turned into a point.
 */
#include "app/numbers.h"

#include <QLocale>
#include <cmath>

#include "serial/text.h"

std::string NumberText(double value, int decimals) {
    std::string text = zm4::text::Fixed(value, decimals);
    // A value that rounds to zero from below reads 0, not -0.
    if (!text.empty() && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

QString FixedText(double value, int decimals) { return QString::fromStdString(NumberText(value, decimals)); }

bool ReadNumber(const QString& text, double& value) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    // With group separators refused, "1.234" fails in a German locale instead of becoming 1234,
    // and the C locale then reads it as 1.234.
    for (QLocale locale : {QLocale(), QLocale::c()}) {
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        bool ok = false;
        const double v = locale.toDouble(t, &ok);
        if (ok && std::isfinite(v)) {
            value = v;
            return true;
        }
    }
    // The other decimal mark than the locale's: "30,5" in the C locale.
    QString swapped = t;
    swapped.replace(QLatin1Char(','), QLatin1Char('.'));
    // Text such as "1,234.5" has two marks by now and is refused.
    if (swapped.count(QLatin1Char('.')) > 1) return false;
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = c.toDouble(swapped, &ok);
    if (!ok || !std::isfinite(v)) return false;
    value = v;
    return true;
}
