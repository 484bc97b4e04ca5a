/*
 * The paragraph tag makes Qt read any non-empty text as markup, which decodes the escapes.
 */
#include "plaintooltip.h"

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}
