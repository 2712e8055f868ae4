// SPDX-License-Identifier: MIT
// The system's keyboard configuration: shell assignments, one a line, as
// keyboard-configuration and systemd-localed write them.
#include "lumotrace/desktop.hpp"

#include <fstream>
#include <map>

namespace lumotrace {

namespace {

// VALUE, "VALUE" or 'VALUE', with a comment after it; a backslash in
// double quotes keeps the next character.
std::string shell_value(const std::string& text)
{
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes, blanks and # are part of the value. The quotes themselves are dropped and
        // adjoining parts run together: "us,"'de' gives us,de.
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < text.size())
                value += text[++i];
            else
                value += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' || c == ' ' || c == '\t') {
            // Outside quotes, a blank or # ends the value, so "pc105" # desk gives pc105.
            break;
        } else {
            value += c;
        }
    }
    return value;
}

// Collects the assignments whose names begin with XKB; a later one replaces an earlier one of the
// same name. A file that cannot be opened gives an empty map, just like one without such lines.
std::map<std::string, std::string> xkb_settings(const std::string& path)
{
    std::map<std::string, std::string> settings;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::size_t name_start = start;
        // If nothing follows export, name_start is npos; the search for = then finds nothing and
        // the line is skipped.
        if (line.compare(start, 7, "export ") == 0)
            name_start = line.find_first_not_of(" \t", start + 7);
        const std::size_t equals = line.find('=', name_start);
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(name_start, equals - name_start);
        if (name.rfind("XKB", 0) == 0)
            settings[name] = shell_value(line.substr(equals + 1));
    }
    return settings;
}

} // namespace

system_keyboard read_system_keyboard(const system_keyboard_files& files)
{
    // The first file that sets a layout wins, and all settings come from that file: the two are
    // not merged.
    for (const std::string& path : {files.default_keyboard, files.vconsole}) {
        auto settings = xkb_settings(path);
        // Indexing the map adds an empty string for a missing name, so an absent layout and an
        // empty one are treated alike.
        if (settings["XKBLAYOUT"].empty())
            continue;
        system_keyboard keyboard{{}, path};
        keyboard.names.layout = settings["XKBLAYOUT"];
        keyboard.names.variant = settings["XKBVARIANT"];
        keyboard.names.options = settings["XKBOPTIONS"];
        // An absent or empty model leaves the default of names in place, while variant and options
        // are overwritten even with nothing.
        if (!settings["XKBMODEL"].empty())
            keyboard.names.model = settings["XKBMODEL"];
        return keyboard;
    }
    return {{}, built_in_keyboard_source};
}

} // namespace lumotrace
