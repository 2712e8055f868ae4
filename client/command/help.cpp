// SPDX-License-Identifier: MIT
#include "help.hpp"

#include "lumotrace/protocol.hpp"

namespace lumotrace::command {

// Builds the texts that the command prints for --help and --version, before it looks for a keymap
// or a socket. Both functions return a string and leave the printing to the caller; they take
// nothing and keep no state. The options, defaults and exit statuses are written out by hand here,
// so a change to the parser's tables, to the typing defaults or to the statuses in main has to be
// repeated in this text.
std::string help_text()
{
    // A raw string prints its line breaks and columns as they stand, so indenting these lines to
    // match the code would indent the help. It is interrupted once, to put in the service's socket
    // path from the protocol header; the second literal starts with the ')' that closes that
    // default. A ')' directly followed by a double quote would end the literal early.
    return R"(Usage: lumotrace-type [OPTION]... [TEXT | -k CHORD | -f FILE | -]...
Types each TEXT, presses each CHORD and types each FILE, in the order given,
on a keyboard of its own from lumotrace_server. All texts and chords are
checked, and all files opened, before anything is sent. A FILE (- is
standard input) is typed line by line as it arrives; each line is checked
before it is typed, and a line that cannot be typed is not typed and ends
the command. With no TEXT, CHORD or FILE, types standard input.

  -l, --layout L       the desktop's XKB layout, or a list (us,de) typed in
                       its first group; auto: the keymap the desktop gives
                       the new keyboard (the Wayland seat's, the X server's,
                       else the system's); default: $XKB_DEFAULT_LAYOUT,
                       else auto
      --variant V      its variant (without --layout, with
                       $XKB_DEFAULT_LAYOUT: $XKB_DEFAULT_VARIANT)
      --options O      its XKB options (without --layout, with
                       $XKB_DEFAULT_LAYOUT: $XKB_DEFAULT_OPTIONS); variants
                       and options the XKB rules do not know are refused
  -k, --key CHORD      press a chord: names joined by '+', modifiers first,
                       e.g. ctrl+alt+t, shift+Tab, ctrl+z, F5, KEY_F5,
                       ctrl+46; a Latin letter or digit that the layout
                       lacks is pressed where it is on us
  -f, --file FILE      type FILE line by line; - is standard input
  -s, --socket PATH    the server's socket (default: $LUMOTRACE_SOCKET,
                       else )" + std::string(protocol::service_socket_path) + R"()
  -d, --delay auto|MS  auto (the default): paced so that no 48 ms carry
                       more than 63 key events, which a program reading the
                       keyboard once a frame never loses, even when it
                       misses two frames; MS: at least MS
                       milliseconds from one key message to the next; 0:
                       not paced at all, which a slow reader may not keep
                       up with
      --wait MS        after connecting, wait until the desktop has taken
                       up the new keyboard, at most MS, then type anyway and
                       say so (default: 2000; 0: no wait); fixed:MS waits MS
                       blindly
      --linger MS      stay connected after the last key, so that the
                       desktop reads it before the keyboard goes
                       (default: 100)
  -n, --dry-run        print the key messages, one datagram per line exactly
                       as they would be sent; send nothing, need no server
  -v, --verbose        say on standard error which keymap and socket are
                       used, and at the end what was typed in what time
      --list WHAT      print the XKB layouts, the variants of the --layout
                       given before it (else us), the XKB options, or the
                       chords' modifiers: WHAT is layouts, variants, options
                       or modifiers
  -h, --help           print this and exit
  -V, --version        print the version and exit
  --                   every later argument is a TEXT, - too

Short options may be bundled (-nv); a value may follow as --layout=de,
--layout de, -lde or -l de.

The desktop's Caps Lock and Num Lock are assumed off: what a layout types
only with one of them on counts as untypable.

Exit status: 0 everything typed; 1 could not do its job at run time
(connection, server, input or output failure); 2 usage error; 3 text or key
that cannot be typed (nothing of it sent).
)";
}

// Ends its own line, as the caller adds no line break.
std::string version_text()
{
    // Neighbouring literals are joined by the compiler, so LUMOTRACE_VERSION has to be a macro
    // that expands to a string literal; a number or a constant would not compile here.
    return "lumotrace-type " LUMOTRACE_VERSION "\n";
}

} // namespace lumotrace::command
