// SPDX-License-Identifier: MIT
#include "help.hpp"

namespace lumotrace::command {

std::string help_text()
{
    return R"(Usage: lumotrace-type [OPTION]... [TEXT | --key CHORD]...
Types each TEXT and presses each CHORD, in the order given, on a keyboard of
its own from lumotrace_server. All of them are checked before anything is
sent. With neither, types standard input line by line as it arrives; each
line is checked before it is typed, and a line that cannot be typed is not
typed and ends the command.

  --socket PATH    the server's socket (default: $LUMOTRACE_SOCKET, else
                   /run/lumotrace/lumotrace.socket)
  --layout L       the desktop's XKB layout; one, not a list (default:
                   $XKB_DEFAULT_LAYOUT, else us)
  --variant V      its variant (without --layout: $XKB_DEFAULT_VARIANT)
  --options O      its XKB options (without --layout: $XKB_DEFAULT_OPTIONS)
  --key CHORD      press a chord: names joined by '+', modifiers first, e.g.
                   ctrl+alt+t, shift+Tab, ctrl+z, F5, KEY_F5, ctrl+46
  --delay auto|MS  auto (the default): paced so that no 16 ms carry more
                   than 63 key events, which a program reading the keyboard
                   once a frame never loses; MS: at least MS milliseconds
                   from one key message to the next; 0: not paced at all,
                   which a slow reader may not keep up with
  --wait MS        wait after connecting, so that the desktop takes up the
                   new keyboard first (default: 500)
  --linger MS      stay connected after the last key, so that the desktop
                   reads it before the keyboard goes (default: 100)
  --dry-run        print the key messages, one datagram per line exactly as
                   they would be sent; send nothing, need no server
  --               every later argument is a TEXT
  --help           print this and exit
  --version        print the version and exit

The desktop's Caps Lock and Num Lock are assumed off: what a layout types
only with one of them on counts as untypable.

Exit status: 0 everything typed; 1 connection or server failure; 2 usage
error; 3 text or key that cannot be typed (nothing of it sent).
)";
}

std::string version_text()
{
    return "lumotrace-type " LUMOTRACE_VERSION "\n";
}

} // namespace lumotrace::command
