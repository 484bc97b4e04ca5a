#ifndef ELIDEDLABEL_H
#define ELIDEDLABEL_H

#include <QLabel>
#include <QString>

#include <map>

// A one-line label that keeps its whole text but, when the text is wider than
// the label, paints it elided in the middle and offers the whole text as its
// tooltip. The status line uses it: Linux fonts are wider than the ones the
// form was drawn for, and the end of a path is what people need to see.
//
// QLabel::setText is not virtual, so the label cannot see its text being
// set: it paints from QLabel::text() and makes its tooltip when one is asked
// for, and works the same whether the text came through a QLabel pointer, a
// connection to QLabel::setText or the form.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    // Standing remarks the tooltip shows under the text, in this order.
    enum class Note
    {
        device, // what the device said about itself (its version)
        line    // something about the serial line, e.g. a slow adapter, with the fix
    };

    explicit ElidedLabel(QWidget *parent = nullptr);

    // True when the text does not fit and is painted elided.
    bool isElided() const;

    // A standing remark shown in the tooltip under the text, whatever the
    // text is (empty: none of that kind).
    void setNote(Note which, const QString &note);

    // What the tooltip shows now: the whole text when it is elided, then the notes.
    QString toolTipText() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::map<Note, QString> notes;
};

#endif // ELIDEDLABEL_H
