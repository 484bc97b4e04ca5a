// A tooltip that shows its text as it is spelled. Qt takes a tooltip for
// markup whenever Qt::mightBeRichText says it might be, so a file, port or
// message that holds something like <b> would be rendered, not shown.
#ifndef PLAINTOOLTIP_H
#define PLAINTOOLTIP_H

#include <QString>

// text as markup that shows exactly text: escaped, its line breaks and runs
// of spaces kept, and never wrapped (as Qt shows a plain tooltip). Empty for
// an empty text, which Qt takes for no tooltip at all.
QString plainToolTip(const QString &text);

#endif // PLAINTOOLTIP_H
