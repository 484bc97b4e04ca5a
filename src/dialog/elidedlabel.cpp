#include "elidedlabel.h"

#include "plaintooltip.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QStyle>

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    // The status names ports and files, which may hold anything: never
    // taken for markup.
    setTextFormat(Qt::PlainText);
}

bool ElidedLabel::isElided() const
{
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

void ElidedLabel::setNote(Note which, const QString &text)
{
    notes[which] = text;
}

bool ElidedLabel::event(QEvent *event)
{
    // Made now, from the text, size and font as they are: QLabel shows the
    // tooltip property, and hides an empty one.
    if (event->type() == QEvent::ToolTip)
        setToolTip(plainToolTip(toolTipText()));
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    if (!isElided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown, foregroundRole());
}

QString ElidedLabel::toolTipText() const
{
    QStringList lines;
    if (isElided())
        lines << text();
    for (const auto &note : notes) {
        if (!note.second.isEmpty())
            lines << note.second;
    }
    return lines.join(QLatin1Char('\n'));
}
