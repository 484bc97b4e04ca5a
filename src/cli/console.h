// What the command line asks of the terminal its progress goes to (stderr):
// whether it is one that takes the escapes that redraw lines in place, and
// how wide it is. Each system's side is its own file (console_posix.cpp: a
// tty; console_windows.cpp: a console window, its escapes switched on).
#ifndef CONSOLE_H
#define CONSOLE_H

class Console
{
public:
    // stderr is a terminal that redraws lines in place.
    static bool errIsTerminal();
    // The width of stderr's terminal in columns; 0 when it does not say.
    static int errColumns();
};

#endif // CONSOLE_H
