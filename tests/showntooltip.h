// What a tooltip shows, read as text the way Qt's tooltip label reads it:
// as markup whenever Qt::mightBeRichText says it might be, else as it is.
#ifndef SHOWNTOOLTIP_H
#define SHOWNTOOLTIP_H

#include <QString>
#include <QTextDocument>

inline QString shownToolTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

#endif // SHOWNTOOLTIP_H
